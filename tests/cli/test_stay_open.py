"""ZARN_STAY_OPEN=1: long-running exiftool processes read the metadata, and a
run prints, answers and files exactly what it does with one process per
file: with the real exiftool on the sample media and on awkward names, when a
process dies or never speaks the protocol, and for each way a read can fail.
That no process outlives zarn, however it ends, is test_children's part."""

import os
import shutil
import signal
import subprocess
import time
import unittest

from zarntest import DATED_2020, MEDIA_DIR, ZARN, ZarnTestCase, have_exiftool, tree_checksums

JPEG = os.path.join(MEDIA_DIR, "zero-date.jpg")  # captured 2018-01-02 (ModifyDate)

# Names as the walk of "." hands them to exiftool, and whether a protocol
# line can carry each one (a line loses leading white space and a trailing
# CR, "#" starts a comment, a newline ends it; the C string that carries
# those reads "$" and "@" as escaped).
AWKWARD_NAMES = [
    (b"plain.jpg", True),
    (b"new\nline.jpg", True),
    (b"new\n-stay_open\nFalse\n-execute\n.jpg", True),
    (b"-leading-dash.jpg", True),
    (b"#hash.jpg", True),
    (b"#[CSTR]not\\n escaped.jpg", True),
    (b" leading space.jpg", True),
    (b"\tleading tab.jpg", True),
    (b"\xa0leading no-break space.jpg", True),
    (b"trailing space.jpg ", True),
    (b"trailing cr.jpg\r", True),
    (b"back\\slash\nand newline.jpg", True),
    (b"new\nline \"quoted\".jpg", True),
    (b"new\nline, then a backslash\\", True),
    (b"$dollar.jpg", True),
    (b"@at.jpg", True),
    (b"mid $dollar @at.jpg", True),
    (b"#hash $dollar.jpg", False),
    (b"new\nline $dollar.jpg", False),
    (b" leading space @at.jpg", False),
    (b"\xff\xfenot utf-8.jpg", True),
]


def jpeg_bytes(extra=b""):
    with open(JPEG, "rb") as f:
        return f.read() + extra


def read_standin_log(path):
    """The stand-in's log: one (mode, pid, file) per read, in order."""
    with open(path, "rb") as f:
        records = f.read().split(b"\0")[:-1]
    return [tuple(r.split(b" ", 2)) for r in records]


LOG_READ = 'printf "%s %s %s\\0" "$mode" $$ "$2" >> {log}\n'


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0].decode()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return "gone"


def children_of(pid):
    """pid -> argument vector of every live child of pid (an interpreter's
    script comes after the interpreter's own arguments)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if int(fields[1]) == pid and fields[0] not in (b"Z", b"X"):
            found[int(entry)] = argv
    return found


class StayOpenTestCase(ZarnTestCase):
    def outcome(self, args, env, cwd=None, archive="arch", stdin=b""):
        """What a run leaves: status, output, errors and the archive's files,
        from an empty archive."""
        shutil.rmtree(self.path(archive), ignore_errors=True)
        r = self.run_zarn(*args, env=env, cwd=cwd, stdin=stdin)
        return r.status, r.stdout, r.stderr, tree_checksums(self.path(archive))

    def start_zarn(self, args, env, **kwargs):
        """A run in the background, killed and waited for should the test end first."""
        proc = subprocess.Popen([ZARN] + args, cwd=self.tmp, env=env, **kwargs)
        self.addCleanup(proc.wait)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def write_abcd(self):
        for name in ("a.jpg", "b.jpg", "c.jpg", "d.jpg"):
            self.write(f"src/{name}", jpeg_bytes(name.encode()))


@unittest.skipUnless(have_exiftool(), "exiftool is not installed")
class SameResultsTest(StayOpenTestCase):
    def awkward_tree(self):
        root = os.fsencode(self.path("names"))
        os.makedirs(root)
        for i, (name, _) in enumerate(AWKWARD_NAMES):
            with open(os.path.join(root, name), "wb") as f:
                f.write(jpeg_bytes(bytes([i])))
        return self.path("names")

    def test_real_exiftool_gives_the_same_run_in_every_mode(self):
        shutil.copytree(MEDIA_DIR, self.path("media"))
        names = self.awkward_tree()
        runs = [  # the tree, its arguments, where the run starts
            ("media", ["-source", "media", "-destination", "arch/%YR/%mmmR"], None),
            ("awkward names", ["-source", ".", "-destination", "../arch/%YR/%mmmR/%FP"], names),
        ]
        for tree, args, cwd in runs:
            reference = self.outcome(args, self.env(), cwd)
            self.assertEqual(reference[0], 0, reference)
            for stay_open in ("0", "1"):
                for jobs in ("1", "2"):
                    with self.subTest(tree=tree, stay_open=stay_open, jobs=jobs):
                        env = self.env(ZARN_STAY_OPEN=stay_open, ZARN_JOBS=jobs)
                        self.assertEqual(self.outcome(args, env, cwd), reference)

    def test_one_long_running_process_reads_every_name_a_line_can_carry(self):
        names = self.awkward_tree()
        log = self.path("reads.log")
        env = self.standin_env(LOG_READ.format(log=log), ZARN_STAY_OPEN="1")
        r = self.run_zarn("-source", ".", "-destination", "../arch/%YR", cwd=names, env=env)
        self.assertEqual((r.status, r.stderr), (0, ""))
        reads = read_standin_log(log)
        for name, carried in AWKWARD_NAMES:
            argument = b"./" + name if name.startswith(b"-") else name
            with self.subTest(name=name):
                modes = [mode for mode, _, read in reads if read == argument]
                self.assertEqual(modes, [b"stay-open" if carried else b"one-process"])
        self.assertEqual(len({pid for mode, pid, _ in reads if mode == b"stay-open"}), 1)

    def test_a_process_that_dies_while_reading_is_replaced(self):
        # b.jpg kills the long-running process the first time it is read; it is
        # read again by a process of its own, and a new long-running process
        # reads c.jpg and d.jpg.
        self.write_abcd()
        log = self.path("reads.log")
        once = self.path("killed-once")
        body = LOG_READ.format(log=log) + f'case "$2" in *b.jpg) mkdir {once} 2>/dev/null && kill -KILL $$;; esac'
        args = ["-source", "src", "-destination", "arch/%YR/%mmmR"]
        reference = self.outcome(args, self.env())
        self.assertEqual(reference[:3], (0, "".join(f"copy src/{n}.jpg -> arch/2018/01/{n}.jpg\n" for n in "abcd"), ""))
        self.assertEqual(self.outcome(args, self.standin_env(body, ZARN_STAY_OPEN="1")), reference)
        reads = read_standin_log(log)
        self.assertEqual([(mode, os.path.basename(f)) for mode, _, f in reads], [
            (b"stay-open", b"a.jpg"), (b"stay-open", b"b.jpg"), (b"one-process", b"b.jpg"),
            (b"stay-open", b"c.jpg"), (b"stay-open", b"d.jpg")])
        pids = [pid for _, pid, _ in reads]
        self.assertEqual(pids[0], pids[1])
        self.assertEqual(pids[3], pids[4])
        self.assertNotIn(pids[3], pids[:3], "c.jpg went to a process that had read before")

    def test_a_process_killed_between_files_is_replaced(self):
        # An interactive run waits for its first answer while the long-running
        # exiftool waits for its next file: the process is killed then, so the
        # next read finds it gone.
        self.write_abcd()
        args = ["-source", "src", "-destination", "arch/%YR/%mmmR", "-interactive"]
        answers = b"y\nn\ny\ny\n"
        reference = self.outcome(args, self.env(), stdin=answers)
        self.assertEqual(reference[1].count("? [y/n]: "), 4)

        shutil.rmtree(self.path("arch"), ignore_errors=True)
        proc = self.start_zarn(args, self.env(ZARN_STAY_OPEN="1"),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        shown = b""
        while not shown.endswith(b"? [y/n]: "):
            chunk = os.read(proc.stdout.fileno(), 4096)
            self.assertNotEqual(chunk, b"", "the run ended before its first question")
            shown += chunk
        exiftools = children_of(proc.pid)
        self.assertEqual([argv[argv.index(b"-stay_open"):] for argv in exiftools.values()],
                         [[b"-stay_open", b"True", b"-@", b"-", b"-common_args", b"-json"]])
        for pid in exiftools:
            os.kill(pid, signal.SIGKILL)
        for pid in exiftools:
            while process_state(pid) not in ("Z", "gone"):
                time.sleep(0.01)
        out, err = proc.communicate(answers, timeout=120)
        outcome = (proc.returncode, (shown + out).decode("utf-8", "surrogateescape"),
                   err.decode("utf-8", "surrogateescape"), tree_checksums(self.path("arch")))
        self.assertEqual(outcome, reference)

    def test_an_exiftool_that_does_not_speak_the_protocol_reads_one_file_per_process(self):
        # The stand-ins answer what the real exiftool answered for each file.
        names = sorted(n for n in os.listdir(MEDIA_DIR) if n.lower().endswith((".jpg", ".mp4")))
        src = self.copy_media(names)
        args = ["-source", "src", "-destination", "arch/%YR/%mmmR"]
        reference = self.outcome(args, self.env())
        log = self.path("reads.log")
        cases = {  # what the stand-in does when started as a long-running process
            "runs once as if it were handed a file": dict(protocol=False),
            "echoes ${status} as it stands, not knowing it": dict(status=False),
        }
        for case, standin in cases.items():
            with self.subTest(case):
                if os.path.exists(log):
                    os.unlink(log)
                for jobs in ("1", "2"):
                    env = self.replaying_env([os.path.join(src, n) for n in names], LOG_READ.format(log=log),
                                             ZARN_STAY_OPEN="1", ZARN_JOBS=jobs, **standin)
                    self.assertEqual(self.outcome(args, env), reference)
                modes = {mode for mode, _, f in read_standin_log(log) if f.startswith(b"src/")}
                self.assertEqual(modes, {b"one-process"})


class FailuresTest(StayOpenTestCase):
    """Each way a read of b.jpg can fail, or answer oddly, through a stand-in:
    the same output, message, status and archive as one process per file."""

    CASES = [  # name, the stand-in's body for b.jpg, the last line on standard error
        ("exit status", "exit 7", "exit status 7\n"),
        ("killed every time", "kill -KILL $$", "signal: killed\n"),
        ("no metadata", "printf '[]'; exit 0", "no metadata returned\n"),
        ("empty answer", "exit 0", "unexpected end of JSON input\n"),
        ("cut answer", "printf '[{\"DateTimeOriginal\":'; exit 0", "unexpected end of JSON input\n"),
        ("malformed answer", "printf '[{\"DateTimeOriginal\" 1}]'; exit 0",
         "parse error at line 1, column 22: syntax error while parsing object separator - "
         "unexpected number literal; expected ':'\n"),
        ("marker text in a value",
         "printf '[{\"Note\":\"{ready1}\\\\n{ready2}\\\\n\",\"DateTimeOriginal\":\"2021:02:03 04:05:06\"}]\\n'; exit 0",
         ""),
        ("300 kB on standard error, no newline at its end",
         "head -c 300000 /dev/zero | tr '\\0' x >&2", ""),
        ("1 MB answer",
         "printf '[{\"DateTimeOriginal\":\"2021:02:03 04:05:06\",\"Big\":\"'; head -c 1000000 /dev/zero | tr '\\0' y;"
         " printf '\"}]\\n'; exit 0", ""),
    ]

    def test_each_failure_reads_as_with_one_process_per_file(self):
        self.write_abcd()
        args = ["-source", "src", "-destination", "arch/%YR/%mmmR"]
        log = self.path("reads.log")
        for name, fault, last_error in self.CASES:
            with self.subTest(name):
                body = LOG_READ.format(log=log) + f'case "$2" in *b.jpg) {fault};; esac'
                reference = self.outcome(args, self.standin_env(body, DATED_2020))
                self.assertEqual(reference[2], last_error, "the fault shows in one process per file")
                if os.path.exists(log):
                    os.unlink(log)
                self.assertEqual(self.outcome(args, self.standin_env(body, DATED_2020, ZARN_STAY_OPEN="1")), reference)
                # Only a process that died has a file read again, alone; a
                # failure ends the run at b.jpg.
                expected = [(b"stay-open", b"a.jpg"), (b"stay-open", b"b.jpg")]
                if "kill" in fault:
                    expected.append((b"one-process", b"b.jpg"))
                if not last_error:
                    expected += [(b"stay-open", b"c.jpg"), (b"stay-open", b"d.jpg")]
                self.assertEqual([(mode, os.path.basename(f)) for mode, _, f in read_standin_log(log)], expected)

    def test_an_exiftool_that_cannot_be_started_fails_the_same(self):
        self.write("src/a.jpg", jpeg_bytes())
        bin_dir = self.path("bin")
        os.makedirs(bin_dir)
        exiftool = os.path.join(bin_dir, "exiftool")
        cases = [  # name, the file at bin/exiftool (None: none), the message
            ("missing", None, 'exec: "exiftool": executable file not found in $PATH\n'),
            ("no interpreter line", b"echo '[]'\n", f"fork/exec {exiftool}: exec format error\n"),
            ("interpreter missing", b"#!/nonexistent/perl\n", f"fork/exec {exiftool}: no such file or directory\n"),
        ]
        for name, script, message in cases:
            with self.subTest(name):
                if script is not None:
                    with open(exiftool, "wb") as f:
                        f.write(script)
                    os.chmod(exiftool, 0o755)
                elif os.path.exists(exiftool):
                    os.unlink(exiftool)
                for stay_open in (None, "1"):
                    env = self.env(PATH=bin_dir, **({} if stay_open is None else {"ZARN_STAY_OPEN": stay_open}))
                    r = self.run_zarn("-source", "src", "-destination", "arch", env=env)
                    self.assertEqual((r.status, r.stdout, r.stderr), (1, "", message))


class BadValueTest(ZarnTestCase):
    def test_values_other_than_0_or_1_end_zarn_before_the_walk(self):
        self.write("src/a.jpg", b"\xff\xd8\xff\xe0")
        for value in ("2", "yes", "true", " 1", "1 ", "01", "-1", "on"):
            with self.subTest(value=value):
                r = self.run_zarn("-source", "src", "-destination", "arch", env=self.env(ZARN_STAY_OPEN=value))
                self.assertEqual((r.status, r.stdout), (2, ""))
                self.assertEqual(r.stderr, f'ZARN_STAY_OPEN="{value}": want 0 or 1\n')
                self.assertFalse(os.path.lexists(self.path("arch")), "nothing was walked")

    def test_empty_and_0_mean_one_process_per_file(self):
        self.write("src/a.jpg", jpeg_bytes())
        log = self.path("reads.log")
        for value in ("", "0"):
            with self.subTest(value=value):
                shutil.rmtree(self.path("arch"), ignore_errors=True)
                r = self.run_zarn("-source", "src", "-destination", "arch/%YR",
                                  env=self.standin_env(LOG_READ.format(log=log), DATED_2020, ZARN_STAY_OPEN=value))
                self.assertEqual((r.status, r.stdout, r.stderr), (0, "copy src/a.jpg -> arch/2020/a.jpg\n", ""))
                self.assertEqual(read_standin_log(log)[-1][0], b"one-process")


if __name__ == "__main__":
    unittest.main()
