"""End to end: the real binary and the real exiftool over the sample media."""

import json
import os
import shutil
import unittest

from zarntest import MEDIA_DIR, MODE_VARIABLES, ZarnTestCase, have_exiftool, sha256, tree_checksums

with open(os.path.join(MEDIA_DIR, "manifest.json"), encoding="utf-8") as f:
    MANIFEST = json.load(f)

# Walk order is byte order of the names.
ENTRIES = sorted(MANIFEST, key=lambda e: e["file"].encode())


def iso_to_ns(text):
    """'2010-02-11T04:07:11.246913578Z' -> nanoseconds since the epoch (UTC)."""
    import calendar
    date, _, rest = text.rstrip("Z").partition("T")
    clock, _, frac = rest.partition(".")
    y, mo, d = (int(x) for x in date.split("-"))
    h, mi, s = (int(x) for x in clock.split(":"))
    seconds = calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0))
    return seconds * 10**9 + int((frac + "000000000")[:9])


def capture(entry):
    c = entry["capture"]
    return c["if_local_zone_is_UTC"] if c["source"] == "mtime" else c


# A table over every run mode: with ZARN_TYPES=all the MOV and the PNG join the
# media, by the same rules; with reads ahead or long-running exiftool processes
# every output is the same.
@unittest.skipUnless(have_exiftool(), "exiftool is not installed")
class TransferTest(ZarnTestCase):
    mode_variables = MODE_VARIABLES

    def filed(self, entry):
        """Whether a run files the entry: a JPEG or MP4 by its first bytes, or,
        with ZARN_TYPES=all, any image or video exiftool recognises."""
        if entry["sniff_expected"] != "not supported":
            return True
        return self.mode_env().get("ZARN_TYPES") == "all" and entry["mime_type"].split("/")[0] in ("image", "video")

    def setUp(self):
        super().setUp()
        self.media = [e for e in ENTRIES if self.filed(e)]
        self.unsupported = [e for e in ENTRIES if not self.filed(e)]
        self.src = self.copy_media([e["file"] for e in ENTRIES])
        for e in ENTRIES:
            stamp = e["capture"].get("mtime_set_by_generator")
            if stamp:
                ns = iso_to_ns(stamp)
                os.utime(os.path.join(self.src, e["file"]), ns=(ns, ns))
        self.before = tree_checksums(self.src)

    def placement_env(self):
        """The environment of a run that tests placement rather than metadata:
        the real exiftool's answers for the sample files, read once."""
        return self.replaying_env([os.path.join(self.src, e["file"]) for e in ENTRIES])

    def dest_dir(self, entry, root="arch"):
        c = capture(entry)
        return f"{root}/{c['year']:04d}/{c['month']:02d}"

    def expected_output(self, media_line):
        """The run's standard output: media_line(index, src, dst) for the i-th media
        file, the "not supported" line for every other file, in walk order."""
        lines = []
        media_index = 0
        for e in ENTRIES:
            name = e["file"]
            if not self.filed(e):
                lines.append(f"src/{name} not supported: {e['content_type']}\n")
            else:
                lines.append(media_line(media_index, f"src/{name}", f"{self.dest_dir(e)}/{name}"))
                media_index += 1
        return "".join(lines)

    def expected_lines(self, verb="copy", prefix=""):
        return self.expected_output(lambda i, src, dst: f"{prefix}{verb} {src} -> {dst}\n")

    def assert_archive_holds_media(self):
        archive = tree_checksums(self.path("arch"))
        expected = {f"{self.dest_dir(e, '')[1:]}/{e['file']}": e["sha256"] for e in self.media}
        self.assertEqual(archive, expected)

    def test_copy_files_every_media_file_by_capture_date(self):
        r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, self.expected_lines())
        self.assert_archive_holds_media()
        self.assertEqual(tree_checksums(self.src), self.before, "copy leaves the sources alone")

    def test_move_files_media_and_leaves_the_rest(self):
        r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR", "-move")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, self.expected_lines(verb="move"))
        self.assert_archive_holds_media()
        self.assertEqual(sorted(os.listdir(self.src)), sorted(e["file"] for e in self.unsupported))

    def test_dry_run_places_nothing_but_creates_directories(self):
        # Dry run wins over interactive: no question, no answer read.
        for extra, verb in (([], "copy"), (["-move"], "move"), (["-interactive"], "copy"),
                            (["-move", "-interactive"], "move")):
            with self.subTest(options=extra):
                shutil.rmtree(self.path("arch"), ignore_errors=True)
                args = ["-source", "src", "-destination", "arch/%YR/%mmmR", "-dry-run"] + extra
                r = self.run_zarn(*args, stdin=b"y\n" * len(self.media), env=self.placement_env())
                self.assertEqual((r.status, r.stderr), (0, ""))
                self.assertEqual(r.stdout, self.expected_lines(verb=verb, prefix="[dryrun] "))
                self.assertEqual(tree_checksums(self.path("arch")), {})
                for e in self.media:
                    self.assertTrue(os.path.isdir(self.path(self.dest_dir(e))))
                self.assertEqual(tree_checksums(self.src), self.before)

    def test_interactive_answers_decide_each_file(self):
        # Answers alternate yes / no; all come from one pipe, so none is lost.
        answers = "".join("y\n" if i % 2 == 0 else "n\n" for i in range(len(self.media)))
        r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR", "-interactive",
                          stdin=answers.encode(), env=self.placement_env())
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, self.expected_output(
            lambda i, src, dst: f"do you want to copy {src} -> {dst}? [y/n]: "
                                + (f"copy {src} -> {dst}\n" if i % 2 == 0 else f"skipped {src}\n")))
        placed = tree_checksums(self.path("arch"))
        self.assertEqual(len(placed), (len(self.media) + 1) // 2)

    def test_interactive_end_of_input_declines_the_rest(self):
        r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR", "-interactive", "-move",
                          stdin=b"yes\n", env=self.placement_env())
        self.assertEqual(r.status, 0)
        self.assertEqual(r.stdout.count("skipped "), len(self.media) - 1)
        self.assertEqual(len(tree_checksums(self.path("arch"))), 1)
        self.assertEqual(len(os.listdir(self.src)), len(ENTRIES) - 1)

    def test_second_run_skips_what_is_already_archived(self):
        env = self.placement_env()
        first = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR", env=env)
        self.assertEqual(first.status, 0)
        for extra in ([], ["-move"]):
            with self.subTest(extra=extra):
                r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR", *extra, env=env)
                self.assertEqual((r.status, r.stderr), (0, ""))
                self.assertEqual(r.stdout, self.expected_output(
                    lambda i, src, dst: f"skipping {src}, file {dst} already exists\n"))
                self.assertEqual(tree_checksums(self.src), self.before, "skipped sources stay, even with -move")
                self.assert_archive_holds_media()

    def test_different_file_under_a_taken_name_gets_a_number(self):
        entry = next(e for e in self.media if e["file"] == "zero-date.jpg")
        taken = self.write(f"{self.dest_dir(entry)}/zero-date.jpg", b"another photo")
        r = self.run_zarn("-source", "src/zero-date.jpg", "-destination", "arch/%YR/%mmmR")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, f"copy src/zero-date.jpg -> {self.dest_dir(entry)}/zero-date_001.jpg\n")
        with open(taken, "rb") as f:
            self.assertEqual(f.read(), b"another photo", "the other file is untouched")
        self.assertEqual(sha256(self.path(self.dest_dir(entry), "zero-date_001.jpg")), entry["sha256"])

    def test_all_numbered_names_taken_skips_the_file(self):
        entry = next(e for e in self.media if e["file"] == "zero-date.jpg")
        self.write(f"{self.dest_dir(entry)}/zero-date.jpg", b"other")
        for i in range(1, 101):
            self.write(f"{self.dest_dir(entry)}/zero-date_{i:03d}.jpg", f"other {i}".encode())
        r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR", "-move",
                          env=self.placement_env())
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertIn("skipping src/zero-date.jpg, over file index limit\n", r.stdout)
        self.assertIn(f"move src/É.JPG -> arch/2021/07/É.JPG\n", r.stdout, "the run goes on")
        self.assertEqual(sha256(self.path("src/zero-date.jpg")), entry["sha256"], "the source stays")
        self.assertFalse(os.path.exists(self.path(self.dest_dir(entry), "zero-date_101.jpg")))

    def test_files_of_one_name_get_the_names_of_a_serial_run(self):
        # One capture date, and each name one that a file before it takes,
        # which with ZARN_JOBS may still be in flight: b is a's twin, c and d
        # differ, and e's own name is the number c gets.
        with open(os.path.join(MEDIA_DIR, "zero-date.jpg"), "rb") as f:
            jpeg = f.read()  # captured 2018-01-02
        files = {"a/IMG.jpg": b"a", "b/IMG.jpg": b"a", "c/IMG.jpg": b"c", "d/IMG.jpg": b"d", "e/IMG_001.jpg": b"e"}
        for move in (False, True):
            with self.subTest(move=move):
                shutil.rmtree(self.path("arch"), ignore_errors=True)
                for rel, extra in files.items():
                    self.write(f"same/{rel}", jpeg + extra)
                before = tree_checksums(self.path("same"))
                r = self.run_zarn("-source", "same", "-destination", "arch/%YR/%mmmR", *(["-move"] if move else []))
                self.assertEqual((r.status, r.stderr), (0, ""))
                verb, dst = ("move" if move else "copy"), "arch/2018/01"
                self.assertEqual(r.stdout, f"{verb} same/a/IMG.jpg -> {dst}/IMG.jpg\n"
                                           f"skipping same/b/IMG.jpg, file {dst}/IMG.jpg already exists\n"
                                           f"{verb} same/c/IMG.jpg -> {dst}/IMG_001.jpg\n"
                                           f"{verb} same/d/IMG.jpg -> {dst}/IMG_002.jpg\n"
                                           f"{verb} same/e/IMG_001.jpg -> {dst}/IMG_001_001.jpg\n")
                self.assertEqual(tree_checksums(self.path("arch")), {
                    "2018/01/IMG.jpg": before["a/IMG.jpg"], "2018/01/IMG_001.jpg": before["c/IMG.jpg"],
                    "2018/01/IMG_002.jpg": before["d/IMG.jpg"], "2018/01/IMG_001_001.jpg": before["e/IMG_001.jpg"]})
                self.assertEqual(tree_checksums(self.path("same")),
                                 {"b/IMG.jpg": before["b/IMG.jpg"]} if move else before)

    def test_templates_naming_directories_and_files(self):
        entry = next(e for e in self.media if e["file"] == "subsec plus offset.jpg")
        src = "src/subsec plus offset.jpg"
        cases = [
            ("out/%YR/%mmmR/%dR", "out/2023/05/14/subsec plus offset.jpg"),
            ("out/%YR/%FlP", "out/2023/subsec plus offset.jpg"),
            ("out/%YR/%mmmR/%FP", "out/2023/05/subsec plus offset.jpg"),
            ("out/%YR-%mmmR", "out/2023-05"),
            ("out/%YR/%HR%MmR%SsR_%MSR.%ElP", "out/2023/102233_450.jpg"),
            ("out//./%YR/../flat", "out/flat/subsec plus offset.jpg"),
        ]
        for template, dest in cases:
            with self.subTest(template=template):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                r = self.run_zarn("-source", src, "-destination", template)
                self.assertEqual((r.status, r.stderr), (0, ""))
                self.assertEqual(r.stdout, f"copy {src} -> {dest}\n")
                self.assertEqual(sha256(self.path(dest)), entry["sha256"])

    def test_failed_copy_is_reported_and_the_run_goes_on(self):
        # A dangling link at the target counts as free, but the copy never writes through it.
        entry = next(e for e in self.media if e["file"] == "IMG_0042")
        os.makedirs(self.path(self.dest_dir(entry)))
        os.symlink("/nonexistent/target", self.path(self.dest_dir(entry), "IMG_0042"))
        r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR", env=self.placement_env())
        self.assertEqual(r.status, 0)
        dst = f"{self.dest_dir(entry)}/IMG_0042"
        self.assertEqual(r.stderr, f"failed to transfer src/IMG_0042 -> {dst}: link {dst}: file exists\n")
        self.assertEqual(r.stdout, self.expected_lines().replace(f"copy src/IMG_0042 -> {dst}\n", ""))
        self.assertTrue(os.path.islink(self.path(dst)))

    def test_unknown_token_ends_the_run_before_any_file_is_placed(self):
        r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%Month/%yr",
                          env=self.placement_env())
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stderr, "unknown token %{Month}\n")
        self.assertEqual(r.stdout, "")  # the first entry is already a media file
        self.assertFalse(os.path.exists(self.path("arch")))

    def test_unreadable_file_ends_the_run(self):
        # Root reads everything, so the run goes without root's privileges.
        os.chmod(os.path.join(self.src, "clip.mov"), 0)
        self.open_up_for_nobody()
        r = self.run_zarn_unprivileged("-source", "src", "-destination", "arch/%YR/%mmmR")
        self.assertEqual(r.status, 1)
        self.assertEqual(r.stderr, "open src/clip.mov: permission denied\n")
        lines = r.stdout.splitlines()
        self.assertEqual(lines[-1], f"copy src/IMG_0042 -> {self.dest_dir(self.media[3])}/IMG_0042",
                         "files before it were handled, none after it")


if __name__ == "__main__":
    unittest.main()
