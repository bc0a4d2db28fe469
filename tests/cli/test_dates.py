"""Which day a file is filed under: a video's QuickTime dates read as UTC
(ZARN_QUICKTIME_UTC) and files without a capture date (ZARN_UNDATED), with the
real exiftool writing the dates into copies of the bundled media."""

import os
import shutil
import subprocess
import unittest

from zarntest import MEDIA_DIR, MODE_VARIABLES, ZarnTestCase, have_exiftool

# Day and hour folders, so a shift across midnight shows.
TEMPLATE = "%YR-%mmmR-%dR/%HR"


@unittest.skipUnless(have_exiftool(), "exiftool is not installed")
class QuickTimeUtcTest(ZarnTestCase):
    # The second question a video may be asked goes through every way of
    # reading; a journal has no say in a date, and each case files anew.
    mode_variables = ("ZARN_JOBS", "ZARN_STAY_OPEN")

    def video(self, name, *tags, source="clip.mp4"):
        """A copy of a bundled video under src/ with the given exiftool tag
        assignments written into it."""
        path = self.path("src", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copyfile(os.path.join(MEDIA_DIR, source), path)
        if tags:
            subprocess.run(["exiftool", "-q", "-q", "-overwrite_original", *tags, path], check=True,
                           env=self.env())
        return path

    def filed_under(self, name, tz, knob, **extra):
        """The folder zarn files src/NAME under with TZ and ZARN_QUICKTIME_UTC."""
        env = self.env(TZ=tz, **extra)
        if knob is not None:
            env["ZARN_QUICKTIME_UTC"] = knob
        shutil.rmtree(self.path("dst"), ignore_errors=True)
        result = self.run_zarn("-source", self.path("src", name), "-destination", self.path("dst", TEMPLATE),
                               env=env)
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.stderr, "")
        placed = []
        for root, _, files in os.walk(self.path("dst")):
            placed += [os.path.relpath(os.path.join(root, f), self.path("dst")) for f in files]
        self.assertEqual(len(placed), 1, placed)
        self.assertEqual(os.path.basename(placed[0]), name)
        return os.path.dirname(placed[0])

    def test_quicktime_dates_are_instants_only_with_the_knob(self):
        evening_ny = "-QuickTime:CreateDate=2024:05:15 01:30:00"  # 21:30 the day before in New York
        morning_tokyo = "-QuickTime:CreateDate=2024:05:14 20:30:00"  # 05:30 the next day in Tokyo
        zoned = "-Keys:CreationDate=2024:05:14 23:30:00+02:00"
        xmp_local = "-XMP-xmp:CreateDate=2024:05:14 23:45:00"
        cases = [
            # name, tags, TZ, knob, folder
            ("ny.mp4", [evening_ny], "America/New_York", None, "2024-05-15/01"),
            ("ny.mp4", [evening_ny], "America/New_York", "0", "2024-05-15/01"),
            ("ny.mp4", [evening_ny], "America/New_York", "1", "2024-05-14/21"),
            ("ny.mp4", [evening_ny], "UTC", "1", "2024-05-15/01"),
            ("tokyo.mp4", [morning_tokyo], "Asia/Tokyo", None, "2024-05-14/20"),
            ("tokyo.mp4", [morning_tokyo], "Asia/Tokyo", "1", "2024-05-15/05"),
            # A zoned CreationDate wins and keeps its own zone, whatever TZ says.
            ("zoned.mp4", [evening_ny, zoned], "Asia/Tokyo", "1", "2024-05-14/23"),
            ("zoned.mp4", [evening_ny, zoned], "Asia/Tokyo", None, "2024-05-15/01"),
            # CreateDate from an XMP packet is local time already.
            ("xmp.mp4", [evening_ny, xmp_local], "America/New_York", "1", "2024-05-14/23"),
            # ModifyDate from the container, with no CreateDate.
            ("modify.mp4", [], "Asia/Tokyo", "1", "2021-12-25/16"),
        ]
        for name, tags, tz, knob, folder in cases:
            with self.subTest(name=name, tz=tz, knob=knob):
                source = "CLIP_MP42.MP4" if name == "modify.mp4" else "clip.mp4"
                if not os.path.exists(self.path("src", name)):
                    self.video(name, *tags, source=source)
                self.assertEqual(self.filed_under(name, tz, knob), folder)

    def test_stills_and_other_types_keep_their_dates(self):
        # A JPEG's CreateDate is local time with or without the knob.
        shutil.copyfile(os.path.join(MEDIA_DIR, "IMG_0042"), self.path("still.jpg"))
        os.makedirs(self.path("src"), exist_ok=True)
        shutil.move(self.path("still.jpg"), self.path("src", "still.jpg"))
        without = self.filed_under("still.jpg", "Asia/Tokyo", None)
        self.assertEqual(self.filed_under("still.jpg", "Asia/Tokyo", "1"), without)
        # A QuickTime movie filed through ZARN_TYPES is a video too.
        self.video("clip.mov", "-QuickTime:CreateDate=2024:05:15 01:30:00", source="clip.mov")
        self.assertEqual(self.filed_under("clip.mov", "America/New_York", "1", ZARN_TYPES="video/quicktime"),
                         "2024-05-14/21")


class UndatedTest(ZarnTestCase):
    mode_variables = MODE_VARIABLES

    def setUp(self):
        super().setUp()
        self.copy_media(["test.jpg", "dsc_09827.jpg"])
        # test.jpg has no date tag: its modification time, 2005-06-07, dates it.
        when = 1118102400
        os.utime(self.path("src", "test.jpg"), (when, when))

    def run_with(self, undated, *extra_args):
        env = self.env()
        if undated is not None:
            env["ZARN_UNDATED"] = undated
        return self.run_zarn("-source", self.path("src"), "-destination", self.path("dst", "%YR"), *extra_args,
                             env=env)

    def test_where_undated_files_go(self):
        dated = f"copy {self.path('src', 'dsc_09827.jpg')} -> {self.path('dst', '2004', 'dsc_09827.jpg')}\n"
        src = self.path("src", "test.jpg")
        cases = [
            (None, f"copy {src} -> {self.path('dst', '2005', 'test.jpg')}\n"),
            ("", f"copy {src} -> {self.path('dst', '2005', 'test.jpg')}\n"),
            ("skip", f"skipping {src}, no capture date\n"),
            (self.path("undated", "%YR"), f"copy {src} -> {self.path('undated', '2005', 'test.jpg')}\n"),
            (self.path("undated", "%YR-%FlP"), f"copy {src} -> {self.path('undated', '2005-test.jpg')}\n"),
        ]
        for undated, line in cases:
            with self.subTest(undated=undated):
                shutil.rmtree(self.path("dst"), ignore_errors=True)
                shutil.rmtree(self.path("undated"), ignore_errors=True)
                result = self.run_with(undated)
                self.assertEqual(result.status, 0, result)
                self.assertEqual(result.stderr, "")
                self.assertEqual(result.stdout, dated + line)
                self.assertTrue(os.path.exists(src))
        dry = self.run_with("skip", "-dry-run", "-move")
        # The journal holds the last case's copy of test.jpg, still there, and
        # so answers for the unchanged source before any date is read.
        undated = self.path("undated", "2005-test.jpg")
        self.assertEqual(dry.stdout.splitlines()[-1], f"skipping {src}, file {undated} already exists"
                         if self.journalled else f"skipping {src}, no capture date")

    def test_bad_template_ends_the_run_before_the_walk(self):
        for value in ("/archive/%Year", "%XR/%YR"):
            with self.subTest(value=value):
                result = self.run_zarn("-source", self.path("missing"), "-destination", self.path("dst"),
                                       env=self.env(ZARN_UNDATED=value))
                self.assertEqual(result.status, 2)
                token = value.split("%")[1].split("/")[0]
                self.assertEqual(result.stderr, f'ZARN_UNDATED="{value}": unknown token %{{{token}}}\n')
                self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
