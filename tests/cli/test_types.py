"""ZARN_TYPES: files beyond JPEG and MP4, by the MIMEType exiftool reports."""

import os
import shutil
import unittest

from zarntest import DATA_DIR, MEDIA_DIR, ZarnTestCase, have_exiftool, tree_checksums, write_standin_exiftool

TYPES_DIR = os.path.join(DATA_DIR, "types")
JPEG_HEAD = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"
TEXT = "text/plain; charset=utf-8"


def tags(mime_type=None):
    members = ['"DateTimeOriginal":"2021:02:03 04:05:06"']
    if mime_type is not None:
        members.append(f'"MIMEType":"{mime_type}"')
    return "[{" + ",".join(members) + "}]"


# File name -> what the stand-in says about it (sh), and the line zarn prints,
# with ZARN_TYPES=image/heic,video/*. Every file but photo.jpg is text by its
# first bytes.
STANDIN_CASES = [
    ("a-listed.heic", f"printf '%s' '{tags('image/heic')}'; exit 0", "copy src/a-listed.heic -> arch/2021/02/a-listed.heic"),
    ("b-family.mov", f"printf '%s' '{tags('video/quicktime')}'; exit 0", "copy src/b-family.mov -> arch/2021/02/b-family.mov"),
    ("c-any-case.heic", f"printf '%s' '{tags('IMAGE/HEIC')}'; exit 0", "copy src/c-any-case.heic -> arch/2021/02/c-any-case.heic"),
    ("d-unlisted.png", f"printf '%s' '{tags('image/png')}'; exit 0", f"src/d-unlisted.png not supported: {TEXT}"),
    ("e-no-type.bin", f"printf '%s' '{tags()}'; exit 0", f"src/e-no-type.bin not supported: {TEXT}"),
    ("f-fails.bin", "echo 'Error: Unknown file type' >&2; exit 1", f"src/f-fails.bin not supported: {TEXT}"),
    ("g-killed.bin", "kill -KILL $$", f"src/g-killed.bin not supported: {TEXT}"),
    ("h-garbage.bin", "printf 'not json'; exit 0", f"src/h-garbage.bin not supported: {TEXT}"),
    ("i-nothing.bin", "printf '[]'; exit 0", f"src/i-nothing.bin not supported: {TEXT}"),
    # The content check decides for a JPEG, whatever exiftool calls it.
    ("photo.jpg", f"printf '%s' '{tags('image/png')}'; exit 0", "copy src/photo.jpg -> arch/2021/02/photo.jpg"),
]


# Both tables also run with long-running exiftool processes.
class TypesTest(ZarnTestCase):
    mode_variables = ("ZARN_STAY_OPEN", "ZARN_JOURNAL")

    def standin_env(self):
        log = self.path("asked.log")
        cases = "".join(f'  *{name}) {say};;\n' for name, say, _ in STANDIN_CASES)
        body = f'echo "$2" >> {log}\ncase "$2" in\n{cases}esac'
        bin_dir = write_standin_exiftool(self.path("bin"), body=body, answer="[{}]")
        return self.env(PATH=f"{bin_dir}:/usr/bin:/bin")

    def make_sources(self):
        for name, _, _ in STANDIN_CASES:
            self.write(f"src/{name}", (JPEG_HEAD if name.endswith(".jpg") else b"plain text\n") + name.encode())

    def asked(self):
        with open(self.path("asked.log")) as f:
            return sorted(set(f.read().split()))

    def test_filed_by_mime_type_and_never_ended_by_what_exiftool_says_of_a_non_media_file(self):
        self.make_sources()
        env = self.standin_env()
        r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR",
                          env=dict(env, ZARN_TYPES="image/heic,video/*"))
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, "".join(line + "\n" for _, _, line in STANDIN_CASES))
        filed = sorted(name for name, _, line in STANDIN_CASES if line.startswith("copy"))
        self.assertEqual(sorted(tree_checksums(self.path("arch"))), [f"2021/02/{name}" for name in filed])

    def test_unset_or_empty_asks_exiftool_about_media_files_only(self):
        self.make_sources()
        env = self.standin_env()
        for value in (None, ""):
            with self.subTest(ZARN_TYPES=value):
                shutil.rmtree(self.path("arch"), ignore_errors=True)
                if os.path.exists(self.path("asked.log")):
                    os.unlink(self.path("asked.log"))
                run_env = dict(env)
                if value is not None:
                    run_env["ZARN_TYPES"] = value
                r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR", env=run_env)
                self.assertEqual((r.status, r.stderr), (0, ""))
                expected = "".join(
                    (line if name == "photo.jpg" else f"src/{name} not supported: {TEXT}") + "\n"
                    for name, _, line in STANDIN_CASES)
                self.assertEqual(r.stdout, expected)
                self.assertEqual(self.asked(), ["src/photo.jpg"])

    def test_an_exiftool_that_cannot_be_found_still_ends_the_run(self):
        self.write("src/notes.txt", b"plain text\n")
        r = self.run_zarn("-source", "src", "-destination", "arch/%YR",
                          env=self.env(PATH=self.path("nowhere"), ZARN_TYPES="all"))
        self.assertEqual((r.status, r.stdout), (1, ""))
        self.assertEqual(r.stderr, 'exec: "exiftool": executable file not found in $PATH\n')

    def test_bad_lists_end_zarn_before_the_walk(self):
        for value in ("jpg", ",", "image/heic,,video/*", "text/plain", "image/", "*/*", "image/heic video/mp4"):
            with self.subTest(ZARN_TYPES=value):
                r = self.run_zarn("-source", "src", "-destination", "arch/%YR", env=self.env(ZARN_TYPES=value))
                self.assertEqual((r.status, r.stdout), (2, ""))
                self.assertEqual(r.stderr, f'ZARN_TYPES="{value}": want media types such as image/heic, '
                                           "families image/* or video/*, or all, separated by commas\n")
                self.assertFalse(os.path.exists(self.path("arch")))


@unittest.skipUnless(have_exiftool(), "exiftool is not installed")
class RealExiftoolTypesTest(ZarnTestCase):
    mode_variables = ("ZARN_STAY_OPEN", "ZARN_JOURNAL")

    # Made here: see tests/data/types/make.sh; the MOV and PNG are bundled media.
    # Each file: the type its first bytes show, and the month of its capture date.
    FILES = {
        os.path.join(TYPES_DIR, "phone.heic"): ("application/octet-stream", "2024/03"),
        os.path.join(TYPES_DIR, "animation.gif"): ("image/gif", "2019/07"),
        os.path.join(MEDIA_DIR, "clip.mov"): ("application/octet-stream", "2022/08"),
        os.path.join(MEDIA_DIR, "picture.png"): ("image/png", "2020/02"),
    }

    def test_phone_and_screen_files_filed_under_their_capture_dates_only_when_listed(self):
        os.makedirs(self.path("src"))
        for source in self.FILES:
            shutil.copyfile(source, self.path("src", os.path.basename(source)))
        names = sorted(os.path.basename(source) for source in self.FILES)
        dates = {os.path.basename(source): date for source, (_, date) in self.FILES.items()}
        sniffed = {os.path.basename(source): kind for source, (kind, _) in self.FILES.items()}
        r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR", env=self.env(ZARN_TYPES="all"))
        self.assertEqual((r.status, r.stderr), (0, ""))
        self.assertEqual(r.stdout, "".join(f"copy src/{n} -> arch/{dates[n]}/{n}\n" for n in names))
        self.assertEqual(sorted(tree_checksums(self.path("arch"))), sorted(f"{dates[n]}/{n}" for n in names))
        r = self.run_zarn("-source", "src", "-destination", "unlisted/%YR/%mmmR")
        self.assertEqual((r.status, r.stderr), (0, ""))
        if self.journalled:
            # The journal answers for an unchanged source archived before,
            # without a read, so no type is looked at.
            self.assertEqual(r.stdout, "".join(f"skipping src/{n}, file arch/{dates[n]}/{n} already exists\n"
                                               for n in names))
        else:
            self.assertEqual(r.stdout, "".join(f"src/{n} not supported: {sniffed[n]}\n" for n in names))
        self.assertFalse(os.path.exists(self.path("unlisted")))


if __name__ == "__main__":
    unittest.main()
