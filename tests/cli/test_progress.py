"""The status line and the closing account, seen on a real terminal (tmux) as a
person would see them, and their absence off a terminal."""

import fcntl
import os
import pty
import re
import shlex
import shutil
import signal
import struct
import subprocess
import termios
import threading
import time
import unittest

from test_companions import strace_works
from zarntest import DATED_2020, ZARN, ZarnTestCase

STATUS = re.compile(r"\d+ of \d+ files")
# The counts, then the bytes copied and their rate over the run, where any were.
ACCOUNT = re.compile(r"^zarn: (\d+) files? in \d+:\d\d:\d\d: ([^;]*)(?:; (\d\S* k?[KMGT]?B) copied at \S+ \S+/s)?$")
JPEG = b"\xff\xd8\xff\xe0"


def account_counts(line):
    """The counts of a closing account line, by what they count, and the bytes
    it gives as copied."""
    match = ACCOUNT.match(line)
    if not match:
        return None
    counts = {}
    for part in match.group(2).split(", "):
        number, what = part.split(" ", 1)
        counts[what] = int(number)
    return int(match.group(1)), counts, match.group(3)


def drawings(stream):
    """The texts a status line drew in place, in order, from the bytes written
    to the terminal: each sits between a carriage return and an erase to the
    end of the screen."""
    return re.findall(r"\r([^\r\n\x1b]+)\x1b\[J\r", stream.decode("utf-8", "replace"))


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class TerminalTest(ZarnTestCase):
    """zarn run in a tmux window of a given width, its screen read back."""

    def setUp(self):
        super().setUp()
        self.shells = 0
        # Six photos, one text file; each read takes a while, so the run lasts.
        for i in range(6):
            self.write(f"src/p{i}.jpg", b"\xff\xd8\xff photo %d" % i)
        self.write("src/notes.txt", "not a photo\n")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], check=True, capture_output=True, text=True).stdout

    def zarn_command(self, redirect="", read="sleep 0.4", **extra):
        """The command line of a run of src into dst/%YR, each read taking `read`."""
        env = self.standin_env(body=read, answer=DATED_2020, **extra)
        # TERM is tmux's own, and COLUMNS unset, unless the test sets them.
        kept = ("ZARN_", "PATH", "TZ", "HOME", "LC_", "LANG")
        exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items() if k.startswith(kept) or k in extra)
        return f"env {exports} {shlex.quote(os.environ['ZARN_BIN'])} -source src -destination dst/%YR {redirect}"

    def shell(self, width):
        """A shell in a tmux window of `width` columns, in the temp dir, its
        screen cleared; from then on every byte written to the window is kept
        in the file `self.record`. Each shell has a tmux server of its own: a
        server just killed may still hold its socket for a moment."""
        self.shells += 1
        self.socket = f"zarn-test-{os.getpid()}-{id(self)}-{self.shells}"
        self.addCleanup(subprocess.run, ["tmux", "-L", self.socket, "kill-server"], stderr=subprocess.DEVNULL)
        self.tmux("new-session", "-d", "-x", str(width), "-y", "40", "env PS1='$ ' sh")
        self.tmux("send-keys", f"cd {shlex.quote(self.tmp)} && clear && echo READY", "Enter")
        self.wait_for_screen(lambda lines: lines == ["READY", "$"])
        self.record = self.path("screen.bytes")
        if os.path.exists(self.record):
            os.remove(self.record)
        self.tmux("pipe-pane", "-o", f"cat >> {shlex.quote(self.record)}")

    def recorded(self):
        with open(self.record, "rb") as f:
            return f.read()

    def start(self, width, redirect="", **extra):
        """A run in a shell of its own, which then prints DONE=STATUS."""
        self.shell(width)
        command = self.zarn_command(redirect, **extra) + "; echo DONE=$?"
        self.tmux("send-keys", f"sh -c {shlex.quote(command)}", "Enter")

    def wait_for_screen(self, ready, timeout=30):
        """The screen's lines once ready(lines) holds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.screen()
            if ready(lines):
                return lines
            time.sleep(0.1)
        self.fail(f"the screen never got there: {self.screen()}")

    def screen(self):
        return [line.rstrip() for line in self.tmux("capture-pane", "-p").splitlines() if line.strip()]

    def wait_for_end(self, timeout=60):
        """The screen's lines up to the shell's DONE=STATUS line, that line last."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.screen()
            # The status itself, not the command line echoed back after fg.
            done = [i for i, line in enumerate(lines) if re.fullmatch(r"DONE=\d+", line)]
            if done:
                return lines[:done[0] + 1]
            time.sleep(0.2)
        self.fail(f"the run did not end: {self.screen()}")

    def status_lines_seen(self, until_done=60):
        """Every distinct bottom line that looked like the status line while the run went on."""
        seen = []
        deadline = time.monotonic() + until_done
        while time.monotonic() < deadline:
            lines = self.screen()
            # The status itself: in a narrow window the echoed command line
            # wraps, and a piece of it may start with "DONE=".
            if any(re.fullmatch(r"DONE=\d+", line) for line in lines):
                break
            if lines and STATUS.search(lines[-1]) and lines[-1] not in seen:
                seen.append(lines[-1])
            time.sleep(0.1)
        return seen

    def test_the_line_moves_and_goes_leaving_whole_lines_and_an_account(self):
        self.start(100)
        seen = self.status_lines_seen()
        self.assertTrue(any(line.startswith("zarn: ") for line in seen), seen)
        lines = self.wait_for_end()
        self.assertEqual(lines[-1], "DONE=0")
        body = lines[:-1]
        per_file = [line for line in body if not line.startswith("zarn: ")]
        expected = [f"copy src/p{i}.jpg -> dst/2020/p{i}.jpg" for i in range(6)]
        self.assertEqual([line for line in per_file if line.startswith("copy ")], expected)
        self.assertIn("src/notes.txt not supported: text/plain; charset=utf-8", per_file)
        # Only the closing account is left of the line's kind, last before the shell's own.
        accounts = [line for line in body if line.startswith("zarn: ")]
        self.assertEqual(len(accounts), 1, body)
        self.assertEqual(body[-1], accounts[0])
        total, counts, copied = account_counts(accounts[0])
        self.assertEqual(total, 7)
        self.assertEqual(counts, {"copied": 6, "not supported": 1})
        self.assertEqual(sum(counts.values()), total)
        self.assertEqual(copied, "66 B")

    def test_the_total_and_a_percentage_show_before_a_tenth_of_the_run(self):
        for i in range(6, 30):
            self.write(f"src/q{i:02d}.jpg", b"\xff\xd8\xff photo %d" % i)
        self.start(120, redirect="> moves.log", read="sleep 0.3")
        seen = self.status_lines_seen(until_done=120)
        totals = [(int(m.group(1)), line) for line in seen for m in [re.search(r"(\d+) of 31 files \(\d+%\)", line)] if m]
        self.assertTrue(totals, seen)
        self.assertLess(totals[0][0], 3, f"the total came only at {totals[0][1]!r}")
        with_time_left = [handled for handled, line in totals if " left" in line]
        self.assertTrue(with_time_left, seen)
        self.assertLess(with_time_left[0], 3, seen)
        self.assertEqual(self.wait_for_end()[-1], "DONE=0")

    def test_a_large_copy_moves_the_line_as_it_goes(self):
        shutil.rmtree(self.path("src"))
        os.makedirs(self.path("src"))
        with open(self.path("src", "big.jpg"), "wb") as f:
            f.write(JPEG)
            f.truncate(1 << 30)  # sparse: quick to make, a whole GiB to copy
        self.start(120, redirect="> moves.log", read="")
        lines = self.wait_for_end(timeout=300)
        self.assertEqual(lines[-1], "DONE=0")
        during = [text for text in drawings(self.recorded()) if "0 of 1 file " in text]
        copied = {m.group(1) for text in during for m in [re.search(r", (\S+ [KMG]?B) copied", text)] if m}
        self.assertGreaterEqual(len(copied - {"0 B"}), 2, f"the line stood still while the file was copied: {during}")
        with open(self.path("moves.log")) as log:
            self.assertEqual(log.read(), "copy src/big.jpg -> dst/2020/big.jpg\n")

    def test_a_background_run_leaves_the_prompt_alone(self):
        self.shell(100)
        self.tmux("send-keys", f"({self.zarn_command()} > moves.log; echo $? > status) &", "Enter")
        self.wait_for_screen(lambda lines: bool(lines) and lines[-1].rstrip() == "$")
        self.tmux("send-keys", "echo typed")
        deadline = time.monotonic() + 60
        while not os.path.exists(self.path("status")):
            self.assertLess(time.monotonic(), deadline, self.screen())
            time.sleep(0.1)
        time.sleep(0.3)
        with open(self.path("status")) as f:
            self.assertEqual(f.read(), "0\n")
        lines = self.screen()
        self.assertEqual(lines[-1], "$ echo typed", lines)
        written = self.recorded().decode("utf-8", "replace")
        self.assertNotIn("\x1b[J", written)
        self.assertNotIn("zarn: ", written, "neither the line nor the account is drawn from the background")
        with open(self.path("moves.log")) as log:
            self.assertEqual(log.read().count("\n"), 7)

    def test_a_terminal_that_cannot_erase_gets_plain_lines_without_escapes(self):
        for term in ("dumb", "no-such-terminal"):
            with self.subTest(term=term):
                shutil.rmtree(self.path("dst"), ignore_errors=True)
                self.start(100, read="sleep 0.1", TERM=term)
                lines = self.wait_for_end()
                self.assertEqual(lines[-1], "DONE=0")
                self.assertTrue(lines[-2].startswith("zarn: 7 files in "), lines)
                written = self.recorded()
                self.assertNotIn(b"\x1b", written)
                self.assertNotIn(b"found so far", written)
                self.tmux("kill-server")

    def test_ctrl_z_takes_the_line_away_and_fg_brings_it_back(self):
        self.start(100, redirect="> moves.log")
        self.wait_for_screen(lambda lines: bool(lines) and STATUS.search(lines[-1]))
        self.tmux("send-keys", "C-z")
        lines = self.wait_for_screen(lambda lines: any("Stopped" in line for line in lines))
        # The terminal echoes ^Z as the key is pressed, which may come before
        # or after the erase: what must not stay is the line it was glued to.
        self.assertFalse([line for line in lines if STATUS.search(line)], lines)
        self.tmux("send-keys", "fg", "Enter")
        self.wait_for_screen(lambda lines: bool(lines) and (STATUS.search(lines[-1]) or lines[-1] == "DONE=0"))
        lines = self.wait_for_end()
        self.assertEqual(lines[-1], "DONE=0")
        with open(self.path("moves.log")) as log:
            self.assertEqual(log.read().count("\n"), 7)

    def test_a_narrowed_terminal_leaves_no_copy_of_the_line_behind(self):
        for i in range(6, 20):
            self.write(f"src/q{i:02d}.jpg", b"\xff\xd8\xff photo %d" % i)
        self.start(120, redirect="> moves.log", read="sleep 0.3")
        self.wait_for_screen(lambda lines: bool(lines) and STATUS.search(lines[-1]) and len(lines[-1]) > 60)
        self.tmux("resize-window", "-x", "40")
        time.sleep(0.5)
        lines = self.screen()
        self.assertTrue(STATUS.search(lines[-1]) and len(lines[-1]) < 40, lines)
        stale = [line for line in lines[:-1] if re.search(r"of \d+ files|copied|files/s| left", line)]
        self.assertEqual(stale, [], lines)
        self.assertEqual(self.wait_for_end()[-1], "DONE=0")

    def test_a_narrow_terminal_gets_a_shorter_line_never_a_wrapped_one(self):
        # The terminal's width, or COLUMNS where it is set.
        for window, columns, width in ((30, None, 30), (100, "40", 40)):
            with self.subTest(window=window, columns=columns):
                shutil.rmtree(self.path("dst"), ignore_errors=True)
                self.start(window, redirect="> moves.log", **({"COLUMNS": columns} if columns else {}))
                seen = self.status_lines_seen()
                self.assertTrue(seen, "no status line was seen")
                for line in seen:
                    self.assertLess(len(line), width, line)
                lines = self.wait_for_end()
                # Standard output went to the file, whole; the screen holds the account
                # (wrapped by the terminal, as any long line is) and nothing of the line.
                with open(self.path("moves.log")) as log:
                    self.assertEqual(log.read().count("\n"), 7)
                joined = "".join(lines[:-1])
                self.assertIn("zarn: 7 files in ", joined)
                self.assertNotIn("found so far", joined)
                self.tmux("kill-server")

    def test_an_interactive_run_shows_no_line(self):
        self.start(100, redirect="-interactive < /dev/null")
        self.assertEqual(self.status_lines_seen(), [])
        lines = self.wait_for_end()
        self.assertTrue(any(line.startswith("zarn: 7 files in ") and "6 declined" in line for line in lines),
                        lines)

    def test_ctrl_c_leaves_no_line_behind(self):
        self.start(100, redirect="> moves.log")
        deadline = time.monotonic() + 30
        lines = self.screen()
        while not (lines and STATUS.search(lines[-1])):
            self.assertLess(time.monotonic(), deadline, lines)
            time.sleep(0.1)
            lines = self.screen()
        self.tmux("send-keys", "C-c")
        time.sleep(1)
        self.assertFalse(any(STATUS.search(line) for line in self.screen()), self.screen())

    def test_zero_turns_both_off(self):
        self.start(100, ZARN_PROGRESS="0")
        self.assertEqual(self.status_lines_seen(), [])
        lines = self.wait_for_end()
        self.assertFalse(any(line.startswith("zarn: ") for line in lines), lines)


class NotATerminalTest(ZarnTestCase):
    def setUp(self):
        super().setUp()
        self.write("src/a.jpg", b"\xff\xd8\xff photo")
        self.write("src/b.txt", "text\n")
        self.env_with = lambda **extra: self.standin_env(answer=DATED_2020, **extra)

    def test_unset_or_zero_leaves_the_output_as_it_was(self):
        runs = [self.run_zarn("-source", "src", "-destination", "dst%s/%%YR" % i, env=self.env_with(**extra))
                for i, extra in enumerate([{}, {"ZARN_PROGRESS": "0"}, {"ZARN_PROGRESS": ""}])]
        for i, run in enumerate(runs):
            self.assertEqual(run.status, 0)
            self.assertEqual(run.stderr, "")
            self.assertEqual(run.stdout, f"copy src/a.jpg -> dst{i}/2020/a.jpg\nsrc/b.txt not supported: "
                                         "text/plain; charset=utf-8\n")

    def test_one_adds_the_closing_account_to_a_log(self):
        run = self.run_zarn("-source", "src", "-destination", "dst/%YR", env=self.env_with(ZARN_PROGRESS="1"))
        self.assertEqual(run.status, 0, run)
        self.assertRegex(run.stderr, r"^zarn: 2 files in 0:00:0\d: 1 copied, 1 not supported; 9 B copied at "
                                     r"\d+(\.\d)? [KM]?B/s\n$")

    def test_an_account_of_a_run_that_ended_early(self):
        # The file at which the run ends was started; only the files after it were not reached.
        self.write("src/c.jpg", b"\xff\xd8\xff another")
        # How far the walk got when the run ended is its own affair: what it
        # found beyond the file that ended the run was not reached.
        cases = [
            ("the first file", "[]", "no metadata returned", r"(?P<found>[23]) files found: 1 failed, "
                                                              r"(?P<left>[12]) not reached"),
            ("an unreadable third file", None, "open src/c.jpg: permission denied",
             r"3 files found: 1 copied, 1 not supported, 1 failed; 9 B copied at \S+ \S+/s"),
        ]
        for name, answer, error, counts in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("dst"), ignore_errors=True)
                env = self.standin_env(answer=answer or DATED_2020, ZARN_PROGRESS="1")
                if answer is None:
                    self.open_up_for_nobody()
                    os.chmod(self.path("src", "c.jpg"), 0)
                    run = self.run_zarn_unprivileged("-source", "src", "-destination", "dst/%YR", env=env)
                    os.chmod(self.path("src", "c.jpg"), 0o644)
                else:
                    run = self.run_zarn("-source", "src", "-destination", "dst/%YR", env=env)
                self.assertEqual(run.status, 1, run)
                account, last = run.stderr.splitlines()
                match = re.match(r"^zarn: ended early after 0:00:0\d, " + counts + "$", account)
                self.assertTrue(match, account)
                if "left" in match.groupdict():
                    self.assertEqual(int(match.group("found")), 1 + int(match.group("left")))
                self.assertEqual(last, error)

    def test_off_a_terminal_the_tree_is_read_once(self):
        if not strace_works():
            self.skipTest("strace is missing or cannot trace here")
        self.write("src/d/e.jpg", b"\xff\xd8\xff deeper")
        cases = [
            ("standard error to a log", {}, False, 1),
            ("ZARN_PROGRESS=1 to a log", {"ZARN_PROGRESS": "1"}, False, 1),
            ("standard error on a terminal: the count ahead reads it again", {}, True, 2),
        ]
        for name, extra, on_terminal, reads in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("dst"), ignore_errors=True)
                trace = self.path("trace")
                argv = ["strace", "-f", "-qq", "-o", trace, "-e", "trace=openat", os.environ["ZARN_BIN"],
                        "-source", "src", "-destination", "dst/%YR"]
                env = self.env_with(**extra)
                # LeakSanitizer cannot run under ptrace.
                env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
                status = run_with_stderr(argv, self.tmp, env, on_terminal)
                self.assertEqual(status, 0)
                with open(trace) as f:
                    opened = [line for line in f if "O_DIRECTORY" in line and '"src' in line]
                for directory in ("src", "src/d"):
                    self.assertEqual(len([line for line in opened if f'"{directory}"' in line]), reads, opened)

    def test_bad_values_end_zarn_before_the_walk(self):
        for value in ("2", "yes", " 1", "true"):
            with self.subTest(value=value):
                run = self.run_zarn("-source", "missing", "-destination", "dst", env=self.env(ZARN_PROGRESS=value))
                self.assertEqual(run.status, 2)
                self.assertEqual(run.stderr, f'ZARN_PROGRESS="{value}": want 0 or 1\n')
                self.assertEqual(run.stdout, "")


def run_with_stderr(argv, cwd, env, on_terminal):
    """Runs argv with standard output on a pipe, and standard error on a fresh
    pseudo-terminal of 100 columns (drained as a terminal emulator would) or
    on a pipe; returns its exit status."""
    if not on_terminal:
        return subprocess.run(argv, cwd=cwd, env=env, capture_output=True, timeout=120).returncode
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 100, 0, 0))
    env = dict(env, TERM="xterm-256color")
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)

    def drain():
        try:
            while os.read(master, 65536):
                pass
        except OSError:  # EIO once the last writer has gone
            pass

    reader = threading.Thread(target=drain)
    reader.start()
    try:
        return proc.wait(timeout=120)
    finally:
        reader.join()
        os.close(master)


class InterruptedAccountTest(ZarnTestCase):
    """A run stopped by SIGINT, SIGTERM or SIGHUP still gives its account
    (ZARN_PROGRESS=1 gives it off a terminal): it says the run was
    interrupted, and its counts add up to the files found, the files that
    landed being those whose lines were written."""

    ACCOUNT = re.compile(r"^zarn: interrupted after [0-9:]+, (\d+) files? found: (.*?)(; .*)?$")

    def test_the_account_of_an_interrupted_run_adds_up(self):
        for i in range(40):
            self.write(f"src/IMG_{i:02d}.jpg", b"\xff\xd8\xff\xe0" + bytes([i]) * 2000)
        self.write("src/notes.txt", b"not a photo")
        # Each file's read takes a while, so the signal comes in the middle.
        env = self.standin_env("sleep 0.1", DATED_2020, ZARN_PROGRESS="1")
        for jobs in ("1", "4"):
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                with self.subTest(jobs=jobs, signal=sig.name):
                    shutil.rmtree(self.path("arch"), ignore_errors=True)
                    proc = subprocess.Popen([ZARN, "-source", "src", "-destination", "arch/%YR"], cwd=self.tmp,
                                            env=dict(env, ZARN_JOBS=jobs), stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE)
                    time.sleep(0.3)
                    proc.send_signal(sig)
                    out, err = proc.communicate(timeout=60)
                    self.assertEqual(proc.returncode, -sig)
                    last = err.decode().splitlines()[-1]
                    match = self.ACCOUNT.match(last)
                    self.assertIsNotNone(match, err.decode())
                    counts = {what: int(n) for n, what in re.findall(r"(\d+) ([a-z ]+?)(?:,|$)", match.group(2))}
                    self.assertEqual(sum(counts.values()), int(match.group(1)), last)
                    lines = out.decode().splitlines()
                    self.assertEqual(counts.get("copied", 0), sum(line.startswith("copy ") for line in lines), last)
                    self.assertEqual(sorted(os.listdir(self.path("arch/2020"))) if counts.get("copied") else [],
                                     sorted(line.rsplit("/", 1)[1] for line in lines if line.startswith("copy ")))


if __name__ == "__main__":
    unittest.main()
