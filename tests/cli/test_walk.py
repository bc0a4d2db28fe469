"""The source walk as the command line shows it: which trees give nothing to
do, and how a walk failure ends the run."""

import os
import socket
import unittest

from zarntest import ZarnTestCase


class WalkTest(ZarnTestCase):
    def zarn(self, source, **kwargs):
        return self.run_zarn("-source", source, "-destination", self.path("dst", "%YR"), **kwargs)

    def dir_symlink(self, target, link):
        os.symlink(target, link)
        # Removed before the temp dir's own cleanup, which cannot chmod a link.
        self.addCleanup(os.unlink, link)

    def assertQuietSuccess(self, result):
        self.assertEqual((result.status, result.stdout, result.stderr), (0, "", ""), result)
        self.assertFalse(os.path.exists(self.path("dst")))

    def test_tree_without_candidates(self):
        self.write("src/.photo.jpg", b"\xff\xd8\xff")
        self.write("src/a/.b.JPG", b"\xff\xd8\xff")
        os.makedirs(self.path("src", "empty"))
        os.symlink(self.path("elsewhere", "x.jpg"), self.path("src", "link.jpg"))
        self.write("elsewhere/x.jpg", b"\xff\xd8\xff")
        self.dir_symlink(self.path("elsewhere"), self.path("src", "dirlink"))
        os.mkfifo(self.path("src", "pipe.jpg"))
        sock = socket.socket(socket.AF_UNIX)
        self.addCleanup(sock.close)
        sock.bind(self.path("src", "sock.jpg"))
        self.assertQuietSuccess(self.zarn(self.path("src")))

    def test_source_that_is_no_directory(self):
        self.write("elsewhere/x.jpg", b"\xff\xd8\xff")
        self.dir_symlink(self.path("elsewhere"), self.path("dirlink"))
        os.symlink(self.path("elsewhere", "x.jpg"), self.path("filelink.jpg"))
        os.mkfifo(self.path("pipe"))
        self.write(".hidden.jpg", b"\xff\xd8\xff")
        for source in ("dirlink", "filelink.jpg", "pipe", ".hidden.jpg", "./.hidden.jpg"):
            with self.subTest(source=source):
                self.assertQuietSuccess(self.zarn(source, cwd=self.tmp))

    def test_missing_source_is_reported_as_given(self):
        for source in ("missing", "./missing/", self.path("missing")):
            with self.subTest(source=source):
                result = self.zarn(source, cwd=self.tmp)
                self.assertEqual(result.status, 1, result)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, f"lstat {source}: no such file or directory\n")

    def run_unprivileged(self, source):
        os.chmod(self.tmp, 0o755)  # reachable once root's privileges are gone
        return self.run_zarn_unprivileged("-source", source, "-destination", self.path("dst", "%YR"))

    def test_unreadable_directory_ends_the_run(self):
        src = self.path("src")
        self.write("src/.a.jpg", b"x")
        self.write("src/locked/x.jpg", b"\xff\xd8\xff")
        self.write("src/z/.c.jpg", b"x")
        cases = [(os.path.join(src, "locked"), os.path.join(src, "locked")), (src, src)]
        for locked, reported in cases:
            with self.subTest(locked=locked):
                os.chmod(locked, 0)
                try:
                    result = self.run_unprivileged(src)
                finally:
                    os.chmod(locked, 0o755)
                self.assertEqual((result.status, result.stdout, result.stderr),
                                 (1, "", f"open {reported}: permission denied\n"), result)


if __name__ == "__main__":
    unittest.main()
