"""An archive on exFAT through FUSE, a file system with neither unnamed files,
nor a rename that refuses to replace, nor hard links: every copy and move still
files whole files under their names, never replaces one, and a killed run
leaves no truncated file under a real name.

Each test class mounts file-backed images of its own (a loop device and
mount.exfat-fuse); the module is skipped with the reason where the machine
cannot mount them (no root, no /dev/fuse, no loop device)."""

import hashlib
import os
import random
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from test_verify import check_sweep
from zarntest import DATED_2020, MEDIA_DIR, MODE_VARIABLES, ZARN, ZarnTestCase, have_exiftool, sha256, tree_checksums

JPEG_HEAD = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"
KILLED_RUNS = 10


def _digest(data):
    return hashlib.sha256(data).hexdigest()


def _run(*argv):
    return subprocess.run(argv, capture_output=True, text=True)


class ExfatImage:
    """A fresh exFAT image of size_mib, mounted through FUSE at mount_point."""

    def __init__(self, where, size_mib):
        self.image = os.path.join(where, f"exfat-{size_mib}.img")
        self.mount_point = tempfile.mkdtemp(dir=where, prefix="mnt-")
        self.loop = None
        with open(self.image, "wb") as f:
            f.truncate(size_mib << 20)
        self._check(_run("mkfs.exfat", "-b", "4K", "-c", "4K", self.image), "mkfs.exfat")
        made = _run("losetup", "--find", "--show", self.image)
        self._check(made, "losetup")
        self.loop = made.stdout.strip()
        mounted = _run("mount.exfat-fuse", self.loop, self.mount_point)
        if mounted.returncode != 0:
            self.detach()
            self._check(mounted, "mount.exfat-fuse")

    @staticmethod
    def _check(proc, what):
        if proc.returncode != 0:
            raise OSError(f"{what} failed: {proc.stderr.strip() or proc.stdout.strip()}")

    def remount(self):
        """Unmounted and mounted again, as a card taken out and put back in."""
        self._check(_run("umount", self.mount_point), "umount")
        self._check(_run("mount.exfat-fuse", self.loop, self.mount_point), "mount.exfat-fuse")

    def detach(self):
        if os.path.ismount(self.mount_point):
            _run("umount", self.mount_point)
        if self.loop:
            _run("losetup", "--detach", self.loop)
            self.loop = None


def why_no_exfat():
    if os.geteuid() != 0:
        return "mounting an exFAT image needs root"
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    for tool in ("mkfs.exfat", "mount.exfat-fuse", "losetup"):
        if shutil.which(tool) is None:
            return f"{tool} not installed"
    return None


class ExfatTestCase(ZarnTestCase):
    image_sizes_mib = (64,)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        why = why_no_exfat()
        if why:
            raise unittest.SkipTest(why)
        cls.where = tempfile.mkdtemp(prefix="zarn-exfat-")
        cls.images = []
        try:
            for size in cls.image_sizes_mib:
                cls.images.append(ExfatImage(cls.where, size))
        except OSError as e:
            cls.tearDownClass()
            raise unittest.SkipTest(f"cannot mount an exFAT image here: {e}")

    @classmethod
    def tearDownClass(cls):
        for image in cls.images:
            image.detach()
        shutil.rmtree(cls.where, ignore_errors=True)

    def on_exfat(self, rel, image=0):
        """A fresh directory on the image, emptied after the test."""
        full = os.path.join(self.images[image].mount_point, self.id().rsplit(".", 1)[-1], rel)
        os.makedirs(full)
        self.addCleanup(shutil.rmtree, os.path.dirname(full), True)
        return full


@unittest.skipUnless(have_exiftool(), "exiftool not installed")
class ExfatArchiveTest(ExfatTestCase):
    """The bundled media, with the real exiftool's answers, into, within and out
    of the image; in every run mode."""

    mode_variables = MODE_VARIABLES
    reference = None

    def media_source(self, where):
        shutil.copytree(MEDIA_DIR, where, dirs_exist_ok=True)
        return where

    def media_env(self, **extra):
        """What the file system is tested with: the real exiftool's answers for
        the bundled media, read once."""
        return self.replaying_env([os.path.join(MEDIA_DIR, name) for name in sorted(os.listdir(MEDIA_DIR))], **extra)

    def reference_archive(self):
        """What the same copy files on the temp dir's own file system, made once."""
        if ExfatArchiveTest.reference is None:
            archive = self.path("reference")
            # Into an archive of its own, with a journal of its own: the test's
            # journal may already hold the same photos in the image.
            result = self.run_zarn("-source", MEDIA_DIR, "-destination", archive + "/%YR/%FlP",
                                   env=self.media_env(**self.journal_apart(self.path("reference.jsonl"))))
            self.assertEqual(result.status, 0, result)
            ExfatArchiveTest.reference = tree_checksums(archive)
        return ExfatArchiveTest.reference

    def unfiled(self):
        """The bundled files a run leaves in the source: with ZARN_TYPES=all,
        the MOV and the PNG are filed too."""
        names = ["README.md", "manifest.json"]
        if self.mode_env().get("ZARN_TYPES") != "all":
            names += ["clip.mov", "picture.png"]
        return sorted(names)

    def test_copy_into_it_files_every_file_byte_for_byte(self):
        # The real exiftool itself, here, and the same archive as from its answers.
        archive = self.on_exfat("arch")
        result = self.run_zarn("-source", MEDIA_DIR, "-destination", archive + "/%YR/%FlP")
        self.assertEqual((result.status, result.stderr), (0, ""))
        self.assertIn("copy ", result.stdout)
        self.assertEqual(tree_checksums(archive), self.reference_archive())

    def test_moves_into_within_and_out_of_it(self):
        reference = self.reference_archive()
        cases = (
            ("into", self.path("src-into"), self.on_exfat("arch-into")),
            ("within", self.on_exfat("src-within"), self.on_exfat("arch-within")),
            ("out of", self.on_exfat("src-out"), self.path("arch-out")),
        )
        for i, (name, src, archive) in enumerate(cases):
            with self.subTest(name):
                self.media_source(src)
                # Three archives of the same photos, each filled from nothing:
                # with one journal the later moves would find them all in the
                # first archive, so each keeps a journal of its own.
                result = self.run_zarn("-source", src, "-destination", archive + "/%YR/%FlP", "-move",
                                       env=self.media_env(**self.journal_apart(self.path(f"journal-{i}.jsonl"))))
                self.assertEqual((result.status, result.stderr), (0, ""))
                self.assertEqual(tree_checksums(archive), reference)
                left = sorted(tree_checksums(src))
                self.assertEqual(left, self.unfiled())

    def test_a_name_that_differs_only_by_case_is_taken(self):
        src = self.path("src")
        os.makedirs(src)
        with open(os.path.join(MEDIA_DIR, "test.jpg"), "rb") as f:
            jpeg = f.read()
        # Two different files whose names differ by case only.
        for name, tail in (("a.jpg", b""), ("b/A.JPG", b"\0")):
            os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
            with open(os.path.join(src, name), "wb") as f:
                f.write(jpeg + tail)
        archive = self.on_exfat("arch")
        result = self.run_zarn("-source", src, "-destination", archive + "/%FP")
        self.assertEqual((result.status, result.stderr), (0, ""))
        self.assertEqual(result.stdout.splitlines(), [
            f"copy {src}/a.jpg -> {archive}/a.jpg",
            f"copy {src}/b/A.JPG -> {archive}/A_001.JPG",
        ])
        self.assertEqual(sha256(os.path.join(archive, "a.jpg")), sha256(os.path.join(src, "a.jpg")))
        self.assertEqual(sha256(os.path.join(archive, "A_001.JPG")), sha256(os.path.join(src, "b/A.JPG")))

        moved = self.run_zarn("-source", src, "-destination", archive + "/%FP", "-move")
        self.assertEqual((moved.status, moved.stderr), (0, ""))
        self.assertEqual(sorted(os.listdir(archive)), ["A_001.JPG", "a.jpg"])


class ExfatArchiveVerifyTest(ExfatArchiveTest):
    """Every copy read back: through FUSE, from the exFAT driver."""

    def env(self, **extra):
        return super().env(ZARN_VERIFY="1", **extra)


class ExfatSweepTest(ExfatTestCase):
    """Locks on exFAT through FUSE are the kernel's own: a live run's temporary
    file stays, those of killed runs go."""

    def test_a_rerun_removes_only_what_no_live_run_holds(self):
        check_sweep(self, self.on_exfat("arch"), self.standin_env(answer=DATED_2020))


class ExfatFullImageTest(ExfatTestCase):
    """A small image that fills up: every later file fails, the run goes on,
    nothing truncated, no temporary file left."""

    image_sizes_mib = (4,)

    def test_every_later_file_fails_and_nothing_is_truncated(self):
        src = self.path("src")
        sources = {}
        for i in range(12):
            data = JPEG_HEAD + os.urandom(600 << 10)
            sources[f"IMG_{i:02d}.jpg"] = data
            self.write(f"src/IMG_{i:02d}.jpg", data)
        archive = self.on_exfat("arch")
        result = self.run_zarn("-source", src, "-destination", archive + "/%FP", env=self.standin_env(answer=DATED_2020))
        self.assertEqual(result.status, 0, result)
        filed = os.listdir(archive)
        failed = result.stderr.splitlines()
        self.assertGreater(len(filed), 0)
        self.assertGreater(len(failed), 0)
        self.assertEqual(len(filed) + len(failed), len(sources))
        for line in failed:
            self.assertRegex(line, r"^failed to transfer .*: no space left on device$")
        for name in filed:
            with open(os.path.join(archive, name), "rb") as f:
                self.assertTrue(f.read() == sources[name], f"{name} differs from its source")
        self.assertEqual(sorted(tree_checksums(src)), sorted(sources))


class ExfatKilledCopyTest(ExfatTestCase):
    """Copies into the image killed at random instants: nothing lost or
    truncated under a real name. What the claimed-name rename allows is
    counted and reported: hidden temporary files, and an empty file under a
    final name from the instant between the claim and the rename. A rerun
    after each kill files every photo and leaves no temporary file."""

    def test_killed_copies_leave_no_truncated_file(self):
        rng = random.Random(20261215)
        sources = {}
        for i in range(30):
            data = JPEG_HEAD + os.urandom((64 << 10) * (1 + i % 8))
            sources[f"IMG_{i:02d}.jpg"] = data
            self.write(f"src/IMG_{i:02d}.jpg", data)
        src = self.path("src")
        env = self.standin_env(answer=DATED_2020)
        archive = self.on_exfat("arch")
        started = time.monotonic()
        whole = self.run_zarn("-source", src, "-destination", archive + "/%FP", env=env)
        run_time = time.monotonic() - started
        self.assertEqual((whole.status, whole.stderr), (0, ""))
        shutil.rmtree(archive)

        hidden_left = empty_left = 0
        for _ in range(KILLED_RUNS):
            os.makedirs(archive)
            proc = subprocess.Popen([ZARN, "-source", src, "-destination", archive + "/%FP"], cwd=self.tmp,
                                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.05, 0.9) * run_time)
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            for name in os.listdir(archive):
                with open(os.path.join(archive, name), "rb") as f:
                    data = f.read()
                if name.startswith("."):
                    hidden_left += 1
                elif not data:
                    empty_left += 1
                else:
                    self.assertTrue(data == sources.get(name), f"{name} is not its source's whole content")
            self.assertEqual(sorted(tree_checksums(src)), sorted(sources), "a source changed")
            rerun = self.run_zarn("-source", src, "-destination", archive + "/%FP", env=env)
            self.assertEqual((rerun.status, rerun.stderr), (0, ""))
            self.assertEqual([n for n in os.listdir(archive) if n.startswith(".zarn-")], [], "left after the rerun")
            filed = set(tree_checksums(archive).values())
            self.assertTrue(filed >= set(map(_digest, sources.values())), "a photo is missing after the rerun")
            shutil.rmtree(archive)
        print(f"\n{KILLED_RUNS} killed copies onto exFAT: {hidden_left} hidden temporary files and "
              f"{empty_left} empty claimed names left behind")


def strace_works():
    return shutil.which("strace") is not None and subprocess.run(
        ["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True).returncode == 0


class TracedRuns:
    """Runs of zarn under strace, which slows the calls a test names."""

    def tracee_pid(self, strace):
        """zarn's pid: the child of the strace process, once it has started
        (which a loaded machine may take seconds to do)."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{strace.pid}/task/{strace.pid}/children") as f:
                    children = f.read().split()
            except OSError:
                children = []
            if children:
                return int(children[0])
            time.sleep(0.01)
        self.fail("zarn did not start under strace")


class ExfatInterruptedTest(TracedRuns, ExfatTestCase):
    """Copies and moves into the image stopped by SIGINT, SIGTERM or SIGHUP
    at random instants, every rename slowed (strace delays it) so that a
    signal often falls between a claim and its rename: no empty file is left
    under a final name and no temporary file, every file in the archive has
    its line, and every line's file is whole there. With four files in
    flight the files that landed get their lines before zarn ends."""

    ROUNDS = 6

    def test_interrupted_runs_leave_no_empty_name_and_every_landed_file_has_its_line(self):
        if not strace_works():
            self.skipTest("strace is missing or cannot trace here")
        rng = random.Random(20261231)
        sources = {f"IMG_{i:02d}.jpg": JPEG_HEAD + os.urandom((16 << 10) * (1 + i % 4)) for i in range(24)}
        env = self.standin_env(answer=DATED_2020)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        for jobs in ("1", "4"):
            for move in (False, True):
                run_env = dict(env, ZARN_JOBS=jobs)
                started = time.monotonic()
                self.interrupt_once(sources, run_env, move, None, None)
                duration = time.monotonic() - started
                for round_ in range(self.ROUNDS):
                    sig = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)[round_ % 3]
                    with self.subTest(jobs=jobs, move=move, round=round_, signal=sig.name):
                        self.interrupt_once(sources, run_env, move, sig, rng.uniform(0.1, 0.7) * duration)

    def interrupt_once(self, sources, env, move, sig, after):
        """A run stopped by sig `after` seconds in (None: not stopped), and the
        state it leaves checked."""
        src = self.path("src")
        shutil.rmtree(src, ignore_errors=True)
        for name, data in sources.items():
            self.write(f"src/{name}", data)
        archive = self.on_exfat(f"arch-{random.getrandbits(32):08x}")
        argv = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
                "-e", "inject=rename,renameat,renameat2:delay_enter=20000",
                ZARN, "-source", src, "-destination", archive + "/%FP"] + (["-move"] if move else [])
        strace = subprocess.Popen(argv, cwd=self.tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        zarn = self.tracee_pid(strace)
        if sig is not None:
            time.sleep(after)
            try:
                os.kill(zarn, sig)
            except ProcessLookupError:
                pass  # it had ended: what it left is checked all the same
        out, err = strace.communicate(timeout=120)
        zarn_err = "".join(line for line in err.decode().splitlines(True) if not line.startswith("strace: "))
        self.assertEqual(zarn_err, "", "something was reported beyond the lines of files that landed")
        lines = out.decode().splitlines()
        verb = "move" if move else "copy"
        printed = {}
        for line in lines:
            self.assertRegex(line, rf"^{verb} {src}/IMG_\d\d\.jpg -> {archive}/IMG_\d\d\.jpg$")
            printed[os.path.basename(line.split(" -> ")[1])] = line
        names = os.listdir(archive)
        self.assertEqual([n for n in names if n.startswith(".")], [], "a temporary file was left behind")
        for name in names:
            with open(os.path.join(archive, name), "rb") as f:
                data = f.read()
            self.assertNotEqual(data, b"", f"an empty file was left under {name}")
            self.assertTrue(data == sources[name], f"{name} is not its source's whole content")
            self.assertIn(name, printed, f"{name} landed without its line")
            if move:
                self.assertFalse(os.path.exists(os.path.join(src, name)), f"{name} is in both places")
        for name in sources:
            if name not in names:
                self.assertTrue(os.path.exists(os.path.join(src, name)), f"{name} lost")



class ExfatKilledFamilyMoveTest(TracedRuns, ExfatTestCase):
    """Family moves within the image killed with SIGKILL while a rename is
    slowed (strace delays each), so that most kills fall between a claim and
    its rename: the placeholder left under the primary's name is taken back by
    the rerun, which files every family whole at the index an uninterrupted
    run gives it, and leaves no empty file and no temporary file."""

    KILLS = 8
    STILL_2020 = '[{"DateTimeOriginal":"2020:01:02 03:04:05","MIMEType":"image/jpeg"}]'

    def test_a_rerun_after_a_kill_takes_back_the_placeholder_and_keeps_each_family_at_one_index(self):
        if not strace_works() or subprocess.run(["strace", "--seccomp-bpf", "-f", "-qq", "-o", "/dev/null",
                                                  "-e", "trace=rename", "true"], capture_output=True).returncode:
            self.skipTest("strace is missing or cannot trace here with a seccomp filter")
        rng = random.Random(20261231)
        # A RAW with the camera's JPEG and an editor's sidecar; the RAW is the primary.
        family = {}
        for i in range(8):
            family[f"DSC_{i:04d}.NEF"] = JPEG_HEAD + os.urandom(64 << 10)
            family[f"DSC_{i:04d}.JPG"] = JPEG_HEAD + os.urandom(32 << 10)
            family[f"DSC_{i:04d}.xmp"] = os.urandom(300)
        env = self.standin_env(answer=self.STILL_2020, ZARN_COMPANIONS="1")
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))

        def fresh():
            src = self.on_exfat(f"src-{random.getrandbits(32):08x}")
            for name, data in family.items():
                with open(os.path.join(src, name), "wb") as f:
                    f.write(data)
            return src, self.on_exfat(f"arch-{random.getrandbits(32):08x}")

        def move(src, archive, kill_after=None):
            # Only the renames stop under strace (--seccomp-bpf): every other
            # call runs at its own speed, so the instant between a claim and
            # its mark is as short as without strace.
            argv = ["strace", "-f", "--seccomp-bpf", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2",
                    "-e", "inject=rename,renameat,renameat2:delay_enter=20000",
                    ZARN, "-source", src, "-destination", archive + "/%YR", "-move"]
            strace = subprocess.Popen(argv, cwd=self.tmp, env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
            zarn = self.tracee_pid(strace)
            if kill_after is not None:
                time.sleep(kill_after)
                try:
                    os.kill(zarn, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            _, err = strace.communicate(timeout=120)
            return "".join(line for line in err.decode().splitlines(True) if not line.startswith("strace: "))

        src, archive = fresh()
        started = time.monotonic()
        self.assertEqual(move(src, archive), "")
        duration = time.monotonic() - started
        reference = tree_checksums(archive)
        self.assertEqual(len(reference), len(family))

        placeholders = 0
        for kill in range(self.KILLS):
            with self.subTest(kill=kill):
                src, archive = fresh()
                move(src, archive, rng.uniform(0.2, 0.8) * duration)
                year = os.path.join(archive, "2020")
                left = os.listdir(year) if os.path.isdir(year) else []
                placeholders += sum(1 for name in left if os.path.getsize(os.path.join(year, name)) == 0)
                self.assertEqual(move(src, archive), "")
                self.assertEqual(tree_checksums(archive), reference)
                self.assertEqual(os.listdir(src), [], "a file was left in the source")
        print(f"\n{self.KILLS} killed family moves on exFAT: {placeholders} placeholders taken back by the rerun")
        self.assertGreater(placeholders, 0, "no kill fell between a claim and its rename")


@unittest.skipUnless(have_exiftool(), "exiftool not installed")
class ExfatJournalTest(TracedRuns, ExfatTestCase):
    """A card on exFAT, its journal beside the photos on the card: after the
    card is taken out and put back in, a rerun with the journal knows every
    photo by its path, size and time, and opens none of them. (exfat-fuse was
    seen to give a file the same inode number at every mount; exFAT keeps
    none on disk, so other drivers need not, and the look-up by path, size
    and time does not depend on it.)"""

    def test_a_rerun_after_the_card_is_put_back_opens_no_photo(self):
        if not strace_works():
            self.skipTest("strace is missing or cannot trace here")
        card = self.on_exfat("DCIM")
        for name in ("dsc_09827.jpg", "has-lens-info.jpg", "subsec plus offset.jpg"):
            shutil.copyfile(os.path.join(MEDIA_DIR, name), os.path.join(card, name.replace(" ", "_")))
        journal = os.path.join(os.path.dirname(card), "zarn-journal.jsonl")
        archive = self.path("arch")
        env = self.env(ZARN_JOURNAL=journal)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        first = self.run_zarn("-source", card, "-destination", archive + "/%YR", env=env)
        self.assertEqual((first.status, first.stderr), (0, ""))
        self.images[0].remount()

        trace = self.path("trace")
        proc = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=open,openat,execve",
                               ZARN, "-source", card, "-destination", archive + "/%YR"],
                              cwd=self.tmp, env=env, capture_output=True, timeout=120)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        expected = sorted(line.replace("copy ", "skipping ", 1).replace(" -> ", ", file ") + " already exists"
                          for line in first.stdout.splitlines())
        self.assertEqual(sorted(proc.stdout.decode().splitlines()), expected)
        with open(trace) as f:
            calls = f.read()
        opened = [name for name in os.listdir(card) if os.path.join(card, name) in calls]
        self.assertEqual(opened, [], "photos on the card were opened")

if __name__ == "__main__":
    unittest.main()
