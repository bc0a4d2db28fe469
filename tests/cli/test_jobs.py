"""ZARN_JOBS: metadata read ahead on several files at once, with output, errors
and questions exactly as one at a time."""

import os
import unittest

from zarntest import DATED_2020, MEDIA_DIR, ZarnTestCase, have_exiftool, write_standin_exiftool

JPEG_HEAD = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"


# Also run with long-running exiftool processes, one per job: as many reads at
# once, the same output and the same failure.
class JobsTest(ZarnTestCase):
    mode_variables = ("ZARN_STAY_OPEN", "ZARN_JOURNAL")

    def standin(self, body):
        """A stand-in exiftool running `body` (sh, $2 the file) and answering a
        fixed date; each run logs "+" when it starts and "-" when it ends."""
        log = self.path("runs.log")
        bin_dir = write_standin_exiftool(self.path("bin"), f"echo + >> {log}\n{body}\necho - >> {log}", DATED_2020)
        return f"{bin_dir}:/usr/bin:/bin"

    def most_at_once(self):
        running = most = 0
        with open(self.path("runs.log")) as f:
            for mark in f.read().split():
                running += 1 if mark == "+" else -1
                most = max(most, running)
        return most

    def make_jpegs(self, count):
        for i in range(count):
            self.write(f"src/IMG_{i:02d}.jpg", JPEG_HEAD + bytes([i]))

    def test_never_more_reads_at_once_than_asked(self):
        self.make_jpegs(12)
        path = self.standin("sleep 0.1")
        expected = None
        for jobs, most in ((None, 1), ("1", 1), ("3", 3), ("auto", max(1, min(len(os.sched_getaffinity(0)), 256)))):
            with self.subTest(jobs=jobs):
                extra = {} if jobs is None else {"ZARN_JOBS": jobs}
                if os.path.exists(self.path("runs.log")):
                    os.unlink(self.path("runs.log"))
                r = self.run_zarn("-source", "src", "-destination", "arch/%YR", "-dry-run",
                                  env=self.env(PATH=path, **extra))
                self.assertEqual((r.status, r.stderr), (0, ""))
                expected = expected or r.stdout
                self.assertEqual(r.stdout, expected)
                if most == 1:
                    self.assertEqual(self.most_at_once(), 1)
                else:
                    self.assertLessEqual(self.most_at_once(), most)
                    self.assertGreaterEqual(self.most_at_once(), 2, "nothing ran at once")

    def test_failed_read_in_the_middle_ends_the_run_as_at_one_job(self):
        # Earlier files answer slowly, so later reads finish first; IMG_03 fails.
        self.make_jpegs(8)
        path = self.standin('case "$2" in *IMG_0[0-2].jpg) sleep 0.3;; *IMG_03.jpg) exit 7;; esac')
        outcomes = []
        for jobs in ("1", "4"):
            with self.subTest(jobs=jobs):
                # Both runs start from nothing: with one journal the second
                # would find the first's copies of IMG_00 to IMG_02 in arch1.
                r = self.run_zarn("-source", "src", "-destination", f"arch{jobs}/%YR",
                                  env=self.env(PATH=path, ZARN_JOBS=jobs,
                                               **self.journal_apart(self.path(f"journal{jobs}.jsonl"))))
                self.assertEqual((r.status, r.stderr), (1, "exit status 7\n"))
                outcomes.append((r.stdout.replace(f"arch{jobs}/", "arch/"), sorted(os.listdir(self.path(f"arch{jobs}/2020")))))
        self.assertEqual(outcomes[0], outcomes[1])
        self.assertEqual(outcomes[0][1], ["IMG_00.jpg", "IMG_01.jpg", "IMG_02.jpg"], "no later file is placed")

    @unittest.skipUnless(have_exiftool(), "exiftool is not installed")
    def test_interactive_run_asks_in_walk_order(self):
        names = sorted(n for n in os.listdir(MEDIA_DIR) if n.lower().endswith((".jpg", ".jpeg", ".mp4")))[:4]
        self.copy_media(names)
        answers = b"y\nn\nyes\n"
        outputs = []
        for jobs in ("1", "4"):
            r = self.run_zarn("-source", "src", "-destination", "arch/%YR/%mmmR", "-interactive",
                              stdin=answers, env=self.env(ZARN_JOBS=jobs))
            self.assertEqual(r.status, 0, r.stderr)
            outputs.append((r.stdout, r.stderr))
            for root, _, files in os.walk(self.path("arch"), topdown=False):
                for name in files:
                    os.unlink(os.path.join(root, name))
        self.assertEqual(outputs[0], outputs[1])
        self.assertEqual(outputs[0][0].count("do you want to copy"), len(names))

    def test_bad_values_end_the_run_before_any_walk(self):
        for value in ("0", "-2", "two", "Auto", "1.5", " 3", ""):
            with self.subTest(value=value):
                r = self.run_zarn("-source", "no/such/dir", "-destination", "arch", env=self.env(ZARN_JOBS=value))
                if value == "":
                    self.assertEqual(r.stderr, "lstat no/such/dir: no such file or directory\n", "empty means 1")
                    continue
                self.assertEqual((r.status, r.stdout), (2, ""))
                self.assertEqual(r.stderr, f'ZARN_JOBS="{value}": want a positive whole number or auto\n')


if __name__ == "__main__":
    unittest.main()
