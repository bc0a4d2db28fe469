"""Runs stopped at random instants (SIGKILL, and SIGINT as from Ctrl-C) never
leave a truncated file under a real name, never lose a photo, and a rerun
finishes the archive exactly as an uninterrupted run would have. Two move runs
at once into one archive never lose or double a photo.

These runs file many files, some of them large, so a stand-in exiftool that
answers at once replaces the real one: what is under test is placement, the
copy and the move, not metadata."""

import os
import random
import shutil
import signal
import subprocess
import time
import unittest

from zarntest import DATED_2020, ZARN, ZarnTestCase, tree_checksums, write_standin_exiftool

JPEG_HEAD = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"
MP4_HEAD = b"\x00\x00\x00\x18ftypmp42\x00\x00\x00\x00mp42isom"
KILLED_RUNS_PER_MODE = 20
TEMPLATE = "%YR/%mmmR"


def hidden_names(root):
    return [os.path.join(d, n) for d, dirs, files in os.walk(root) for n in dirs + files if n.startswith(".")]


# A table over ZARN_JOBS: one file at a time, and up to four copies or moves
# in flight when the signal comes.
class InterruptedRunTest(ZarnTestCase):
    mode_variables = ("ZARN_JOBS", "ZARN_JOURNAL")

    def setUp(self):
        super().setUp()
        self.run_env = self.standin_env(answer=DATED_2020)
        self.pristine = self.path("pristine")
        self.rng = random.Random(20261215)
        for i in range(40):
            self.write_file(f"d{i % 4}/IMG_{i:04d}.jpg", JPEG_HEAD + os.urandom(2000 + 3000 * (i % 5)))
        for i in range(3):
            self.write_file(f"video/MOV_{i}.mp4", MP4_HEAD + os.urandom(12 << 20))
        self.originals = tree_checksums(self.pristine)
        # With four in flight a stop catches up to four files at once, and the
        # runs take about two thirds of the time: half as many stops keep the
        # extra row to about a third of the module's time on two cores.
        one_at_a_time = self.mode_env().get("ZARN_JOBS", "1") == "1"
        self.killed_runs = KILLED_RUNS_PER_MODE if one_at_a_time else KILLED_RUNS_PER_MODE // 2

    def write_file(self, rel, data):
        full = os.path.join(self.pristine, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)

    def start(self, src, archive, move):
        argv = [ZARN, "-source", src, "-destination", os.path.join(archive, TEMPLATE)] + (["-move"] if move else [])
        return subprocess.Popen(argv, cwd=self.tmp, env=self.run_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def fresh_source(self, where):
        src = os.path.join(where, "src")
        shutil.rmtree(src, ignore_errors=True)
        shutil.copytree(self.pristine, src)
        return src

    def assert_interrupted_state(self, src, archive, reference, reference_out, sig, out, err):
        archived = tree_checksums(archive)
        for rel, digest in archived.items():
            self.assertEqual(reference.get(rel), digest, f"{rel} is not the file an uninterrupted run puts there")
        everywhere = set(tree_checksums(src).values()) | set(archived.values())
        for rel, digest in self.originals.items():
            self.assertIn(digest, everywhere, f"{rel} lost")
        # Each line is written once its file is in place, in walk order.
        self.assertTrue(reference_out.startswith(out), f"not the start of an uninterrupted run's lines: {out!r}")
        for line in out.decode().splitlines():
            dst = line.split(" -> ", 1)[1]
            self.assertIn(os.path.relpath(dst, archive), archived, f"reported but not there: {line}")
        if sig == signal.SIGINT:
            self.assertEqual(hidden_names(archive), [], "a temporary file was left behind")
            self.assertEqual(err.decode(), "", "nothing is reported for the file dropped")

    def campaign(self, mode, src_dir, archive_dir, killed_runs=None):
        killed_runs = killed_runs or self.killed_runs
        # A journal, in a mode that keeps one, goes with the archive: beside
        # it, where its records' flushes cost what the copies' do, and made
        # anew with it for each stop, so that a stopped run and its rerun
        # share one and the stops before them leave nothing in it.
        journal = os.path.join(archive_dir, "journal.jsonl")
        self.run_env.update(self.journal_apart(journal))
        move = mode != "copy"
        src = self.fresh_source(src_dir)
        archive = os.path.join(archive_dir, "arch")
        started = time.monotonic()
        proc = self.start(src, archive, move)
        reference_out, err = proc.communicate(timeout=300)
        duration = time.monotonic() - started
        self.assertEqual((proc.returncode, err), (0, b""))
        verb = "move" if move else "copy"
        # Every name is distinct and the walk takes the directories in byte order.
        self.assertEqual(reference_out.decode(), "".join(
            f"{verb} {src}/{rel} -> {archive}/2020/01/{os.path.basename(rel)}\n" for rel in sorted(self.originals)))
        reference = tree_checksums(archive)
        self.assertEqual(sorted(reference.values()), sorted(self.originals.values()))

        killed = 0
        for attempt in range(3 * killed_runs):
            if killed == killed_runs:
                break
            sig = (signal.SIGKILL, signal.SIGINT)[attempt % 2]
            shutil.rmtree(archive)
            if self.journalled and os.path.exists(journal):
                os.unlink(journal)
            if move:
                src = self.fresh_source(src_dir)
            started = time.monotonic()
            proc = self.start(src, archive, move)
            time.sleep(self.rng.uniform(0, duration * 0.9))
            proc.send_signal(sig)
            out, err = proc.communicate(timeout=300)
            if proc.returncode == 0:
                # Finished before the signal came: later signals come sooner.
                duration = min(duration, time.monotonic() - started)
                continue
            with self.subTest(mode=mode, attempt=attempt, signal=sig.name):
                self.assertEqual(proc.returncode, -sig, err)
                killed += 1
                self.assert_interrupted_state(src, archive, reference, reference_out, sig, out, err)
                rerun = self.start(src, archive, move)
                _, rerun_err = rerun.communicate(timeout=300)
                self.assertEqual((rerun.returncode, rerun_err), (0, b""))
                self.assertEqual(tree_checksums(archive), reference, "the rerun did not finish the archive exactly")
                self.assertEqual(hidden_names(archive), [])
        self.assertEqual(killed, killed_runs, f"{mode}: too few runs were caught before they ended")

    # The copy and the move within one file system run on tmpfs, where a flush
    # costs nothing: what is under test is what a stop leaves, not the disk.
    def test_copy_stopped_at_random_instants(self):
        where = self.dir_on_other_file_system()
        self.campaign("copy", where, where)

    def test_move_stopped_at_random_instants(self):
        where = self.dir_on_other_file_system()
        self.campaign("move", where, where)

    def test_move_across_file_systems_stopped_at_random_instants(self):
        self.campaign("cross-device move", self.tmp, self.dir_on_other_file_system())

    def test_copy_with_exiftool_kept_running_stopped_at_random_instants(self):
        # The long-running processes die with each stopped run; the rerun starts its own.
        self.run_env["ZARN_STAY_OPEN"] = "1"
        where = self.dir_on_other_file_system()
        self.campaign("copy", where, where, killed_runs=self.killed_runs // 2)


# Also run with long-running exiftool processes.
class InterruptWhileReadingMetadataTest(ZarnTestCase):
    mode_variables = ("ZARN_STAY_OPEN", "ZARN_JOURNAL")

    def test_signal_ends_the_run_by_that_signal_and_takes_exiftool_along(self):
        pid_file = self.path("exiftool.pid")
        env = self.standin_env(f"echo $$ > {pid_file}.part && mv {pid_file}.part {pid_file}\nhang", DATED_2020)
        self.write("src/a.jpg", JPEG_HEAD + b"a")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                proc = subprocess.Popen([ZARN, "-source", "src", "-destination", "arch"], cwd=self.tmp, env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                deadline = time.monotonic() + 60
                while not os.path.exists(pid_file) and time.monotonic() < deadline:
                    time.sleep(0.01)
                with open(pid_file) as f:
                    child = int(f.read())
                os.unlink(pid_file)
                proc.send_signal(sig)
                out, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, out, err), (-sig, b"", b""))
                with self.assertRaises(ProcessLookupError, msg="exiftool outlived zarn"):
                    os.kill(child, 0)


class ConcurrentRunsTest(ZarnTestCase):
    def test_two_move_runs_at_once_into_one_archive(self):
        run_env = self.standin_env(answer=DATED_2020)

        def make_tree(root, count, tag):
            for i in range(count):
                sub = os.path.join(root, f"d{i % 5}")
                os.makedirs(sub, exist_ok=True)
                with open(os.path.join(sub, f"IMG_{i:04d}.jpg"), "wb") as f:
                    f.write(JPEG_HEAD + f"{tag}-{i}".encode() + os.urandom(64) * (1 + (i % 7) * 512))
            return tree_checksums(root)

        # Same names, same capture date, different contents: every name clashes.
        before_a = make_tree(self.path("a"), 200, "a")
        before_b = make_tree(self.path("b"), 200, "b")
        procs = [subprocess.Popen([ZARN, "-source", tree, "-destination", "arch/%YR/%mmmR", "-move"],
                                  cwd=self.tmp, env=run_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for tree in ("a", "b")]
        for proc in procs:
            out, err = proc.communicate(timeout=600)
            self.assertEqual(proc.returncode, 0, err)
            # A name taken between the look and the move is reported, never overwritten.
            for line in err.decode().splitlines():
                self.assertRegex(line, r"^failed to transfer .* file exists$")
        archived = list(tree_checksums(self.path("arch")).values())
        left = list(tree_checksums(self.path("a")).values()) + list(tree_checksums(self.path("b")).values())
        for rel, digest in list(before_a.items()) + list(before_b.items()):
            self.assertEqual(archived.count(digest) + left.count(digest), 1, f"{rel} lost or doubled")


if __name__ == "__main__":
    unittest.main()
