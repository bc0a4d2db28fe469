"""The status line and the closing account, seen on a real terminal (tmux) as a
person would see them, and their absence off a terminal."""

import os
import re
import shlex
import shutil
import subprocess
import time
import unittest

from zarntest import DATED_2020, ZarnTestCase

STATUS = re.compile(r"\d+ of \d+ files")
ACCOUNT = re.compile(r"^zarn: (\d+) files? in \d+:\d\d:\d\d: (.*)$")


def account_counts(line):
    """The counts of a closing account line, by what they count."""
    match = ACCOUNT.match(line)
    if not match:
        return None
    counts = {}
    for part in match.group(2).split(", "):
        number, what = part.split(" ", 1)
        counts[what] = int(number)
    return int(match.group(1)), counts


@unittest.skipUnless(shutil.which("tmux"), "tmux is not installed")
class TerminalTest(ZarnTestCase):
    """zarn run in a tmux window of a given width, its screen read back."""

    def setUp(self):
        super().setUp()
        self.socket = f"zarn-test-{os.getpid()}-{id(self)}"
        self.addCleanup(subprocess.run, ["tmux", "-L", self.socket, "kill-server"], stderr=subprocess.DEVNULL)
        # Six photos, one text file; each read takes a while, so the run lasts.
        for i in range(6):
            self.write(f"src/p{i}.jpg", b"\xff\xd8\xff photo %d" % i)
        self.write("src/notes.txt", "not a photo\n")

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], check=True, capture_output=True, text=True).stdout

    def start(self, width, redirect="", **extra):
        env = self.standin_env(body="sleep 0.4", answer=DATED_2020, **extra)
        exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items() if k.startswith(("ZARN_", "PATH", "TZ",
                                                                                              "HOME", "LC_", "LANG")))
        command = (f"cd {shlex.quote(self.tmp)} && clear && env {exports} {shlex.quote(os.environ['ZARN_BIN'])} "
                   f"-source src -destination dst/%YR {redirect}; echo DONE=$?")
        self.tmux("new-session", "-d", "-x", str(width), "-y", "40", "sh")
        self.tmux("send-keys", command, "Enter")

    def screen(self):
        return [line.rstrip() for line in self.tmux("capture-pane", "-p").splitlines() if line.strip()]

    def wait_for_end(self, timeout=60):
        """The screen's lines up to the shell's DONE=STATUS line, that line last."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.screen()
            done = [i for i, line in enumerate(lines) if line.startswith("DONE=")]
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
            if any(line.startswith("DONE=") for line in lines):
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
        total, counts = account_counts(accounts[0])
        self.assertEqual(total, 7)
        self.assertEqual(counts, {"copied": 6, "not supported": 1})
        self.assertEqual(sum(counts.values()), total)

    def test_a_narrow_terminal_gets_a_shorter_line_never_a_wrapped_one(self):
        width = 30
        self.start(width, redirect="> moves.log")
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
        self.assertRegex(run.stderr, r"^zarn: 2 files in 0:00:0\d: 1 copied, 1 not supported\n$")

    def test_an_account_of_a_run_that_ended_early(self):
        env = self.standin_env(answer="[]", ZARN_PROGRESS="1")
        run = self.run_zarn("-source", "src", "-destination", "dst/%YR", env=env)
        self.assertEqual(run.status, 1, run)
        account, error = run.stderr.splitlines()
        match = re.match(r"^zarn: ended early after 0:00:0\d, (\d) files? found: (\d) not reached$", account)
        self.assertTrue(match, account)
        self.assertEqual(match.group(1), match.group(2))
        self.assertEqual(error, "no metadata returned")

    def test_bad_values_end_zarn_before_the_walk(self):
        for value in ("2", "yes", " 1", "true"):
            with self.subTest(value=value):
                run = self.run_zarn("-source", "missing", "-destination", "dst", env=self.env(ZARN_PROGRESS=value))
                self.assertEqual(run.status, 2)
                self.assertEqual(run.stderr, f'ZARN_PROGRESS="{value}": want 0 or 1\n')
                self.assertEqual(run.stdout, "")


if __name__ == "__main__":
    unittest.main()
