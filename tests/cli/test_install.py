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
from zarntest import USAGE

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAN_PAGE = os.path.join(ROOT, "docs", "zarn.1")
COMPLETION = os.path.join(ROOT, "scripts", "zarn.bash-completion")

OPTIONS = re.findall(r"^  -(\S+)", USAGE, re.M)
HELP_TEXTS = re.findall(r"^    \t(.*)$", USAGE, re.M)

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
        self.assertIn("_001", self.text)
        self.assertIn("_100", self.text)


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

        binary = os.path.join(prefix, "bin", "zarn")
        self.assertTrue(os.access(binary, os.X_OK))
        self.assertEqual(zarntest.sha256(binary), zarntest.sha256(zarntest.ZARN))
        check_man_page_and_completion(self, prefix)


def check_man_page_and_completion(test, prefix):
    """The man page (compressed or not) and the completion under prefix are the
    ones in the source tree."""
    with open(MAN_PAGE, "rb") as f:
        page = f.read()
    man_dir = os.path.join(prefix, "share", "man", "man1")
    if os.path.exists(os.path.join(man_dir, "zarn.1.gz")):
        with gzip.open(os.path.join(man_dir, "zarn.1.gz")) as f:
            test.assertEqual(f.read(), page)
    else:
        with open(os.path.join(man_dir, "zarn.1"), "rb") as f:
            test.assertEqual(f.read(), page)
    installed = os.path.join(prefix, "share", "bash-completion", "completions", "zarn")
    test.assertEqual(zarntest.sha256(installed), zarntest.sha256(COMPLETION))


if __name__ == "__main__":
    unittest.main()
