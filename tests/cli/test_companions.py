"""ZARN_COMPANIONS=1: a file's family (its sidecars, a Live Photo's video, the
JPEG beside a RAW) is filed with it under one index, reported with it, and
kept whole by moves that are stopped. Real exiftool, real files made here."""

import calendar
import json
import os
import random
import resource
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from zarntest import DATA_DIR, MEDIA_DIR, ZARN, ZarnTestCase, have_exiftool, sha256, tree_checksums, write_standin_exiftool

# A JPEG whose only date tag is unusable (ModifyDate with 92 seconds).
UNDATED_JPEG = os.path.join(MEDIA_DIR, "test.jpg")
OLD = 1262347200  # 2010-01-01 12:00 UTC: the modification time of every file made here
TAKEOUT_2019 = 1561982400  # 2019-07-01 12:00 UTC
TYPES = "image/*,video/quicktime"
HEIC = os.path.join(DATA_DIR, "types", "phone.heic")

# Where iPhones write a Live Photo's pairing id: the still's in its Apple maker
# notes (tag 0x0011 of Apple.pm, which exiftool reads as MediaGroupUUID), the
# video's as the QuickTime key com.apple.quicktime.content.identifier (which
# QuickTime.pm reads as ContentIdentifier). exiftool reads both without help;
# to write them it needs these: it creates no maker-note tag of its own, and
# its Keys table has no entry for the key.
APPLE_IDS = """%Image::ExifTool::UserDefined = (
    'Image::ExifTool::Apple::Main' => {
        0x0011 => { Name => 'MediaGroupUUID', Writable => 'string', Permanent => 0 },
    },
    'Image::ExifTool::QuickTime::Keys' => {
        'content.identifier' => { Name => 'ContentIdentifier', Writable => 'string' },
    },
);
1;
"""


def exiftool(*args, config=None):
    first = ["-config", config] if config else []
    subprocess.run(["exiftool", *first, "-q", "-q", *args], check=True, stdin=subprocess.DEVNULL)


def jpeg(path, date=None, tail=b""):
    """A small JPEG at path, with DateTimeOriginal `date` when given and
    `tail` after its image data, so that files of one date can differ."""
    made = path + ".made.jpg"  # exiftool writes a JPEG only under a JPEG's name
    shutil.copyfile(UNDATED_JPEG, made)
    if date:
        exiftool("-overwrite_original", f"-DateTimeOriginal={date}", made)
    with open(made, "ab") as f:
        f.write(tail)
    os.rename(made, path)


def apple_maker_notes():
    """The maker notes an iPhone begins its still's with: "Apple iOS", version
    1, big-endian, then an IFD (offsets from the block's start) that holds
    MakerNoteVersion 14."""
    entries = struct.pack(">HHIi", 0x0001, 9, 1, 14)  # tag, int32s, count, value
    return b"Apple iOS\0" + struct.pack(">H", 1) + b"MM" + struct.pack(">H", 1) + entries + struct.pack(">I", 0)


def iphone_still(path, config, when, offset, media_group, edit=""):
    """An iPhone's HEIC still: DateTimeOriginal at the zone offset, and Apple
    maker notes with the Live Photo's MediaGroupUUID. edit names the
    software of an edited copy, so that its content differs."""
    shutil.copyfile(HEIC, path)
    notes = path + ".notes"
    with open(notes, "wb") as f:
        f.write(apple_maker_notes())
    exiftool("-overwrite_original", "-Make=Apple", "-Model=iPhone 12", f"-MakerNotes<={notes}", path)
    os.unlink(notes)
    exiftool("-overwrite_original", f"-DateTimeOriginal={when}", f"-CreateDate={when}", f"-OffsetTimeOriginal={offset}",
             "-SubSecTimeOriginal=123", f"-Apple:MediaGroupUUID={media_group}",
             *([f"-Software={edit}"] if edit else []), path, config=config)


def iphone_video(path, config, utc, creation, content_id):
    """An iPhone's Live Photo video: its QuickTime CreateDate in UTC, Apple's
    CreationDate with its zone, and the Live Photo's ContentIdentifier among
    the QuickTime keys."""
    shutil.copyfile(os.path.join(MEDIA_DIR, "clip.mov"), path)
    exiftool("-overwrite_original", f"-QuickTime:CreateDate={utc}", f"-Keys:CreationDate={creation}",
             f"-Keys:ContentIdentifier={content_id}", path, config=config)


def make_families(src):
    """The families under test, one per stem (see EXPECTED)."""
    os.makedirs(src)
    p = lambda name: os.path.join(src, name)
    jpeg(p("IMG_1.jpg"), "2021:05:06 07:08:09", b"1")
    exiftool("-o", p("IMG_1.xmp"), p("IMG_1.jpg"))
    exiftool("-o", p("IMG_1.jpg.xmp"), p("IMG_1.jpg"))
    jpeg(p("IMG_2.jpg"), "2021:05:06 07:08:10", b"2")
    with open(p("IMG_2.AAE"), "w") as f:
        f.write('<?xml version="1.0"?><plist version="1.0"><dict/></plist>\n')
    jpeg(p("IMG_3.jpg"), tail=b"3")
    with open(p("IMG_3.jpg.json"), "w") as f:
        json.dump({"title": "IMG_3.jpg", "photoTakenTime": {"timestamp": str(TAKEOUT_2019)}}, f)
    jpeg(p("IMG_4.jpg"), tail=b"4")
    exiftool("-o", p("IMG_4.xmp"), "-XMP-exif:DateTimeOriginal=2018:03:04 05:06:07", p("IMG_4.jpg"))
    with open(p("IMG_4.jpg.json"), "w") as f:
        json.dump({"photoTakenTime": {"timestamp": str(TAKEOUT_2019)}}, f)
    # A Live Photo: the still a second after the video's QuickTime date.
    jpeg(p("LIVE.jpg"), "2022:08:15 14:30:01", b"L")
    shutil.copyfile(os.path.join(MEDIA_DIR, "clip.mov"), p("LIVE.mov"))
    exiftool("-o", p("LONELY.xmp"), p("IMG_1.jpg"))
    # A video of another moment under a still's stem.
    jpeg(p("MOMENT.jpg"), "2021:05:06 07:08:11", b"M")
    shutil.copyfile(os.path.join(MEDIA_DIR, "clip.mp4"), p("MOMENT.mp4"))
    # RAW + JPEG: a renamed JPEG stands in for the RAW.
    jpeg(p("RAW_1.CR2"), "2021:01:01 10:00:00", b"raw")
    jpeg(p("RAW_1.JPG"), "2021:01:01 10:00:00", b"jpg")
    # A sidecar that writes the RAW's extension in another case.
    exiftool("-o", p("RAW_1.cr2.xmp"), p("RAW_1.CR2"))
    for name in os.listdir(src):
        os.utime(p(name), (OLD, OLD))


# Every line of a run over make_families, in order: (source name, archive
# directory) for each file filed, None for the orphan sidecar's own line.
EXPECTED = [
    ("IMG_1.jpg", "2021"), ("IMG_1.jpg.xmp", "2021"), ("IMG_1.xmp", "2021"),
    # A companion that sorts before its primary comes after it.
    ("IMG_2.jpg", "2021"), ("IMG_2.AAE", "2021"),
    # No date tag: the Takeout JSON's instant, then the XMP's tags first.
    ("IMG_3.jpg", "2019"), ("IMG_3.jpg.json", "2019"),
    ("IMG_4.jpg", "2018"), ("IMG_4.jpg.json", "2018"), ("IMG_4.xmp", "2018"),
    ("LIVE.jpg", "2022"), ("LIVE.mov", "2022"),
    ("LONELY.xmp", None),
    ("MOMENT.jpg", "2021"), ("MOMENT.mp4", "2022"),
    ("RAW_1.CR2", "2021"), ("RAW_1.JPG", "2021"), ("RAW_1.cr2.xmp", "2021"),
]


@unittest.skipUnless(have_exiftool(), "exiftool is not installed")
class CompanionsTest(ZarnTestCase):
    # The runs set ZARN_TYPES themselves: a Live Photo's MOV must be filed.
    # Every other knob meets families here, in its own mode and all at once.
    mode_variables = ("ZARN_JOBS", "ZARN_QUICKTIME_UTC", "ZARN_STAY_OPEN", "ZARN_VERIFY", "ZARN_JOURNAL")
    pristine = None

    def env(self, **extra):
        """Long-running exiftools read the families in every mode: a family's
        reads go through the reader as any file's do, and an exiftool started
        for every file would be most of this module's time."""
        env = super().env(**extra)
        env.setdefault("ZARN_STAY_OPEN", "1")
        return env

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.fixtures = tempfile.mkdtemp(prefix="zarn-companions-")
        cls.pristine = os.path.join(cls.fixtures, "src")
        make_families(cls.pristine)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.fixtures, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.src = self.path("src")
        shutil.copytree(self.pristine, self.src)

    def run_families(self, *options, stdin=b"", **env):
        env.setdefault("ZARN_TYPES", TYPES)
        env.setdefault("ZARN_COMPANIONS", "1")
        return self.run_zarn("-source", "src", "-destination", "arch/%YR", *options, stdin=stdin, env=self.env(**env))

    def orphan_line(self):
        """The orphan sidecar's line, as a run without families prints it."""
        os.makedirs(self.path("alone"))
        shutil.copy2(os.path.join(self.src, "LONELY.xmp"), self.path("alone"))
        r = self.run_zarn("-source", "alone", "-destination", "x", env=self.env(ZARN_TYPES=TYPES))
        self.assertEqual((r.status, r.stderr), (0, ""))
        return r.stdout.replace("alone/", "src/")

    def expected(self, verb, prefix="", rename=lambda name, year: name):
        lines, archive = [], {}
        for name, year in EXPECTED:
            if year is None:
                lines.append(self.orphan_line())
                continue
            dest = f"{year}/{rename(name, year)}"
            lines.append(f"{prefix}{verb} src/{name} -> arch/{dest}\n")
            archive[dest] = sha256(os.path.join(self.pristine, name))
        return "".join(lines), archive

    def test_families_copy_move_and_dry_run(self):
        for options, verb, prefix in (([], "copy", ""), (["-move"], "move", ""), (["-dry-run"], "copy", "[dryrun] "),
                                      (["-dry-run", "-move"], "move", "[dryrun] ")):
            with self.subTest(options=options):
                shutil.rmtree(self.src)
                shutil.rmtree(self.path("arch"), ignore_errors=True)
                shutil.rmtree(self.path("alone"), ignore_errors=True)
                shutil.copytree(self.pristine, self.src)
                want_out, want_archive = self.expected(verb, prefix)
                r = self.run_families(*options)
                self.assertEqual((r.status, r.stderr), (0, ""))
                self.assertEqual(r.stdout, want_out)
                dry = "-dry-run" in options
                self.assertEqual(tree_checksums(self.path("arch")), {} if dry else want_archive)
                left = sorted(os.listdir(self.src))
                self.assertEqual(left, ["LONELY.xmp"] if "-move" in options and not dry
                                 else sorted(name for name, _ in EXPECTED))

    def test_unset_or_zero_files_each_file_alone(self):
        plain = self.run_zarn("-source", "src", "-destination", "arch/%YR", "-dry-run",
                              env=self.env(ZARN_TYPES=TYPES))
        for value in ("", "0"):
            with self.subTest(value=value):
                r = self.run_families("-dry-run", ZARN_COMPANIONS=value)
                self.assertEqual((r.status, r.stdout, r.stderr), (0, plain.stdout, ""))
        self.assertIn("[dryrun] copy src/IMG_3.jpg -> arch/2010/IMG_3.jpg\n", plain.stdout)

    def test_a_bad_value_ends_the_run_before_the_walk(self):
        r = self.run_families(ZARN_COMPANIONS="yes")
        self.assertEqual((r.status, r.stdout, r.stderr), (2, "", 'ZARN_COMPANIONS="yes": want 0 or 1\n'))
        self.assertFalse(os.path.exists(self.path("arch")))

    def test_a_clash_moves_the_whole_family_to_the_next_index(self):
        # Another file at one companion's name (the peers' sidecar media), and
        # at a Live Photo's video name.
        self.write("arch/2021/IMG_1.xmp", b"another photo's sidecar")
        self.write("arch/2022/LIVE.mov", b"another clip")
        clashing = {"IMG_1.jpg", "IMG_1.jpg.xmp", "IMG_1.xmp", "LIVE.jpg", "LIVE.mov"}

        def numbered(name, year):
            stem, dot, rest = name.partition(".")
            return f"{stem}_001.{rest}" if name in clashing else name

        for options, verb in (([], "copy"), (["-move"], "move")):
            with self.subTest(options=options):
                shutil.rmtree(self.src)
                shutil.rmtree(self.path("alone"), ignore_errors=True)
                shutil.copytree(self.pristine, self.src)
                for year in os.listdir(self.path("arch")):
                    for name in os.listdir(self.path("arch", year)):
                        if name not in ("IMG_1.xmp", "LIVE.mov"):
                            os.unlink(self.path("arch", year, name))
                want_out, want_archive = self.expected(verb, rename=numbered)
                r = self.run_families(*options)
                self.assertEqual((r.status, r.stderr), (0, ""))
                self.assertEqual(r.stdout, want_out)
                archive = tree_checksums(self.path("arch"))
                self.assertEqual(archive.pop("2021/IMG_1.xmp"), sha256(self.path("arch/2021/IMG_1.xmp")))
                self.assertEqual(archive.pop("2022/LIVE.mov"), sha256(self.path("arch/2022/LIVE.mov")))
                self.assertEqual(archive, want_archive)

    def test_a_half_archived_family_is_completed_at_its_index(self):
        # An earlier run found the primary's name taken and moved one companion to _001.
        self.write("arch/2021/IMG_1.jpg", b"another photo")
        os.rename(os.path.join(self.src, "IMG_1.xmp"), self.path("arch/2021/IMG_1_001.xmp"))
        for name in os.listdir(self.src):
            if not name.startswith("IMG_1."):
                os.unlink(os.path.join(self.src, name))
        r = self.run_families("-move")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout,
                         "move src/IMG_1.jpg -> arch/2021/IMG_1_001.jpg\n"
                         "move src/IMG_1.jpg.xmp -> arch/2021/IMG_1_001.jpg.xmp\n")
        self.assertEqual(sorted(os.listdir(self.path("arch/2021"))),
                         ["IMG_1.jpg", "IMG_1_001.jpg", "IMG_1_001.jpg.xmp", "IMG_1_001.xmp"])
        self.assertEqual(os.listdir(self.src), [])

    def test_a_family_already_archived_is_skipped_whole(self):
        self.assertEqual(self.run_families().status, 0)
        r = self.run_families("-move")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertTrue(r.stdout.startswith(
            "skipping src/IMG_1.jpg, file arch/2021/IMG_1.jpg already exists\n"
            "skipping src/IMG_1.jpg.xmp, file arch/2021/IMG_1.jpg.xmp already exists\n"
            "skipping src/IMG_1.xmp, file arch/2021/IMG_1.xmp already exists\n"), r.stdout)

    def test_interactive_asks_once_for_the_family(self):
        for name in os.listdir(self.src):
            if not name.startswith("IMG_1."):
                os.unlink(os.path.join(self.src, name))
        members = ["IMG_1.jpg", "IMG_1.jpg.xmp", "IMG_1.xmp"]
        question = "do you want to move src/IMG_1.jpg -> arch/2021/IMG_1.jpg? [y/n]: "
        r = self.run_families("-move", "-interactive", stdin=b"n\ny\n")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, question + "".join(f"skipped src/{m}\n" for m in members))
        self.assertEqual(sorted(os.listdir(self.src)), members)
        r = self.run_families("-move", "-interactive", stdin=b"yes\n")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, question + "".join(f"move src/{m} -> arch/2021/{m}\n" for m in members))
        self.assertEqual(os.listdir(self.src), [])

    def test_a_companion_that_fails_keeps_its_primary_in_the_source(self):
        for name in os.listdir(self.src):
            if not name.startswith("IMG_1."):
                os.unlink(os.path.join(self.src, name))
        self.write("src/IMG_1.AAE", b"x" * 200_000)
        elsewhere = self.dir_on_other_file_system()

        def limit_writes():  # the cross-device move copies: a large file fails with EFBIG
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))

        r = self.run_zarn("-source", "src", "-destination", f"{elsewhere}/%YR", "-move", preexec_fn=limit_writes,
                          env=self.env(ZARN_COMPANIONS="1"))
        self.assertEqual(r.status, 0)
        self.assertEqual(r.stdout, f"move src/IMG_1.jpg.xmp -> {elsewhere}/2021/IMG_1.jpg.xmp\n"
                                   f"move src/IMG_1.xmp -> {elsewhere}/2021/IMG_1.xmp\n")
        self.assertRegex(r.stderr, rf"^failed to transfer src/IMG_1.jpg -> {elsewhere}/2021/IMG_1.jpg: "
                                   r"companion src/IMG_1.AAE was not transferred\n"
                                   rf"failed to transfer src/IMG_1.AAE -> {elsewhere}/2021/IMG_1.AAE: .*too large\n$")
        self.assertEqual(sorted(os.listdir(self.src)), ["IMG_1.AAE", "IMG_1.jpg"])
        self.assertEqual(sorted(os.listdir(os.path.join(elsewhere, "2021"))), ["IMG_1.jpg.xmp", "IMG_1.xmp"])

    def test_a_live_photo_id_pairs_whatever_the_zone_and_only_its_own(self):
        config = self.write("apple-ids.cfg", APPLE_IDS)
        shutil.rmtree(self.src)
        os.makedirs(self.src)
        p = lambda name: os.path.join(self.src, name)
        # Shot a second before New Year in New York: the video's QuickTime date
        # is already in the next year, in UTC.
        iphone_still(p("IMG_0001.HEIC"), config, "2023:12:31 23:59:59", "-05:00", "NY-1")
        iphone_video(p("IMG_0001.MOV"), config, "2024:01:01 04:59:59", "2023:12:31 23:59:59-05:00", "NY-1")
        # Two Live Photos' halves taken in the same second: two ids.
        iphone_still(p("IMG_0002.HEIC"), config, "2022:08:15 14:30:01", "+00:00", "A-2")
        iphone_video(p("IMG_0002.MOV"), config, "2022:08:15 14:30:00", "2022:08:15 14:30:00+00:00", "B-2")
        # Another clip at each video's name: a family moves to _001 whole.
        want = ("copy src/IMG_0001.HEIC -> arch/2023/12/31/IMG_0001_001.HEIC\n"
                "copy src/IMG_0001.MOV -> arch/2023/12/31/IMG_0001_001.MOV\n"
                "copy src/IMG_0002.HEIC -> arch/2022/08/15/IMG_0002.HEIC\n"
                "copy src/IMG_0002.MOV -> arch/2022/08/15/IMG_0002_001.MOV\n")
        for tz in ("UTC", "America/New_York", "Asia/Tokyo"):
            for stay_open in ("0", "1"):
                with self.subTest(tz=tz, stay_open=stay_open):
                    shutil.rmtree(self.path("arch"), ignore_errors=True)
                    self.write("arch/2023/12/31/IMG_0001.MOV", b"another clip")
                    self.write("arch/2022/08/15/IMG_0002.MOV", b"another clip")
                    r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR/%dR",
                                      env=self.env(ZARN_COMPANIONS="1", ZARN_TYPES=TYPES, TZ=tz,
                                                   ZARN_STAY_OPEN=stay_open))
                    self.assertEqual((r.status, r.stderr), (0, ""))
                    self.assertEqual(r.stdout, want)

    def test_a_zoned_xmp_date_dates_an_undated_scan_as_written(self):
        shutil.rmtree(self.src)
        os.makedirs(self.src)
        p = lambda name: os.path.join(self.src, name)
        # exiftool writes the XMP dates as 1987-07-14T15:00:00-04:00 and prints
        # them as 1987:07:14 15:00:00-04:00.
        for stem, sidecar, when in (("SCAN_0001", "SCAN_0001.xmp", "1987:07:14 15:00:00-04:00"),
                                    ("SCAN_0002", "SCAN_0002.jpg.xmp", "1987:07:14 15:00:00.50+09:30")):
            jpeg(p(f"{stem}.jpg"), tail=stem.encode())
            exiftool("-o", p(sidecar), f"-XMP-exif:DateTimeOriginal={when}", p(f"{stem}.jpg"))
        for name in os.listdir(self.src):
            os.utime(p(name), (OLD, OLD))
        want = "".join(f"copy src/{name} -> arch/1987/07/14/15/{name}\n"
                       for name in ("SCAN_0001.jpg", "SCAN_0001.xmp", "SCAN_0002.jpg", "SCAN_0002.jpg.xmp"))
        for undated in ("", "skip", "undated/%YR"):
            for tz in ("UTC", "Asia/Tokyo"):
                with self.subTest(undated=undated, tz=tz):
                    shutil.rmtree(self.path("arch"), ignore_errors=True)
                    r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR/%dR/%HR",
                                      env=self.env(ZARN_COMPANIONS="1", ZARN_UNDATED=undated, TZ=tz))
                    self.assertEqual((r.status, r.stderr), (0, ""))
                    self.assertEqual(r.stdout, want)
                    self.assertFalse(os.path.exists(self.path("undated")))

    def test_takeout_json_in_every_form_goes_with_its_photo(self):
        shutil.rmtree(self.src)
        os.makedirs(self.src)
        p = lambda name: os.path.join(self.src, name)
        shot = "Screenshot_2024-08-31-00-53-48-647_com.snapchat.android.jpg"
        # photo, its JSON as Takeout names it, the year the JSON gives, their names in the archive
        takeout = [
            ("IMG_1234.JPG", "IMG_1234.JPG.json", 2011, "IMG_1234.JPG", "IMG_1234.JPG.json"),
            # Another file at this JSON's archive name: the family takes _001 whole.
            ("IMG_1234(1).JPG", "IMG_1234.JPG(1).json", 2012, "IMG_1234(1)_001.JPG", "IMG_1234(1)_001.JPG.json"),
            ("Scan35(1).jpg", "Scan35.jpg.supplemental-metadata(1).json", 2013, "Scan35(1).jpg",
             "Scan35(1).jpg.supplemental-metadata.json"),
            ("MVIMG_20191230_232926.jpg", "MVIMG_20191230_232926.jpg.supplemental-metadat.json", 2014,
             "MVIMG_20191230_232926.jpg", "MVIMG_20191230_232926.jpg.supplemental-metadat.json"),
            (shot, "Screenshot_2024-08-31-00-53-48-647_com.snapcha.json", 2015, shot, shot + ".json"),
            ("PXL_20230518_1030051870.MP.jpg", "PXL_20230518_1030051870.MP.jpg.supplemental-me.json", 2016,
             "PXL_20230518_1030051870.MP.jpg", "PXL_20230518_1030051870.MP.jpg.supplemental-me.json"),
            ("PXL_20230518_103005187_NIGHT.PORTRAIT.jpg", "PXL_20230518_103005187_NIGHT.PORTRAIT.jpg.supp.json",
             2017, "PXL_20230518_103005187_NIGHT.PORTRAIT.jpg", "PXL_20230518_103005187_NIGHT.PORTRAIT.jpg.supp.json"),
        ]
        # An edited copy in each language, beside its original and the
        # original's JSON, which dates both.
        edited = ["-edited", "-bearbeitet", "-modifi\u00e9", "-bewerkt", "-modificato", "-editado", "-edytowane"]
        for i, suffix in enumerate(edited):
            takeout.append((f"E{i}.jpg", f"E{i}.jpg.json", 2001 + i, f"E{i}.jpg", f"E{i}.jpg.json"))
        # Names that are no Takeout JSON of IMG_9999.JPG: too short to be cut, no counter in the photo's name.
        unmatched = ["IMG_9999.JPG(1).json", "IMG_9999.JPG.supp.json"]
        for photo, name, year, _, _ in takeout:
            jpeg(p(photo), tail=photo.encode())
            stamp = calendar.timegm((year, 6, 1, 12, 0, 0))
            with open(p(name), "w") as f:
                json.dump({"title": photo, "photoTakenTime": {"timestamp": str(stamp)}}, f)
        for i, suffix in enumerate(edited):
            jpeg(p(f"E{i}{suffix}.jpg"), tail=f"edited {i}".encode())
        jpeg(p("IMG_9999.JPG"), tail=b"9999")
        for name in unmatched:
            shutil.copyfile(p("IMG_1234.JPG.json"), p(name))
        for name in os.listdir(self.src):
            os.utime(p(name), (OLD, OLD))
        self.write("arch/2012/IMG_1234(1).JPG.json", b"another JSON")
        places = {}  # the name at whose place in the walk the lines come -> (source, archive) of each
        for photo, name, year, photo_archived, json_archived in takeout:
            places[photo] = [(photo, f"{year}/{photo_archived}"), (name, f"{year}/{json_archived}")]
        for i, suffix in enumerate(edited):
            places[f"E{i}{suffix}.jpg"] = [(f"E{i}{suffix}.jpg", f"{2001 + i}/E{i}{suffix}.jpg")]
        places["IMG_9999.JPG"] = [("IMG_9999.JPG", "2010/IMG_9999.JPG")]
        want_out = []
        want_archive = {"2012/IMG_1234(1).JPG.json": sha256(self.path("arch/2012/IMG_1234(1).JPG.json"))}
        for place in sorted(list(places) + unmatched):
            if place in unmatched:
                want_out.append(f"src/{place} not supported: text/plain; charset=utf-8\n")
                continue
            for name, dest in places[place]:
                want_out.append(f"move src/{name} -> arch/{dest}\n")
                want_archive[dest] = sha256(p(name))
        r = self.run_families("-move")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, "".join(want_out))
        self.assertEqual(tree_checksums(self.path("arch")), want_archive)
        self.assertEqual(sorted(os.listdir(self.src)), unmatched)

    def test_an_iphones_edits_and_adjustments_take_their_originals_index(self):
        config = self.write("apple-ids.cfg", APPLE_IDS)
        shutil.rmtree(self.src)
        p = lambda *parts: os.path.join(self.src, *parts)
        os.makedirs(p("phoneA"))
        os.makedirs(p("phoneB"))
        # Phone A, in New York: a Live Photo a second before New Year.
        iphone_still(p("phoneA", "IMG_0001.HEIC"), config, "2023:12:31 23:59:59", "-05:00", "A-1")
        iphone_video(p("phoneA", "IMG_0001.MOV"), config, "2024:01:01 04:59:59", "2023:12:31 23:59:59-05:00", "A-1")
        # Phone B, in Tokyo: its own IMG_0001, edited (still and video), the
        # original's adjustments; and an edit whose original is gone.
        iphone_still(p("phoneB", "IMG_0001.HEIC"), config, "2023:12:31 23:59:59", "+09:00", "B-1")
        iphone_video(p("phoneB", "IMG_0001.MOV"), config, "2023:12:31 14:59:59", "2023:12:31 23:59:59+09:00", "B-1")
        iphone_still(p("phoneB", "IMG_E0001.HEIC"), config, "2023:12:31 23:59:59", "+09:00", "B-1", edit="Photos")
        iphone_video(p("phoneB", "IMG_E0001.MOV"), config, "2023:12:31 15:00:30", "2024:01:01 00:00:30+09:00", "B-1")
        with open(p("phoneB", "IMG_O0001.AAE"), "w") as f:
            f.write('<?xml version="1.0"?><plist version="1.0"><dict/></plist>\n')
        iphone_still(p("phoneB", "IMG_E0002.HEIC"), config, "2023:12:30 10:00:00", "+09:00", "B-2", edit="Photos")
        iphone_video(p("phoneB", "IMG_E0002.MOV"), config, "2023:12:30 01:00:00", "2023:12:30 10:00:00+09:00", "B-2")
        lines = [("phoneA/IMG_0001.HEIC", "IMG_0001.HEIC"), ("phoneA/IMG_0001.MOV", "IMG_0001.MOV"),
                 ("phoneB/IMG_0001.HEIC", "IMG_0001_001.HEIC"), ("phoneB/IMG_0001.MOV", "IMG_0001_001.MOV"),
                 ("phoneB/IMG_E0001.HEIC", "IMG_E0001_001.HEIC"), ("phoneB/IMG_E0001.MOV", "IMG_E0001_001.MOV"),
                 ("phoneB/IMG_O0001.AAE", "IMG_O0001_001.AAE"),
                 ("phoneB/IMG_E0002.HEIC", "IMG_E0002.HEIC"), ("phoneB/IMG_E0002.MOV", "IMG_E0002.MOV")]
        pristine = self.path("pristine")
        shutil.copytree(self.src, pristine)
        for tz in ("UTC", "America/New_York", "Asia/Tokyo"):
            for verb in ("copy", "move"):
                with self.subTest(tz=tz, verb=verb):
                    shutil.rmtree(self.src)
                    shutil.copytree(pristine, self.src)
                    shutil.rmtree(self.path("arch"), ignore_errors=True)
                    r = self.run_families(*(["-move"] if verb == "move" else []), TZ=tz)
                    self.assertEqual((r.status, r.stderr), (0, ""))
                    self.assertEqual(r.stdout, "".join(f"{verb} src/{name} -> arch/2023/{dest}\n" for name, dest in lines))
                    self.assertEqual(tree_checksums(self.path("arch")),
                                     {f"2023/{dest}": sha256(os.path.join(pristine, name)) for name, dest in lines})
                    if verb == "move":
                        self.assertEqual([n for _, _, n in os.walk(self.src)], [[], [], []])

    def test_darktable_duplicates_sidecars_go_with_their_raw(self):
        shutil.rmtree(self.src)
        os.makedirs(self.src)
        p = lambda name: os.path.join(self.src, name)
        # A renamed JPEG stands in for the NEF; darktable's sidecars are XMP made from it.
        for stem, date in (("DSC_0001", "2021:03:04 05:06:07"), ("DSC_0002", "2021:03:04 05:06:08")):
            jpeg(p(f"{stem}.NEF"), date, stem.encode())
        for name in ("DSC_0001.NEF.xmp", "DSC_0001_01.NEF.xmp", "DSC_0001_02.NEF.xmp", "DSC_0002_01.NEF.xmp",
                     "DSC_0002_1.NEF.xmp"):
            exiftool("-o", p(name), f"-XMP-xmp:Label={name}", p(name[:len("DSC_0001")] + ".NEF"))
        for name in os.listdir(self.src):
            os.utime(p(name), (OLD, OLD))
        self.write("arch/2021/DSC_0001.NEF", b"another camera's raw")
        orphan = self.run_zarn("-source", "src/DSC_0002_1.NEF.xmp", "-destination", "x",
                               env=self.env(ZARN_TYPES=TYPES)).stdout
        self.assertEqual(orphan, "src/DSC_0002_1.NEF.xmp not supported: text/plain; charset=utf-8\n")
        moves = [("DSC_0001.NEF", "DSC_0001_001.NEF"), ("DSC_0001.NEF.xmp", "DSC_0001_001.NEF.xmp"),
                 ("DSC_0001_01.NEF.xmp", "DSC_0001_001_01.NEF.xmp"), ("DSC_0001_02.NEF.xmp", "DSC_0001_001_02.NEF.xmp"),
                 ("DSC_0002.NEF", "DSC_0002.NEF"), ("DSC_0002_01.NEF.xmp", "DSC_0002_01.NEF.xmp")]
        want = "".join(f"move src/{name} -> arch/2021/{dest}\n" for name, dest in moves) + orphan
        sums = {f"2021/{dest}": sha256(p(name)) for name, dest in moves}
        sums["2021/DSC_0001.NEF"] = sha256(self.path("arch/2021/DSC_0001.NEF"))
        r = self.run_families("-move")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, want)
        self.assertEqual(tree_checksums(self.path("arch")), sums)
        self.assertEqual(os.listdir(self.src), ["DSC_0002_1.NEF.xmp"])

    def test_mtime_selects_by_the_primary(self):
        for name in os.listdir(self.src):
            if not name.startswith("IMG_1."):
                os.unlink(os.path.join(self.src, name))
        new = time.time()
        os.utime(os.path.join(self.src, "IMG_1.xmp"), (new, new))
        r = self.run_families("-dry-run", "-mtime", "30")
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, "".join(f"[dryrun] copy src/{m} -> arch/2021/{m}\n"
                                           for m in ("IMG_1.jpg", "IMG_1.jpg.xmp", "IMG_1.xmp")))
        r = self.run_families("-dry-run", "-mtime", "-30")
        self.assertEqual((r.status, r.stdout, r.stderr), (0, "", ""))

    def test_a_template_that_names_the_file_names_the_family(self):
        for name in os.listdir(self.src):
            if not name.startswith("RAW_1."):
                os.unlink(os.path.join(self.src, name))
        r = self.run_zarn("-source", "src", "-destination", "arch/%YR-%mmmR", env=self.env(ZARN_COMPANIONS="1"))
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, "copy src/RAW_1.CR2 -> arch/2021-01\ncopy src/RAW_1.JPG -> arch/2021-01.JPG\n"
                                   "copy src/RAW_1.cr2.xmp -> arch/2021-01.cr2.xmp\n")


JPEG_HEAD = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"
STILL_2020 = '[{"DateTimeOriginal":"2020:01:02 03:04:05","MIMEType":"image/jpeg"}]'
KILLED_RUNS = 12


class InterruptedFamilyMoveTest(ZarnTestCase):
    """Moves stopped at random instants: a companion is never left in the
    source without its primary, nor archived under an index other than its
    primary's, and a rerun finishes the archive as an uninterrupted run would.
    A stand-in exiftool answers at once: what is under test is the order of
    the moves, also with families in flight."""

    mode_variables = ("ZARN_JOBS", "ZARN_JOURNAL")

    def setUp(self):
        super().setUp()
        bin_dir = write_standin_exiftool(self.path("bin"), answer=STILL_2020)
        self.run_env = self.env(PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}", ZARN_COMPANIONS="1")
        self.pristine = self.path("pristine")
        self.families = {}
        for i in range(24):
            d = os.path.join(self.pristine, f"d{i % 3}")
            os.makedirs(d, exist_ok=True)
            # The primary sorts after two of its companions; a big one makes the moves slow.
            names = [f"F{i:02d}.CR2", f"F{i:02d}.CR2.xmp", f"F{i:02d}.JPG", f"F{i:02d}.aae", f"F{i:02d}.xmp"]
            for name in names:
                with open(os.path.join(d, name), "wb") as f:
                    f.write(JPEG_HEAD + os.urandom(200_000 if name.endswith(".JPG") else 500) if "." in name
                            and name.split(".")[-1] in ("CR2", "JPG") else os.urandom(300))
            self.families[f"F{i:02d}"] = names

    def assert_families_whole(self, src, archive):
        for stem, names in self.families.items():
            d = f"d{int(stem[1:]) % 3}"
            in_source = [n for n in names if os.path.exists(os.path.join(src, d, n))]
            if in_source:
                self.assertIn(f"{stem}.CR2", in_source, f"{stem}: companions left without their primary")
            archived = [n for n in os.listdir(os.path.join(archive, "2020")) if n.split(".")[0].startswith(stem)] \
                if os.path.isdir(os.path.join(archive, "2020")) else []
            indexes = {n.split(".")[0] for n in archived}
            self.assertLessEqual(len(indexes), 1, f"{stem} archived under several indexes: {archived}")

    def test_family_moves_stopped_at_random_instants(self):
        where = self.dir_on_other_file_system()
        archive = os.path.join(where, "arch")
        argv = [ZARN, "-source", "src", "-destination", os.path.join(archive, "%YR"), "-move"]
        rng = random.Random(20261216)

        def fresh():
            shutil.rmtree(self.path("src"), ignore_errors=True)
            shutil.copytree(self.pristine, self.path("src"))

        fresh()
        started = time.monotonic()
        done = subprocess.run(argv, cwd=self.tmp, env=self.run_env, capture_output=True, timeout=300)
        duration = time.monotonic() - started
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        reference = tree_checksums(archive)
        self.assertEqual(len(reference), 5 * len(self.families))
        killed = 0
        for attempt in range(4 * KILLED_RUNS):
            if killed == KILLED_RUNS:
                break
            shutil.rmtree(archive)
            fresh()
            started = time.monotonic()
            proc = subprocess.Popen(argv, cwd=self.tmp, env=self.run_env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            time.sleep(rng.uniform(0, duration * 0.9))
            proc.send_signal(signal.SIGKILL)
            proc.communicate(timeout=300)
            if proc.returncode == 0:
                duration = min(duration, time.monotonic() - started)
                continue
            killed += 1
            with self.subTest(attempt=attempt):
                self.assert_families_whole(self.path("src"), archive)
                rerun = subprocess.run(argv, cwd=self.tmp, env=self.run_env, capture_output=True, timeout=300)
                self.assertEqual((rerun.returncode, rerun.stderr), (0, b""))
                self.assertEqual(tree_checksums(archive), reference)
        self.assertEqual(killed, KILLED_RUNS, "too few runs were caught before they ended")



def strace_works():
    return shutil.which("strace") is not None and subprocess.run(
        ["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True).returncode == 0


class FamiliesInFlightTest(ZarnTestCase):
    """With ZARN_JOBS=4 families fly like files: each family's members are
    named by one action thread, different families by different threads, never
    by the loop's; the lines stay in walk order; and with ZARN_VERIFY=1 every
    member's copy is read back. strace shows which thread made each call; each
    flush is slowed so that the next family is placed while one is in flight."""

    FAMILIES = 8

    def test_families_are_named_on_action_threads_and_every_member_read_back(self):
        if not strace_works():
            self.skipTest("strace is missing or cannot trace here")
        src = self.path("src")
        os.makedirs(src)
        for i in range(self.FAMILIES):
            for name, data in ((f"F{i}.JPG", JPEG_HEAD + os.urandom(3000)), (f"F{i}.xmp", os.urandom(300))):
                with open(os.path.join(src, name), "wb") as f:
                    f.write(data)
        bin_dir = write_standin_exiftool(self.path("bin"), answer=STILL_2020)
        env = self.env(PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}", ZARN_COMPANIONS="1",
                       ZARN_JOBS="4", ZARN_VERIFY="1")
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        trace = self.path("trace")
        proc = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=execve,linkat,renameat2,fadvise64,fsync",
                               "-e", "inject=fsync:delay_exit=30000", ZARN, "-source", "src",
                               "-destination", "arch/%YR"], cwd=self.tmp, env=env, capture_output=True, timeout=120)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(proc.stdout.decode(), "".join(
            f"copy src/F{i}.{ext} -> arch/2020/F{i}.{ext}\n" for i in range(self.FAMILIES) for ext in ("JPG", "xmp")))
        with open(trace) as f:  # each call on the line it begins, finished there or not
            calls = [line.split(None, 1) for line in f if not line.split(None, 1)[1].startswith(("<...", "---", "+++"))]
        zarn_pid = calls[0][0]  # its own execve comes first
        named = {}  # archive name -> the thread that gave it
        read_back = 0
        for tid, call in calls:
            if call.startswith(("linkat(", "renameat2(")) and '"arch/2020/' in call:
                named[call.split('"arch/2020/')[1].split('"')[0]] = tid
            if call.startswith("fadvise64(") and "POSIX_FADV_DONTNEED" in call:
                read_back += 1
        self.assertEqual(sorted(named), sorted(f"F{i}.{ext}" for i in range(self.FAMILIES) for ext in ("JPG", "xmp")))
        self.assertEqual(read_back, 2 * self.FAMILIES, "not every member's copy was read back")
        threads = set()
        for i in range(self.FAMILIES):
            by = {named[f"F{i}.JPG"], named[f"F{i}.xmp"]}
            self.assertEqual(len(by), 1, f"F{i}'s members were named by several threads")
            threads |= by
        self.assertNotIn(zarn_pid, threads, "a family was named on the loop's thread")
        self.assertGreater(len(threads), 1, "every family was named by one thread")


if __name__ == "__main__":
    unittest.main()
