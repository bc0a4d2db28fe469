"""ZARN_VERIFY=1 reads every copy back before it is named and changes nothing
else a run shows or files; and the first write into a directory removes the
hidden temporary files of runs that no longer run, never those of a live one.
(A copy that reads back different is played by the unit tests, through the
file-system seam.)"""

import fcntl
import os
import shutil
import tempfile
import unittest

from zarntest import DATED_2020, ZarnTestCase, tree_checksums

JPEG_HEAD = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"


def make_sources(case, count=6, where="src"):
    """count JPEGs of growing sizes under where, the largest over 1 MiB."""
    for i in range(count):
        case.write(f"{where}/d{i % 2}/IMG_{i:02d}.jpg", JPEG_HEAD + os.urandom(1100 << (2 * i)))
    return case.path(where)


def outcome(result, *roots):
    return (result.status, result.stdout, result.stderr) + tuple(tree_checksums(root) for root in roots)


class VerifiedRunTest(ZarnTestCase):
    def verified_and_plain(self, src_root, archive_root, move):
        """The outcome of the same run without and with ZARN_VERIFY=1, each on
        fresh copies of the sources, with paths made alike for comparison."""
        pristine = make_sources(self)
        outcomes = []
        for verify in ("0", "1"):
            src = os.path.join(src_root, "src")
            archive = os.path.join(archive_root, "arch")
            shutil.copytree(pristine, src)
            args = ["-source", src, "-destination", archive + "/%YR/%FP"] + (["-move"] if move else [])
            result = self.run_zarn(*args, env=self.standin_env(answer=DATED_2020, ZARN_VERIFY=verify))
            outcomes.append(outcome(result, src, archive))
            shutil.rmtree(src)
            shutil.rmtree(archive)
        return outcomes

    def test_a_good_copy_passes_on_every_file_system(self):
        shm = self.dir_on_other_file_system()
        local = self.path("local")
        os.makedirs(local)
        cases = (
            ("copy onto ext4", local, local, False),
            ("copy onto tmpfs", local, shm, False),
            ("move across file systems", local, shm, True),
            ("move within one file system: a rename, nothing read back", shm, shm, True),
        )
        for name, src_root, archive_root, move in cases:
            with self.subTest(name):
                plain, verified = self.verified_and_plain(src_root, archive_root, move)
                self.assertEqual(verified, plain)
                self.assertEqual(plain[:1] + plain[2:3], (0, ""))
                self.assertEqual(len(plain[4]), 6)

    def test_a_bad_value_ends_the_run_before_anything_is_walked(self):
        self.write("src/a.jpg", JPEG_HEAD)
        for value in ("x", "2", "true", " 1"):
            with self.subTest(value=value):
                r = self.run_zarn("-source", "src", "-destination", "arch", env=self.env(ZARN_VERIFY=value))
                self.assertEqual((r.status, r.stdout), (2, ""))
                self.assertEqual(r.stderr, f'ZARN_VERIFY="{value}": want 0 or 1\n')
                self.assertFalse(os.path.exists(self.path("arch")))


class HeldTemporary:
    """A temporary file as a live run holds it: open, with an exclusive lock."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(self.fd, b"being written")
        fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def close(self):
        os.close(self.fd)


def check_sweep(case, archive, env):
    """Copies into an archive directory that holds what killed runs left, a
    live run's temporary file and a user's look-alike: only the first kind
    goes, the run shows exactly what it shows without them, and a directory
    the run writes nothing into keeps all of them."""
    fresh = tempfile.mkdtemp(dir=case.tmp)
    src = make_sources(case, count=4, where=os.path.join(fresh, "src"))
    reference = os.path.join(fresh, "reference")
    plain = case.run_zarn("-source", src, "-destination", reference + "/%YR/%FP", env=env)
    for year in ("2020", "2021"):
        os.makedirs(os.path.join(archive, year))
        for name in (".zarn-4194304-0.tmp", ".zarn-1-17.tmp"):
            with open(os.path.join(archive, year, name), "wb") as f:
                f.write(b"left by a killed run")
    with open(os.path.join(archive, "2020", ".zarn-notes.tmp"), "wb") as f:
        f.write(b"a user's")
    live = HeldTemporary(os.path.join(archive, "2020", ".zarn-77-3.tmp"))
    try:
        first = case.run_zarn("-source", src, "-destination", archive + "/%YR/%FP", env=env)
        case.assertEqual((first.status, first.stderr), (0, ""))
        case.assertEqual(first.stdout, plain.stdout.replace(reference, archive))
        case.assertEqual(sorted(os.listdir(os.path.join(archive, "2020"))),
                         [".zarn-77-3.tmp", ".zarn-notes.tmp"] + sorted(os.listdir(os.path.join(reference, "2020"))))
        case.assertEqual(sorted(os.listdir(os.path.join(archive, "2021"))),
                         [".zarn-1-17.tmp", ".zarn-4194304-0.tmp"], "a directory nothing was written into")
        with open(os.path.join(archive, "2020", ".zarn-77-3.tmp"), "rb") as f:
            case.assertEqual(f.read(), b"being written")
    finally:
        live.close()


class SweepTest(ZarnTestCase):
    def test_a_rerun_removes_only_what_no_live_run_holds(self):
        where = (("ext4", self.path("arch")), ("tmpfs", os.path.join(self.dir_on_other_file_system(), "arch")))
        for name, archive in where:
            with self.subTest(name):
                check_sweep(self, archive, self.standin_env(answer=DATED_2020))


if __name__ == "__main__":
    unittest.main()
