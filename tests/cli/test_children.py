"""No exiftool that a run starts outlives it: not after SIGKILL, which leaves
zarn no say, nor after SIGINT, whichever way the metadata is read (one
process per file, long-running processes, and long-running ones whose
version question goes unanswered, so that the run falls back to one process
per file), with a stand-in exiftool whose reads hang and with the real
exiftool busy on large videos.

Every exiftool of a run writes its pid down as it starts, in its own
process; what counts is that none of them is still running a moment after
zarn has ended (GRACE). A process that has been sent SIGKILL counts as ended:
it never runs again."""

import os
import shlex
import shutil
import signal
import struct
import subprocess
import time
import unittest
import uuid

from zarntest import DATED_2020, ZARN, ZarnTestCase, have_exiftool

# How long after zarn's end an exiftool of its run may still be found.
GRACE = 0.2

JPEG_HEAD = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"

# The ways of reading: a name, ZARN_STAY_OPEN, and whether the version
# question of a long-running exiftool goes unanswered (the run then falls back
# to one process per file after ten seconds).
READING = [
    ("one process per file", "0", False),
    ("long-running", "1", False),
    ("long-running, falling back", "1", True),
]
EXIFTOOLS = ("hanging stand-in", "real")
SIGNALS = (signal.SIGKILL, signal.SIGINT)


def slow_mp4():
    """An MP4 the real exiftool reads for seconds: after its ftyp box, 100,000
    empty free boxes, each of which it steps over in turn."""
    ftyp = struct.pack(">I4s4sI4s4s", 24, b"ftyp", b"mp42", 0, b"mp42", b"isom")
    return ftyp + struct.pack(">I4s", 8, b"free") * 100_000


def read_proc(pid, name):
    try:
        with open(f"/proc/{pid}/{name}", "rb") as f:
            return f.read()
    except OSError:
        return None


def sigkill_pending(status):
    """Whether /proc/PID/status shows SIGKILL pending, for the thread or the process."""
    for line in status.splitlines():
        key, _, value = line.partition(b":")
        if key in (b"SigPnd", b"ShdPnd") and int(value.strip(), 16) & (1 << (signal.SIGKILL - 1)):
            return True
    return False


class Run:
    """One run of a row: its directory, the marker in its environment, the
    file its exiftools write their pids to, and the process once started."""

    def __init__(self, directory, row):
        self.dir = directory
        self.row = row
        self.marker_value = uuid.uuid4().hex
        self.marker = f"ZARN_TEST_RUN={self.marker_value}"
        self.started = os.path.join(directory, "started")
        self.proc = None

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def started_pids(self):
        """The pid of every exiftool of the run that has started."""
        try:
            with open(self.started) as f:
                return [int(line) for line in f]
        except FileNotFoundError:
            return []

    def running_exiftools(self):
        """pid -> argument vector of each exiftool of the run still running:
        not a zombie, not sent SIGKILL, and still the process that wrote the
        pid down (its environment holds the run's marker)."""
        running = {}
        for pid in self.started_pids():
            status = read_proc(pid, "status")
            environ = read_proc(pid, "environ")
            if status is None or environ is None or self.marker.encode() not in environ.split(b"\0"):
                continue
            state = next((line.split()[1] for line in status.splitlines() if line.startswith(b"State:")), b"")
            if state in (b"Z", b"X") or sigkill_pending(status):
                continue
            running[pid] = (read_proc(pid, "cmdline") or b"").split(b"\0")[:-1]
        return running

    def end(self):
        """Kills the run should the test end before it, and waits for it."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()

    def kill_leftovers(self):
        for pid in self.running_exiftools():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class NoExiftoolOutlivesTheRunTest(ZarnTestCase):
    mode_variables = ("ZARN_JOBS", "ZARN_JOURNAL")

    def test_no_exiftool_is_left_running_after_a_stopped_run(self):
        rows = [(reading, exiftool, sig) for reading in READING for exiftool in EXIFTOOLS for sig in SIGNALS]
        if not have_exiftool():
            for (reading, _, _), exiftool, sig in rows:
                if exiftool == "real":
                    with self.subTest(reading=reading, exiftool=exiftool, signal=sig.name):
                        self.skipTest("exiftool is not installed")
            rows = [row for row in rows if row[1] != "real"]
        # The rows that fall back wait ten seconds for the version: they are
        # started first and stopped last, so that they wait together.
        waiting = [self.start(i, row) for i, row in enumerate(rows) if row[0][2]]
        for i, row in enumerate(rows):
            if not row[0][2]:
                self.stop_and_check(self.start(i, row))
        for run in waiting:
            self.stop_and_check(run)

    def start(self, i, row):
        (_, stay_open, falls_back), exiftool, _ = row
        run = Run(self.path(f"run{i}"), row)
        os.makedirs(run.path("src"))
        record = f"echo $$ >> {shlex.quote(run.started)}"
        variables = {"ZARN_STAY_OPEN": stay_open, "ZARN_TEST_RUN": run.marker_value}
        if exiftool == "hanging stand-in":
            for name in "abcdef":
                with open(run.path("src", f"{name}.jpg"), "wb") as f:
                    f.write(JPEG_HEAD + name.encode())
            hanging = run.path("hanging")
            body = f'case "$2" in *[c-f].jpg) touch {shlex.quote(hanging)}; hang;; esac'
            env = self.standin_env(body, DATED_2020, prologue=record, version=not falls_back,
                                   bin_dir=run.path("bin"), **variables)
            run.ready = lambda: os.path.exists(hanging)
        else:
            video = slow_mp4()
            videos = [os.path.realpath(run.path("src", f"{name}.mp4")) for name in "abcd"]
            for path in videos:
                with open(path, "wb") as f:
                    f.write(video)
            # The real exiftool in the process that wrote its pid down; a
            # long-running one that never answers when the run falls back.
            script = f"#!/bin/sh\n{record}\n"
            if falls_back:
                script += '[ "$1" = -stay_open ] && exec sleep 100000\n'
            script += f'exec {shlex.quote(shutil.which("exiftool"))} "$@"\n'
            os.makedirs(run.path("bin"))
            with open(run.path("bin", "exiftool"), "w") as f:
                f.write(script)
            os.chmod(run.path("bin", "exiftool"), 0o755)
            env = self.env(PATH=f"{run.path('bin')}:{os.environ.get('PATH', '/usr/bin:/bin')}", **variables)
            run.ready = lambda: self.reading_a_video(run, videos)
        run.proc = subprocess.Popen([ZARN, "-source", "src", "-destination", "arch/%YR"], cwd=run.dir, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(run.kill_leftovers)
        self.addCleanup(run.end)
        return run

    @staticmethod
    def reading_a_video(run, videos):
        """Whether an exiftool of the run has one of the videos open."""
        for pid in run.started_pids():
            try:
                links = {os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
            except OSError:
                continue
            if links & set(videos):
                return True
        return False

    def stop_and_check(self, run):
        (reading, _, _), exiftool, sig = run.row
        with self.subTest(reading=reading, exiftool=exiftool, signal=sig.name):
            while not run.ready():
                self.assertIsNone(run.proc.poll(), "the run ended before an exiftool was reading")
                time.sleep(0.01)
            run.proc.send_signal(sig)
            _, err = run.proc.communicate(timeout=60)
            self.assertEqual(run.proc.returncode, -sig, err)
            if sig == signal.SIGINT:
                self.assertEqual(err, b"", "nothing is reported for the file dropped")
            time.sleep(GRACE)
            left = run.running_exiftools()
            run.kill_leftovers()
            self.assertEqual(left, {}, f"{len(left)} of the run's {len(run.started_pids())} exiftools outlived it")


if __name__ == "__main__":
    unittest.main()
