"""Installing zarn: the man page, the bash completion and the install tree.
The Debian package is tested in test_package.py."""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import zarntest
from zarntest import UNDO_USAGE, USAGE

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAN_PAGE = os.path.join(ROOT, "docs", "zarn.1")
COMPLETION = os.path.join(ROOT, "scripts", "zarn.bash-completion")
UNDO_MAN_PAGE = os.path.join(ROOT, "docs", "zarn-undo.1")
UNDO_COMPLETION = os.path.join(ROOT, "scripts", "zarn-undo.bash-completion")
# The installed files of each program: its man page and its completion.
PROGRAMS = {"zarn": (MAN_PAGE, COMPLETION), "zarn-undo": (UNDO_MAN_PAGE, UNDO_COMPLETION)}

OPTIONS = re.findall(r"^  -(\S+)", USAGE, re.M)
HELP_TEXTS = re.findall(r"^    \t(.*)$", USAGE, re.M)
UNDO_OPTIONS = re.findall(r"^  -(\S+)", UNDO_USAGE, re.M)
UNDO_HELP_TEXTS = re.findall(r"^    \t(.*)$", UNDO_USAGE, re.M)

TOKENS = ["YR", "yR", "mR", "mmR", "mmmR", "DR", "DdR", "dR", "DYR", "DyR", "HR", "MR",
          "MmR", "SR", "SsR", "MSR", "EP", "EuP", "ElP", "FP", "FlP"]

# The fixed parts of every line zarn prints for a file, and of its usage errors.
MESSAGES = [
    "not supported:", ", file", "already exists", ", over file index limit",
    "failed to transfer", "failed to create dir", "[dryrun] copy", "[dryrun] move",
    "do you want to copy", "? [y/n]:", "skipped", "-source flag is required",
    "-destination flag is required", "flag provided but not defined:",
    "flag needs an argument:",
]


def need(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            raise unittest.SkipTest(f"{tool} is not installed")


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def plain_text(rendered):
    """The words of a page rendered for a terminal: no overstriking, hyphenated
    line breaks joined, hyphens and minus signs as ASCII, blanks collapsed."""
    text = re.sub(r".\x08", "", rendered)
    text = re.sub(r"\u2010\n\s*", "", text)
    text = text.replace("\u2010", "-").replace("\u2212", "-")
    return " ".join(text.split())


class ManPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need("groff")
        proc = run(["groff", "-man", "-Tutf8", "-ww", MAN_PAGE])
        cls.status, cls.stderr = proc.returncode, proc.stderr
        cls.text = plain_text(proc.stdout)

    def test_renders_without_warnings(self):
        self.assertEqual(self.status, 0)
        self.assertEqual(self.stderr, "")
        self.assertTrue(self.text.startswith("ZARN(1)"), self.text[:80])

    def test_documents_every_option_of_the_usage_text(self):
        self.assertEqual(len(OPTIONS), 6)
        for name, help_text in zip(OPTIONS, HELP_TEXTS):
            with self.subTest(option=name):
                self.assertRegex(self.text, rf"(?<![\w-])-{re.escape(name)}(?![\w-])")
                self.assertIn(help_text.lower(), self.text.lower())

    def test_documents_tokens_messages_and_exit_statuses(self):
        for token in TOKENS:
            with self.subTest(token=token):
                self.assertRegex(self.text, rf"%{token}(?![A-Za-z0-9])")
        for message in MESSAGES:
            with self.subTest(message=message):
                self.assertIn(message, self.text)
        for heading in ["SYNOPSIS", "DESCRIPTION", "OPTIONS", "DESTINATION TEMPLATES",
                        "EXIT STATUS", "EXAMPLES", "SEE ALSO"]:
            with self.subTest(heading=heading):
                self.assertIn(f" {heading} ", self.text)
        statuses = self.text.split(" EXIT STATUS ", 1)[1].split(" ENVIRONMENT ", 1)[0]
        self.assertRegex(statuses, r"^0 .* 1 .* 2 ")
        self.assertIn("libimage-exiftool-perl", self.text)
        journal = self.text.split(" JOURNAL FORMAT ", 1)[1].split(" EXAMPLES ", 1)[0]
        for word in ["run", "end", "dir", "file", "hash", "undo", "b64", "sha256", "family", "recorded",
                     "interrupted", "dryRun", "knobs", "account", "begin", "done", "kept"]:
            with self.subTest(journal_word=word):
                self.assertRegex(journal, rf"(?<![\w-]){word}(?![\w-])")
        self.assertIn("zarn-undo(1)", self.text)
        self.assertIn("_001", self.text)
        self.assertIn("_100", self.text)


class UndoManPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        need("groff")
        proc = run(["groff", "-man", "-Tutf8", "-ww", UNDO_MAN_PAGE])
        cls.status, cls.stderr = proc.returncode, proc.stderr
        cls.text = plain_text(proc.stdout)

    def test_renders_without_warnings(self):
        self.assertEqual(self.status, 0)
        self.assertEqual(self.stderr, "")
        self.assertTrue(self.text.startswith("ZARN-UNDO(1)"), self.text[:80])

    def test_documents_every_option_line_and_exit_status(self):
        self.assertEqual(len(UNDO_OPTIONS), 3)
        for name, help_text in zip(UNDO_OPTIONS, UNDO_HELP_TEXTS):
            with self.subTest(option=name):
                self.assertRegex(self.text, rf"(?<![\w-])-{re.escape(name)}(?![\w-])")
                self.assertIn(help_text.lower(), self.text.lower())
        for message in ["remove DST", "move DST -> SRC", "kept DST: changed since the run",
                        "kept DST: SRC exists", "[dryrun] remove", "[dryrun] move", "nothing left to undo for run",
                        "did not finish", "-journal flag is required", "no run ID in FILE"]:
            with self.subTest(message=message):
                self.assertIn(message, self.text)
        for heading in ["SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTPUT", "EXIT STATUS", "EXAMPLES", "SEE ALSO"]:
            with self.subTest(heading=heading):
                self.assertIn(f" {heading} ", self.text)
        statuses = self.text.split(" EXIT STATUS ", 1)[1].split(" EXAMPLES ", 1)[0]
        self.assertRegex(statuses, r"^0 .* 1 .* 2 ")


class CompletionTest(unittest.TestCase):
    """Runs the completion function the way bash calls it, on COMP_WORDS."""

    def setUp(self):
        need("bash")
        self.tmp = tempfile.mkdtemp(prefix="zarn-completion-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        for d in ["photos", "pics/inner", "a dir"]:
            os.makedirs(os.path.join(self.tmp, d))
        for f in ["picture.jpg", "photo.mp4"]:
            open(os.path.join(self.tmp, f), "wb").close()

    def complete(self, *words):
        script = (
            'source "$1"; shift\n'
            'COMP_WORDS=(zarn "$@"); COMP_CWORD=$#\n'
            '_zarn\n'
            'printf "%s\\n" "${COMPREPLY[@]}"\n'
        )
        proc = run(["bash", "--norc", "--noprofile", "-c", script, "bash", COMPLETION, *words],
                   cwd=self.tmp)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr, "")
        return sorted(line for line in proc.stdout.split("\n") if line)

    def test_registers_for_zarn(self):
        proc = run(["bash", "--norc", "--noprofile", "-c", 'source "$1"; complete -p zarn',
                    "bash", COMPLETION])
        self.assertEqual(proc.stdout.strip(), "complete -F _zarn zarn")

    def test_completes(self):
        options = sorted("-" + name for name in OPTIONS)
        dirs = ["a dir", "photos", "pics"]
        # A single file is a source too; a destination is a directory.
        names = sorted(dirs + ["photo.mp4", "picture.jpg"])
        cases = [
            (["-"], options),
            ([""], options),
            (["--m"], ["--move", "--mtime"]),
            (["-d"], ["-destination", "-dry-run"]),
            (["-move", "-i"], ["-interactive"]),
            (["-source", ""], names),
            (["-source", "p"], ["photo.mp4", "photos", "pics", "picture.jpg"]),
            (["--source", "pic"], ["pics", "picture.jpg"]),
            (["-source", "pics/"], ["pics/inner"]),
            (["--destination", ""], dirs),
            (["-destination", "p"], ["photos", "pics"]),
            (["-source", "=", "p"], ["photo.mp4", "photos", "pics", "picture.jpg"]),
            (["-destination", "=", ""], dirs),
            (["-source=p"], ["-source=photo.mp4", "-source=photos", "-source=pics", "-source=picture.jpg"]),
            (["-destination=p"], ["-destination=photos", "-destination=pics"]),
            (["-source", "photos", "-dr"], ["-dry-run"]),
            (["-source", "=", "photos", "-dr"], ["-dry-run"]),
            (["-mtime", ""], []),
            (["-mtime", "=", ""], []),
            (["-mtime", "-"], []),
            (["-source", "photos", "extra", "-m"], []),
            (["--", "-m"], []),
            (["-x"], []),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), expected)


class UndoCompletionTest(unittest.TestCase):
    """zarn-undo's completion, with a stand-in zarn-undo first on PATH that
    lists two runs of any journal."""

    def setUp(self):
        need("bash")
        self.tmp = tempfile.mkdtemp(prefix="zarn-undo-completion-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        os.makedirs(os.path.join(self.tmp, "bin"))
        for f in ["journal.jsonl", "jobs.txt"]:
            open(os.path.join(self.tmp, f), "wb").close()
        standin = os.path.join(self.tmp, "bin", "zarn-undo")
        with open(standin, "w") as f:
            f.write('#!/bin/sh\n[ "$1" = -journal ] && [ -e "$2" ] || exit 1\n'
                    'echo "run-a 2026-12-31T12:00:00.000+00:00 copy /s -> /d: did not finish"\n'
                    'echo "run-b 2026-12-31T13:00:00.000+00:00 move /s -> /d: did not finish"\n')
        os.chmod(standin, 0o755)

    def complete(self, *words):
        script = (
            'source "$1"; shift\n'
            'COMP_WORDS=(zarn-undo "$@"); COMP_CWORD=$#\n'
            '_zarn_undo\n'
            'printf "%s\\n" "${COMPREPLY[@]}"\n'
        )
        env = dict(os.environ, PATH=f"{self.tmp}/bin:{os.environ.get('PATH', '/usr/bin:/bin')}")
        proc = run(["bash", "--norc", "--noprofile", "-c", script, "bash", UNDO_COMPLETION, *words],
                   cwd=self.tmp, env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr, "")
        return sorted(line for line in proc.stdout.split("\n") if line)

    def test_registers_for_zarn_undo(self):
        proc = run(["bash", "--norc", "--noprofile", "-c", 'source "$1"; complete -p zarn-undo',
                    "bash", UNDO_COMPLETION])
        self.assertEqual(proc.stdout.strip(), "complete -F _zarn_undo zarn-undo")

    def test_completes(self):
        options = sorted("-" + name for name in UNDO_OPTIONS)
        cases = [
            (["-"], options),
            ([""], options),
            (["--j"], ["--journal"]),
            (["-journal", "j"], ["jobs.txt", "journal.jsonl"]),
            (["-journal", "=", "jou"], ["journal.jsonl"]),
            (["-journal=jou"], ["-journal=journal.jsonl"]),
            (["-journal", "journal.jsonl", "-run", ""], ["run-a", "run-b"]),
            (["-journal", "journal.jsonl", "-run", "run-b"], ["run-b"]),
            (["-journal", "=", "journal.jsonl", "-run", "=", ""], ["run-a", "run-b"]),
            (["-run", ""], []),
            (["-journal", "missing", "-run", ""], []),
            (["-journal", "journal.jsonl", "-run", "run-a", "-d"], ["-dry-run"]),
            (["-journal", "journal.jsonl", "extra", "-d"], []),
            (["--", "-d"], []),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), expected)


class InstallTreeTest(unittest.TestCase):
    """`cmake --install` of the build that made the tested binary."""

    def test_installs_binary_man_page_and_completion(self):
        need("cmake")
        build_dir = os.path.dirname(zarntest.ZARN) if zarntest.ZARN else ""
        if not os.path.exists(os.path.join(build_dir, "cmake_install.cmake")):
            self.skipTest("ZARN_BIN does not lie in a CMake build directory")
        prefix = tempfile.mkdtemp(prefix="zarn-prefix-")
        self.addCleanup(shutil.rmtree, prefix, ignore_errors=True)
        proc = run(["cmake", "--install", build_dir, "--prefix", prefix])
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)

        for name, built in (("zarn", zarntest.ZARN), ("zarn-undo", zarntest.ZARN_UNDO)):
            with self.subTest(binary=name):
                binary = os.path.join(prefix, "bin", name)
                self.assertTrue(os.access(binary, os.X_OK))
                if built:
                    self.assertEqual(zarntest.sha256(binary), zarntest.sha256(built))
        check_man_page_and_completion(self, prefix)


def check_man_page_and_completion(test, prefix):
    """Each program's man page (compressed or not) and completion under prefix
    are the ones in the source tree."""
    man_dir = os.path.join(prefix, "share", "man", "man1")
    for program, (man_page, completion) in PROGRAMS.items():
        with test.subTest(program=program):
            with open(man_page, "rb") as f:
                page = f.read()
            if os.path.exists(os.path.join(man_dir, f"{program}.1.gz")):
                with gzip.open(os.path.join(man_dir, f"{program}.1.gz")) as f:
                    test.assertEqual(f.read(), page)
            else:
                with open(os.path.join(man_dir, f"{program}.1"), "rb") as f:
                    test.assertEqual(f.read(), page)
            installed = os.path.join(prefix, "share", "bash-completion", "completions", program)
            test.assertEqual(zarntest.sha256(installed), zarntest.sha256(completion))


if __name__ == "__main__":
    unittest.main()
