"""Faults and awkward input: each case checks the message, the exit status and
that no source file is lost or altered."""

import hashlib
import os
import resource
import shutil
import signal
import subprocess
import unittest

from zarntest import (DATED_2020, MEDIA_DIR, MODE_VARIABLES, ZARN, ZarnTestCase, have_exiftool, sha256,
                      tree_checksums)

JPEG = os.path.join(MEDIA_DIR, "zero-date.jpg")  # captured 2018-01-02 (ModifyDate)
DEST = "arch/2018/01"


def _digest(data):
    return hashlib.sha256(data).hexdigest()


def jpeg_bytes(extra=b""):
    with open(JPEG, "rb") as f:
        return f.read() + extra


# Both tables run in every mode: every file here is a JPEG, so every type
# list files the same, and with reads ahead or long-running exiftool processes
# every outcome is the same.
@unittest.skipUnless(have_exiftool(), "exiftool is not installed")
class AwkwardNamesTest(ZarnTestCase):
    mode_variables = MODE_VARIABLES

    def test_names_reach_exiftool_and_the_archive_unchanged(self):
        names = [
            b"with space.jpg", b"new\nline.jpg", b"quote\"'s.jpg", b"$HOME.jpg", b"back\\slash.jpg",
            b"\xff\xfeinvalid.jpg", b"-leading-dash.jpg", b"--.jpg", b"x" * 251 + b".jpg", b"*?[a].jpg",
        ]
        src = os.fsencode(self.path("src"))
        os.makedirs(src)
        for i, name in enumerate(names):
            with open(os.path.join(src, name), "wb") as f:
                f.write(jpeg_bytes(bytes([i])))  # distinct contents
        before = tree_checksums(self.path("src"))
        for move in (False, True):
            with self.subTest(move=move):
                shutil.rmtree(self.path("arch"), ignore_errors=True)
                args = ["-source", "src", "-destination", "arch/%YR/%mmmR"] + (["-move"] if move else [])
                r = self.run_zarn(*args)
                self.assertEqual((r.status, r.stderr), (0, ""))
                verb = "move" if move else "copy"
                expected = "".join(
                    f"{verb} src/{os.fsdecode(n)} -> {DEST}/{os.fsdecode(n)}\n" for n in sorted(names))
                self.assertEqual(r.stdout, expected)
                archived = tree_checksums(self.path(DEST))
                self.assertEqual(archived, before)
                if move:
                    self.assertEqual(os.listdir(src), [])
                else:
                    self.assertEqual(tree_checksums(self.path("src")), before)

    def test_relative_walk_hands_dash_names_to_exiftool_safely(self):
        src = self.path("src")
        os.makedirs(src)
        shutil.copyfile(os.path.join(MEDIA_DIR, "-negative-offset.jpeg"), os.path.join(src, "-negative-offset.jpeg"))
        r = self.run_zarn("-source", ".", "-destination", "../arch/%YR/%mmmR/%dR", cwd=src)
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, "copy -negative-offset.jpeg -> ../arch/2023/05/14/-negative-offset.jpeg\n")

    def test_paths_near_path_max(self):
        # Components of 255 bytes down to a path of about 4000 bytes.
        deep = self.path("src")
        while len(deep) < 3700:
            deep = os.path.join(deep, "d" * 255)
        os.makedirs(deep)
        name = "p" * (4000 - len(deep) - 1 - 4) + ".jpg"
        with open(os.path.join(deep, name), "wb") as f:
            f.write(jpeg_bytes())
        r = self.run_zarn("-source", self.path("src"), "-destination", self.path("arch/%YR/%mmmR"))
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, f"copy {os.path.join(deep, name)} -> {self.path(DEST, name)}\n")
        self.assertEqual(sha256(self.path(DEST, name)), sha256(os.path.join(deep, name)))


def strace_works():
    return shutil.which("strace") is not None and subprocess.run(
        ["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True).returncode == 0


@unittest.skipUnless(have_exiftool(), "exiftool is not installed")
class FaultTest(ZarnTestCase):
    mode_variables = MODE_VARIABLES

    def setUp(self):
        super().setUp()
        for name in ("a.jpg", "b.jpg", "c.jpg"):
            self.write(f"src/{name}", jpeg_bytes(name.encode()))
        self.before = tree_checksums(self.path("src"))

    def assert_sources_intact(self, allowed_missing=()):
        now = tree_checksums(self.path("src"))
        for name, digest in self.before.items():
            if name in allowed_missing:
                continue
            self.assertEqual(now.get(name), digest, f"{name} lost or altered")

    def skip_when_reading_ahead(self):
        """For a test that changes b.jpg while exiftool reads a.jpg, a moment
        that with reads ahead no longer comes before b.jpg's own read: it tests
        the walk's timing, not the tree, and holds at one job only."""
        if self.mode_env().get("ZARN_JOBS", "1") != "1":
            self.skipTest("the fault's moment overlaps the next file's read when reads run ahead")

    def test_file_vanishing_after_the_walk_ends_the_run(self):
        self.skip_when_reading_ahead()
        # b.jpg goes while exiftool reads a.jpg, but only once the walker has
        # examined it: strace logs every successful stat call, and the stand-in
        # waits for the walker's lstat of b.jpg to show up there.
        if not strace_works():
            self.skipTest("strace is missing or cannot trace here")
        trace = self.path("trace")
        env = self.standin_env(
            f'case "$2" in *a.jpg)\n'
            f'  until grep -qsF \'"src/b.jpg"\' {trace}.*; do sleep 0.01; done\n'
            f'  rm -f {self.path("src/b.jpg")};;\n'
            f'esac')
        # LeakSanitizer cannot run under a tracer.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        proc = subprocess.run(["strace", "-f", "-ff", "-qq", "--seccomp-bpf", "-e", "trace=%%stat",
                               "-e", "status=successful", "-o", trace,
                               ZARN, "-source", "src", "-destination", "arch/%YR/%mmmR"],
                              cwd=self.tmp, env=env, capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr, b"open src/b.jpg: no such file or directory\n")
        self.assertEqual(proc.stdout.decode(), f"copy src/a.jpg -> {DEST}/a.jpg\n")
        self.assert_sources_intact(allowed_missing=("b.jpg",))
        self.assertFalse(os.path.exists(self.path(DEST, "c.jpg")), "nothing after the failure is handled")

    def test_source_swapped_after_it_was_opened_is_never_read(self):
        # b.jpg is swapped while exiftool reads it, after its content check: the
        # checksum and the copy read the file the walk saw, never what now
        # stands at its path (a link to a file only root may read, or another
        # file), and since the path no longer shows the file examined, the
        # copy is not named; the file fails and the run goes on.
        secret = self.write("secret.jpg", jpeg_bytes(b"only root may read this"))
        os.chmod(secret, 0o600)
        b = self.path("src/b.jpg")
        for swap in (f"ln -s {secret} {b}.new", f"cp {secret} {b}.new"):
            with self.subTest(swap=swap.split()[0]):
                shutil.rmtree(self.path("arch"), ignore_errors=True)
                os.unlink(b)
                self.write("src/b.jpg", jpeg_bytes(b"b.jpg"))
                env = self.standin_env(f'case "$2" in *b.jpg) {swap} && mv {b}.new {b};; esac')
                r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR", env=env)
                self.assertEqual((r.status, r.stderr),
                                 (0, f"failed to transfer src/b.jpg -> {DEST}/b.jpg: "
                                     "src/b.jpg changed while being copied\n"))
                self.assertEqual(tree_checksums(self.path(DEST)),
                                 {name: digest for name, digest in self.before.items() if name != "b.jpg"})

    def test_file_becoming_unreadable_ends_the_run(self):
        self.skip_when_reading_ahead()
        self.open_up_for_nobody()
        if os.getuid() == 0:
            # The unprivileged run's stand-in exiftool takes the permission away.
            for name in self.before:
                os.chown(self.path("src", name), 65534, 65534)
        # Whether or not the walker has reached b.jpg by then, its lstat succeeds
        # (the mode does not matter to it); opening the file is what fails.
        env = self.standin_env(f'case "$2" in *a.jpg) chmod 0 {self.path("src/b.jpg")};; esac')
        r = self.run_zarn_unprivileged("-source", "src", "-destination", "arch/%YR/%mmmR", env=env)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stderr, "open src/b.jpg: permission denied\n")
        os.chmod(self.path("src/b.jpg"), 0o644)
        self.assert_sources_intact()

    def test_exiftool_killed_by_a_signal_ends_the_run(self):
        env = self.standin_env('case "$2" in *b.jpg) kill -KILL $$;; esac')
        r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR", "-move", env=env)
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stderr, "signal: killed\n")
        self.assertEqual(r.stdout, f"move src/a.jpg -> {DEST}/a.jpg\n")
        self.assert_sources_intact(allowed_missing=("a.jpg",))
        self.assertEqual(sha256(self.path(DEST, "a.jpg")), self.before["a.jpg"])

    def run_with_file_size_limit(self, args, limit):
        def limit_writes():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # write then fails with EFBIG
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        r = self.run_zarn(*args, preexec_fn=limit_writes)
        return r.status, r.stdout, r.stderr

    def test_a_line_lost_on_standard_output_ends_the_run_there(self):
        # The first file's line cannot be written: the run ends with it on
        # standard error, and b.jpg and c.jpg are neither copied nor moved.
        question = f"do you want to copy src/a.jpg -> {DEST}/a.jpg? [y/n]: "
        cases = [  # options, the line lost, the files archived (and moved)
            ([], f"copy src/a.jpg -> {DEST}/a.jpg", ["a.jpg"]),
            (["-move"], f"move src/a.jpg -> {DEST}/a.jpg", ["a.jpg"]),
            (["-interactive"], question, []),  # a question nobody saw is not answered
        ]
        for options, lost, archived in cases:
            with self.subTest(options=options), open("/dev/full", "wb") as full:
                shutil.rmtree(self.path("arch"), ignore_errors=True)
                r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR", *options,
                                  stdin=b"y\ny\ny\n", stdout=full)
                self.assertEqual((r.status, r.stderr), (1, f"write /dev/stdout: no space left on device: {lost}\n"))
                self.assertEqual(tree_checksums(self.path("arch")),
                                 {f"2018/01/{name}": self.before[name] for name in archived})
                moved = archived if "-move" in options else []
                self.assertEqual(tree_checksums(self.path("src")),
                                 {name: digest for name, digest in self.before.items() if name not in moved})
                for name in moved:
                    shutil.copyfile(self.path(DEST, name), self.path("src", name))

    def test_destination_filling_up_while_copying(self):
        big = self.write("src/big.jpg", jpeg_bytes(b"\0" * (2 << 20)))
        self.before = tree_checksums(self.path("src"))
        status, out, err = self.run_with_file_size_limit(
            ["-source", "src", "-destination", "arch/%YR/%mmmR"], 1 << 20)
        self.assertEqual(status, 0, "a failed copy does not end the run")
        self.assertEqual(err, f"failed to transfer src/big.jpg -> {DEST}/big.jpg: write {DEST}/big.jpg: file too large\n")
        self.assertIn(f"copy src/c.jpg -> {DEST}/c.jpg\n", out)
        self.assertFalse(os.path.lexists(self.path(DEST, "big.jpg")), "a partial copy never takes the name")
        self.assertEqual(sorted(os.listdir(self.path(DEST))), ["a.jpg", "b.jpg", "c.jpg"], "nothing else is left behind")
        self.assert_sources_intact()
        self.assertEqual(sha256(big), self.before["big.jpg"])

    def test_destination_filling_up_while_moving_across_devices(self):
        shm = self.dir_on_other_file_system()
        src = os.path.join(shm, "big.jpg")
        with open(src, "wb") as f:
            f.write(jpeg_bytes(b"\0" * (2 << 20)))
        digest = sha256(src)
        status, out, err = self.run_with_file_size_limit(
            ["-source", shm, "-destination", "arch/%YR/%mmmR", "-move"], 1 << 20)
        self.assertEqual((status, out), (0, ""))
        self.assertEqual(err, f"failed to transfer {src} -> {DEST}/big.jpg: fallback copy failed for {src}, "
                              f"{DEST}/big.jpg: write {DEST}/big.jpg: file too large\n")
        self.assertEqual(sha256(src), digest, "the source of a failed move stays")
        self.assertEqual(os.listdir(self.path(DEST)), [], "nothing is left at the destination")

    def small_file_system(self, rel):
        """A tmpfs of 1 MiB mounted at rel for the test; skips the test where
        none can be mounted."""
        where = self.path(rel)
        os.makedirs(where)
        if os.geteuid() != 0:
            self.skipTest("mounting a tmpfs needs root")
        proc = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", where], capture_output=True, text=True)
        if proc.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs: {proc.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", where], check=True)
        return where

    def test_destination_full_in_the_middle_fails_that_file_alone(self):
        # big.jpg does not fit on the archive's file system; the files around it do.
        arch = self.small_file_system("arch")
        contents = {name: jpeg_bytes(name.encode()) for name in ("a.jpg", "b.jpg", "c.jpg", "d.jpg")}
        contents["big.jpg"] = jpeg_bytes(b"\0" * (2 << 20))
        for move in (False, True):
            with self.subTest(move=move):
                shutil.rmtree(os.path.join(arch, "2018"), ignore_errors=True)
                for name, data in contents.items():
                    self.write(f"src/{name}", data)
                self.before = tree_checksums(self.path("src"))
                r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR", *(["-move"] if move else []))
                verb, dst = ("move" if move else "copy"), f"{DEST}/big.jpg"
                reason = f"write {dst}: no space left on device"
                if move:
                    reason = f"fallback copy failed for src/big.jpg, {dst}: {reason}"
                self.assertEqual((r.status, r.stderr), (0, f"failed to transfer src/big.jpg -> {dst}: {reason}\n"))
                small = ["a.jpg", "b.jpg", "c.jpg", "d.jpg"]
                self.assertEqual(r.stdout, "".join(f"{verb} src/{name} -> {DEST}/{name}\n" for name in small))
                self.assertEqual(sorted(os.listdir(self.path(DEST))), small, "something else is left behind")
                self.assertEqual(tree_checksums(arch), {f"2018/01/{name}": self.before[name] for name in small})
                self.assertEqual(tree_checksums(self.path("src")),
                                 {"big.jpg": self.before["big.jpg"]} if move else self.before)

    def test_destination_directory_that_cannot_be_created(self):
        self.write("arch/2018", b"a file in the way")
        r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR", "-move")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stderr, f"failed to get unique path: stat failed on dest {DEST}/a.jpg: "
                                   f"stat {DEST}/a.jpg: not a directory\n")
        self.assertEqual(r.stdout, "")
        self.assert_sources_intact()

    def test_destination_directory_behind_a_dangling_link(self):
        os.symlink("/nonexistent/archive", self.path("arch"))
        r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stderr, f"failed to create dir {DEST}: mkdir arch: file exists\n")
        self.assert_sources_intact()


if __name__ == "__main__":
    unittest.main()


class ChangingSourceTest(ZarnTestCase):
    """Another program changes b.jpg after zarn opened it, while its tags are
    read (the stand-in exiftool makes the change, then answers): b.jpg fails
    with a line that says so and keeps its place with what the change left,
    nothing of it is named in the archive, and a.jpg and c.jpg are filed."""

    # What the change does to $B, as sh; each leaves a file (or link) whose
    # bytes tell it from the original.
    CHANGES = {
        "grows": 'printf "more bytes" >> "$B"',
        "is truncated": 'truncate -s 3 "$B"',
        "is rewritten in place, same size": 'printf XXXX | dd of="$B" conv=notrunc status=none',
        "is renamed over": 'printf "the new version" > "$B.new" && mv "$B.new" "$B"',
        "is swapped for a symbolic link": 'printf "link target" > "$B.target" && rm "$B" && ln -s "$B.target" "$B"',
    }
    WAYS = ("copy", "move", "move across file systems")

    def sources(self, where):
        for name in ("a.jpg", "b.jpg", "c.jpg"):
            path = os.path.join(where, name)
            with open(path, "wb") as f:
                f.write(jpeg_bytes(name.encode()))
            os.utime(path, (1000000000, 1000000000))  # as a card's files are: a change gives a new time

    def test_a_source_changed_after_it_was_opened_stays_and_is_not_archived(self):
        other = None
        for way in self.WAYS:
            if way.endswith("file systems") and other is None:
                other = self.dir_on_other_file_system()
            for change, sh in self.CHANGES.items():
                for jobs in ("1", "4"):
                    with self.subTest(way=way, change=change, jobs=jobs):
                        self.check(way, sh, jobs, other)

    def check(self, way, sh, jobs, other):
        src = os.path.join(other, "src") if way.endswith("file systems") else self.path("src")
        arch = self.path("arch")
        for old in (src, arch):
            shutil.rmtree(old, ignore_errors=True)
        os.makedirs(src)
        self.sources(src)
        b = os.path.join(src, "b.jpg")
        env = self.standin_env(f'case "$2" in *b.jpg) B={b}; {sh};; esac', DATED_2020, ZARN_JOBS=jobs)
        args = ["-source", src, "-destination", os.path.join(arch, "%YR/%mmmR")]
        r = self.run_zarn(*args, *(["-move"] if way != "copy" else []), env=env)
        dest = os.path.join(arch, "2020/01")
        verb = "copy" if way == "copy" else "move"
        # A move finds the change before it tries the rename, across file
        # systems too (a change during the copy itself is a unit test's).
        reason = f"{b} changed while being copied" if way == "copy" else f"renamed failed: {b} changed while being moved"
        self.assertEqual((r.status, r.stdout, r.stderr),
                         (0, f"{verb} {src}/a.jpg -> {dest}/a.jpg\n{verb} {src}/c.jpg -> {dest}/c.jpg\n",
                          f"failed to transfer {b} -> {dest}/b.jpg: {reason}\n"))
        self.assertEqual(sorted(os.listdir(dest)), ["a.jpg", "c.jpg"], "b.jpg or a temporary file archived")
        for name in ("a.jpg", "c.jpg"):
            self.assertEqual(sha256(os.path.join(dest, name)), _digest(jpeg_bytes(name.encode())))
        self.assertTrue(os.path.lexists(b), "the changed source was removed or moved")
        with open(b, "rb") as f:
            self.assertNotEqual(f.read(), jpeg_bytes(b"b.jpg"), "the change never happened")
