"""ZARN_JOURNAL: a record of every file a run handles, on disk before its
line; a rerun that opens no media file and starts no exiftool for what is
archived unchanged; the same photo found under any name anywhere in the
archive; and zarn-undo taking a journalled run back. Real files, the real
exiftool."""

import json
import os
import shutil
import signal
import subprocess
import time
import unittest

from test_companions import TYPES, exiftool, jpeg, make_families
from test_exfat import TracedRuns
from zarntest import MEDIA_DIR, ZARN, ZARN_UNDO, ZarnTestCase, have_exiftool, sha256, tree_checksums

PHOTOS = {"a/x.jpg": "dsc_09827.jpg", "a/y.jpg": "has-lens-info.jpg", "b/z.jpg": "subsec plus offset.jpg"}
DEST = "arch/%YR/%mmmR"


def strace_works():
    return shutil.which("strace") is not None and subprocess.run(
        ["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True).returncode == 0


def records(path):
    """The journal's records, a torn or foreign line passed over."""
    found = []
    with open(path, "rb") as f:
        for line in f:
            try:
                found.append(json.loads(line))
            except ValueError:
                pass
    return found


@unittest.skipUnless(have_exiftool(), "exiftool is not installed")
class JournalTest(TracedRuns, ZarnTestCase):

    def setUp(self):
        super().setUp()
        for rel, media in PHOTOS.items():
            os.makedirs(os.path.dirname(self.path("src", rel)), exist_ok=True)
            shutil.copyfile(os.path.join(MEDIA_DIR, media), self.path("src", rel))
        self.journal = self.path("journal.jsonl")

    def run_journalled(self, *args, **env):
        return self.run_zarn("-source", "src", "-destination", DEST, *args,
                             env=self.env(ZARN_JOURNAL=self.journal, **env))

    def traced_rerun(self, **extra):
        """A rerun under strace: its output, and the files it opened and the programs it started."""
        trace = self.path("trace")
        env = self.env(ZARN_JOURNAL=self.journal, **extra)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        proc = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=open,openat,execve,fdatasync,fsync",
                               ZARN, "-source", "src", "-destination", DEST],
                              cwd=self.tmp, env=env, capture_output=True, timeout=120)
        with open(trace) as f:
            calls = f.read()
        return proc, calls

    def test_every_line_has_its_record_and_a_rerun_reads_nothing_archived(self):
        if not strace_works():
            self.skipTest("strace is missing or cannot trace here")
        first = self.run_journalled()
        self.assertEqual((first.status, first.stderr), (0, ""))
        copied = [line.split(" -> ") for line in first.stdout.splitlines()]
        self.assertEqual(len(copied), len(PHOTOS))
        files = [r for r in records(self.journal) if r["record"] == "file"]
        for src, dst in copied:
            self.assertIn((src.removeprefix("copy "), dst, "copy"),
                          [(r["src"]["path"], r["dst"]["path"], r["action"]) for r in files])
        kinds = [r["record"] for r in records(self.journal)]
        self.assertEqual((kinds[0], kinds[-1]), ("run", "end"))

        proc, calls = self.traced_rerun()
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(proc.stdout.decode(), "".join(
            f"skipping {src.removeprefix('copy ')}, file {dst} already exists\n" for src, dst in copied))
        for rel in PHOTOS:
            self.assertNotIn(f'"src/{rel}"', calls, f"{rel} was opened")
        self.assertNotIn("exiftool", calls, "exiftool was started")
        # The files found already there share one flush of their records:
        # the run's start, theirs, the run's end.
        self.assertEqual(calls.count("fdatasync("), 3)

    def test_a_rerun_skips_archived_families_unread_with_the_lines_of_one_that_reads_them(self):
        if not strace_works():
            self.skipTest("strace is missing or cannot trace here")
        shutil.rmtree(self.path("src"))
        make_families(self.path("src"))
        families = {"ZARN_COMPANIONS": "1", "ZARN_TYPES": TYPES}
        first = self.run_journalled(**families)
        self.assertEqual((first.status, first.stderr), (0, ""))
        unread = self.run_zarn("-source", "src", "-destination", DEST, env=self.env(**families))
        self.assertEqual((unread.status, unread.stderr), (0, ""))

        proc, calls = self.traced_rerun(**families)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(proc.stdout.decode(), unread.stdout)
        archived = [line.split(", file ")[0].removeprefix("skipping ")
                    for line in unread.stdout.splitlines() if line.endswith(" already exists")]
        self.assertEqual(len(archived), len(os.listdir(self.path("src"))) - 1)  # all but the orphan sidecar
        # Neither opened by zarn nor handed to an exiftool (the orphan sidecar,
        # never filed, is read again).
        opened = [src for src in archived if f'"{src}"' in calls]
        self.assertEqual(opened, [], "archived members were opened")

        # One member changed since: its family is read again, and the
        # rerun's lines are still those of a run that reads them.
        os.utime(self.path("src/RAW_1.JPG"), (1_600_000_000, 1_600_000_000))
        again = self.run_journalled(**families)
        self.assertEqual((again.status, again.stderr), (0, ""))
        self.assertEqual(again.stdout, unread.stdout)

    def test_a_family_move_stopped_partway_is_completed_at_the_index_it_was_given(self):
        if not strace_works():
            self.skipTest("strace is missing or cannot trace here")
        shutil.rmtree(self.path("src"))
        os.makedirs(self.path("src"))
        jpeg(self.path("src/IMG_1.jpg"), "2021:05:06 07:08:09")
        exiftool("-o", self.path("src/IMG_1.xmp"), self.path("src/IMG_1.jpg"))
        # Another photo's sidecar holds the companion's name: the family goes to _001.
        self.write("arch/2021/05/IMG_1.xmp", "another photo's sidecar\n")
        env = self.env(ZARN_JOURNAL=self.journal, ZARN_COMPANIONS="1")
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        # The companion moves first, the primary last: the run is killed as
        # it enters the primary's rename (strace delivers SIGKILL on the
        # rename of that path), after the companion has landed.
        strace = subprocess.run(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-P", "src/IMG_1.jpg",
             "-e", "trace=rename,renameat,renameat2", "-e", "inject=rename,renameat,renameat2:signal=SIGKILL",
             ZARN, "-source", "src", "-destination", DEST, "-move"],
            cwd=self.tmp, env=env, capture_output=True, timeout=120)
        self.assertEqual(strace.stdout, b"", "a line was printed before the kill")
        self.assertEqual(sorted(os.listdir(self.path("src"))), ["IMG_1.jpg"])
        self.assertEqual(sorted(os.listdir(self.path("arch/2021/05"))), ["IMG_1.xmp", "IMG_1_001.xmp"])

        # Alone now, the primary's own name is free; the journal's plan puts
        # it beside its sidecar.
        rerun = self.run_journalled("-move", ZARN_COMPANIONS="1")
        self.assertEqual((rerun.status, rerun.stderr), (0, ""))
        self.assertEqual(rerun.stdout, "move src/IMG_1.jpg -> arch/2021/05/IMG_1_001.jpg\n")
        self.assertEqual(sorted(os.listdir(self.path("arch/2021/05"))),
                         ["IMG_1.xmp", "IMG_1_001.jpg", "IMG_1_001.xmp"])

    def test_a_family_is_already_there_wherever_its_members_lie_and_copied_whole_when_one_is_not(self):
        families = {"ZARN_COMPANIONS": "1"}
        os.makedirs(self.path("phone"))
        jpeg(self.path("phone/IMG_1.jpg"), "2021:05:06 07:08:09")
        exiftool("-o", self.path("phone/IMG_1.xmp"), self.path("phone/IMG_1.jpg"))
        first = self.run_zarn("-source", "phone", "-destination", DEST,
                              env=self.env(ZARN_JOURNAL=self.journal, **families))
        self.assertEqual((first.status, first.stderr), (0, ""))
        # The same photo and sidecar again under another name; then once more
        # with a sidecar edited since.
        for folder, name in (("export", "DSC_0001"), ("edited", "P1")):
            os.makedirs(self.path(folder))
            for ext in ("jpg", "xmp"):
                shutil.copyfile(self.path(f"phone/IMG_1.{ext}"), self.path(f"{folder}/{name}.{ext}"))
        with open(self.path("edited/P1.xmp"), "a") as f:
            f.write("<!-- rated -->\n")
        again = self.run_zarn("-source", "export", "-destination", DEST,
                              env=self.env(ZARN_JOURNAL=self.journal, **families))
        self.assertEqual((again.status, again.stderr), (0, ""))
        self.assertEqual(again.stdout,
                         "skipping export/DSC_0001.jpg, file arch/2021/05/IMG_1.jpg already exists\n"
                         "skipping export/DSC_0001.xmp, file arch/2021/05/IMG_1.xmp already exists\n")
        edited = self.run_zarn("-source", "edited", "-destination", DEST,
                               env=self.env(ZARN_JOURNAL=self.journal, **families))
        self.assertEqual((edited.status, edited.stderr), (0, ""))
        self.assertEqual(edited.stdout, "copy edited/P1.jpg -> arch/2021/05/P1.jpg\n"
                                        "copy edited/P1.xmp -> arch/2021/05/P1.xmp\n")

    def test_what_changed_since_is_handled_as_without_a_journal(self):
        first = self.run_journalled()
        self.assertEqual((first.status, first.stderr), (0, ""))
        x = self.path("arch/2004/05/x.jpg")
        y = self.path("arch/2014/09/y.jpg")
        # The source of z changed (a new time), x's copy was edited in the
        # archive, y's copy was replaced by another file of the same size.
        os.utime(self.path("src/b/z.jpg"), (1_600_000_000, 1_600_000_000))
        with open(x, "r+b") as f:
            f.seek(100)
            f.write(b"edited")
        with open(y, "rb") as f:
            data = f.read()
        os.unlink(y)
        with open(y, "wb") as f:
            f.write(data[:-1] + bytes([data[-1] ^ 1]))
        second = self.run_journalled()
        self.assertEqual((second.status, second.stderr), (0, ""))
        # What a run without the journal does over the same trees.
        self.assertEqual(second.stdout, "".join([
            "copy src/a/x.jpg -> arch/2004/05/x_001.jpg\n",
            "copy src/a/y.jpg -> arch/2014/09/y_001.jpg\n",
            "skipping src/b/z.jpg, file arch/2023/05/z.jpg already exists\n",
        ]))

    def test_the_same_photo_under_another_name_and_folder_is_already_there(self):
        first = self.run_journalled()
        self.assertEqual((first.status, first.stderr), (0, ""))
        os.makedirs(self.path("src/export"))
        shutil.copyfile(self.path("src/a/x.jpg"), self.path("src/export/IMG_0001.JPG"))
        again = self.run_zarn("-source", "src/export", "-destination", "other/%YR",
                              env=self.env(ZARN_JOURNAL=self.journal))
        self.assertEqual((again.status, again.stderr), (0, ""))
        self.assertEqual(again.stdout, "skipping src/export/IMG_0001.JPG, file arch/2004/05/x.jpg already exists\n")
        self.assertFalse(os.path.exists(self.path("other")))
        # Without the journal the copy goes to the other folder.
        plain = self.run_zarn("-source", "src/export", "-destination", "other/%YR")
        self.assertEqual(plain.stdout, "copy src/export/IMG_0001.JPG -> other/2004/IMG_0001.JPG\n")

    def test_the_same_photo_twice_in_one_run_is_archived_once(self):
        shutil.copyfile(self.path("src/a/x.jpg"), self.path("src/b/x again.jpg"))
        r = self.run_journalled()
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertIn("skipping src/b/x again.jpg, file arch/2004/05/x.jpg already exists\n", r.stdout)
        self.assertEqual(sorted(os.listdir(self.path("arch/2004/05"))), ["x.jpg"])

    def test_a_hash_read_to_look_for_duplicates_goes_into_the_files_record(self):
        # Another photo of x's size: it is hashed to be told from x's copy,
        # and its record keeps the hash, so that no later file of that size
        # reads its copy again.
        with open(self.path("src/a/x.jpg"), "rb") as f:
            data = bytearray(f.read())
        data[-3] ^= 0xFF  # inside the image data: the tags, and so the date, stay
        with open(self.path("src/b/w.jpg"), "wb") as f:
            f.write(data)
        r = self.run_journalled()
        self.assertEqual((r.status, r.stderr), (0, ""))
        copies = {rec["src"]["path"]: rec for rec in records(self.journal)
                  if rec["record"] == "file" and rec["action"] == "copy"}
        self.assertEqual(copies["src/b/w.jpg"].get("sha256"), sha256(self.path("src/b/w.jpg")))

    def test_a_journalled_copy_is_undone_with_the_directories_it_made(self):
        if not ZARN_UNDO or not os.path.exists(ZARN_UNDO):
            self.skipTest("ZARN_UNDO_BIN does not name the built zarn-undo")
        os.makedirs(self.path("arch/2004"))  # there before the run: it stays
        copied = self.run_journalled()
        self.assertEqual((copied.status, copied.stderr), (0, ""))
        dirs = [r["path"] for r in records(self.journal) if r["record"] == "dir"]
        self.assertEqual(sorted(dirs), ["arch/2004/05", "arch/2014", "arch/2014/09", "arch/2023", "arch/2023/05"])
        run = next(r["run"] for r in records(self.journal) if r["record"] == "run")
        undo = self.run_zarn("-journal", self.journal, "-run", run, binary=ZARN_UNDO)
        self.assertEqual((undo.status, undo.stderr), (0, ""))
        self.assertEqual(os.listdir(self.path("arch")), ["2004"])
        self.assertEqual(os.listdir(self.path("arch/2004")), [])

    def test_a_torn_last_line_is_passed_over_and_the_next_record_starts_a_line(self):
        first = self.run_journalled()
        self.assertEqual((first.status, first.stderr), (0, ""))
        with open(self.journal, "ab") as f:
            f.write(b'{"record":"file","run":"torn","act')
        shutil.rmtree(self.path("arch"))
        again = self.run_journalled()
        self.assertEqual((again.status, again.stderr), (0, ""))
        self.assertEqual(again.stdout.count("copy "), len(PHOTOS))
        with open(self.journal, "rb") as f:
            lines = f.read().split(b"\n")
        self.assertIn(b'{"record":"file","run":"torn","act', lines, "the torn line does not end where it was cut")
        self.assertEqual(len([r for r in records(self.journal) if r["record"] == "run"]), 2)

    def test_a_journal_that_cannot_be_opened_ends_zarn_before_the_walk(self):
        os.makedirs(self.path("dir"))
        r = self.run_zarn("-source", "src", "-destination", DEST, env=self.env(ZARN_JOURNAL=self.path("dir")))
        self.assertEqual(r.status, 1)
        self.assertRegex(r.stderr, rf"^(open|read) {self.path('dir')}: is a directory\n$")
        self.assertFalse(os.path.exists(self.path("arch")))

    def test_a_move_across_file_systems_whose_record_fails_loses_no_file(self):
        # The journal's flushes fail from the one after the run record's on:
        # the first file's record is not on disk. A move across file systems
        # has removed that file's source by then, so its copy must stay.
        if not strace_works():
            self.skipTest("strace is missing or cannot trace here")
        other = self.dir_on_other_file_system()
        shutil.copytree(self.path("src"), os.path.join(other, "src"))
        before = tree_checksums(os.path.join(other, "src"))
        env = self.env(ZARN_JOURNAL=self.journal)
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        proc = subprocess.run(
            ["strace", "-f", "-qq", "-o", "/dev/null", "-P", self.journal,
             "-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO:when=2+",
             ZARN, "-source", os.path.join(other, "src"), "-destination", DEST, "-move"],
            cwd=self.tmp, env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 1, proc.stderr)
        self.assertRegex(proc.stderr, rf"^sync {self.journal}: input/output error\n$")
        self.assertEqual(proc.stdout, "", "a line was printed without its record")
        left = tree_checksums(os.path.join(other, "src"))
        archived = tree_checksums(self.path("arch"))
        self.assertEqual(sorted(list(left.values()) + list(archived.values())), sorted(before.values()),
                         "every photo is either still in the source or in the archive, once")

    def test_a_journalled_move_is_undone_to_the_byte(self):
        if not ZARN_UNDO or not os.path.exists(ZARN_UNDO):
            self.skipTest("ZARN_UNDO_BIN does not name the built zarn-undo")
        before = tree_checksums(self.path("src"))
        moved = self.run_journalled("-move")
        self.assertEqual((moved.status, moved.stderr), (0, ""))
        self.assertEqual(tree_checksums(self.path("src")), {})
        run = next(r["run"] for r in records(self.journal) if r["record"] == "run")
        undo = self.run_zarn("-journal", self.journal, "-run", run, binary=ZARN_UNDO)
        self.assertEqual((undo.status, undo.stderr), (0, ""))
        self.assertEqual(tree_checksums(self.path("src")), before)
        self.assertEqual(tree_checksums(self.path("arch")), {})
        for rel in PHOTOS:
            self.assertEqual(sha256(self.path("src", rel)), before[rel])


if __name__ == "__main__":
    unittest.main()
