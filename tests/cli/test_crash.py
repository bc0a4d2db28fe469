"""A move run killed with SIGKILL partway, and two move runs at once, never lose
a photo: afterwards each one exists, with its checksum, at its source or in the
archive.

These runs file hundreds of files, so a stand-in exiftool that answers at once
replaces the real one: what is under test is placement and the move, not
metadata."""

import os
import signal
import subprocess
import unittest

from zarntest import ZARN, ZarnTestCase, tree_checksums

JPEG_HEAD = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"


class CrashTest(ZarnTestCase):
    def setUp(self):
        super().setUp()
        bin_dir = self.path("bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "exiftool"), "w") as f:
            f.write("#!/bin/sh\nprintf '[{\"DateTimeOriginal\":\"2020:01:02 03:04:05\"}]'\n")
        os.chmod(os.path.join(bin_dir, "exiftool"), 0o755)
        self.run_env = self.env(PATH=f"{bin_dir}:/usr/bin:/bin")

    def make_tree(self, root, count, tag):
        for i in range(count):
            sub = os.path.join(root, f"d{i % 5}")
            os.makedirs(sub, exist_ok=True)
            with open(os.path.join(sub, f"IMG_{i:04d}.jpg"), "wb") as f:
                # Distinct content; some files large enough for a copy to be caught midway.
                f.write(JPEG_HEAD + f"{tag}-{i}".encode() + os.urandom(64) * (1 + (i % 7) * 512))
        return tree_checksums(root)

    def kill_partway(self, src, archive, after_lines):
        proc = subprocess.Popen([ZARN, "-source", src, "-destination", archive + "/%YR/%mmmR", "-move"],
                                cwd=self.tmp, env=self.run_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for _ in range(after_lines):
            if not proc.stdout.readline():
                break
        proc.send_signal(signal.SIGKILL)
        proc.communicate()
        self.assertEqual(proc.returncode, -signal.SIGKILL)

    def rerun(self, src, archive):
        proc = subprocess.run([ZARN, "-source", src, "-destination", archive + "/%YR/%mmmR", "-move"],
                              cwd=self.tmp, env=self.run_env, capture_output=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return proc

    def assert_none_lost(self, before, src, archive, allow_both=False):
        left = tree_checksums(src)
        archived = tree_checksums(archive)
        for rel, digest in left.items():
            self.assertEqual(before.get(rel), digest, f"source {rel} altered")
        everywhere = list(left.values()) + list(archived.values())
        for rel, digest in before.items():
            count = everywhere.count(digest)
            self.assertGreaterEqual(count, 1, f"{rel} lost")
            if not allow_both:
                self.assertEqual(count, 1, f"{rel} exists twice")

    def test_killed_move_loses_nothing(self):
        src = self.path("src")
        before = self.make_tree(src, 500, "a")
        self.kill_partway("src", "arch", after_lines=150)
        self.rerun("src", "arch")
        self.assert_none_lost(before, src, self.path("arch"))
        self.assertEqual(tree_checksums(src), {}, "the second run moved the rest")

    def test_killed_cross_device_move_loses_nothing(self):
        shm = self.dir_on_other_file_system()
        before = self.make_tree(shm, 500, "b")
        self.kill_partway(shm, "arch", after_lines=150)
        self.rerun(shm, "arch")
        # A file copied but not yet removed when the kill came exists in both places;
        # one caught mid-copy left a partial file that the rerun numbered around.
        self.assert_none_lost(before, shm, self.path("arch"), allow_both=True)

    def test_two_move_runs_at_once_into_one_archive(self):
        # Same names, same capture date, different contents: every name clashes.
        before_a = self.make_tree(self.path("a"), 200, "a")
        before_b = self.make_tree(self.path("b"), 200, "b")
        procs = [subprocess.Popen([ZARN, "-source", tree, "-destination", "arch/%YR/%mmmR", "-move"],
                                  cwd=self.tmp, env=self.run_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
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
