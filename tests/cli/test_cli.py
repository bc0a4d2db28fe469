"""The command line: options, the parser's messages, the usage text, the
required-option checks and the exit statuses."""

import os
import unittest

from zarntest import USAGE, ZarnTestCase



class CommandLineTest(ZarnTestCase):
    def setUp(self):
        super().setUp()
        # A source without a single candidate, so that a run that gets going
        # ends at once with nothing to do.
        self.src = self.path("src")
        os.makedirs(os.path.join(self.src, "sub"))
        self.write("src/.hidden.jpg", b"\xff\xd8\xff")
        self.dst = self.path("dst")

    def assertRun(self, args, status, stderr, stdout=""):
        result = self.run_zarn(*args)
        self.assertEqual((result.status, result.stdout, result.stderr), (status, stdout, stderr), result)

    def test_no_arguments(self):
        self.assertRun([], 2, "-source flag is required\n")

    def test_help_requests(self):
        for args in (["-h"], ["-help"], ["--help"], ["--h"], ["-h=x"],
                     # No walk starts: the missing source would end the run otherwise.
                     ["-source", self.path("missing"), "-destination", self.dst, "-help"]):
            with self.subTest(args=args):
                self.assertRun(args, 0, USAGE)

    def test_parse_failures(self):
        cases = [
            (["-x"], "flag provided but not defined: -x"),
            (["-source", self.src, "-destination", self.dst, "--Move"], "flag provided but not defined: -Move"),
            (["-source"], "flag needs an argument: -source"),
            (["-source", self.src, "-destination"], "flag needs an argument: -destination"),
            (["---source", self.src], "bad flag syntax: ---source"),
            (["-=x"], "bad flag syntax: -=x"),
            (["-move=yes"], 'invalid boolean value "yes" for -move: parse error'),
            (["-dry-run=\t"], 'invalid boolean value "\\t" for -dry-run: parse error'),
            (["-mtime", "1.5"], 'invalid value "1.5" for flag -mtime: parse error'),
            (["-mtime", "1__0"], 'invalid value "1__0" for flag -mtime: parse error'),
            (["-mtime=9223372036854775808"], 'invalid value "9223372036854775808" for flag -mtime: value out of range'),
            (["-mtime", b"\xff\"x"], 'invalid value "\\xff\\"x" for flag -mtime: parse error'),
            # Parsing stops at the first failure.
            (["-x", "-h"], "flag provided but not defined: -x"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertRun(args, 2, message + "\n" + USAGE)

    def test_required_options_in_order(self):
        cases = [
            ([], "-source flag is required"),
            (["-destination", self.dst], "-source flag is required"),
            (["-source", "", "-destination", self.dst], "-source flag is required"),
            (["-source=", "-destination", self.dst], "-source flag is required"),
            (["-source", self.src], "-destination flag is required"),
            (["-source", self.src, "-destination="], "-destination flag is required"),
            # A boolean takes no separate value: "false" ends the options, so
            # the source after it is never read.
            (["-move", "false", "-source", self.src, "-destination", self.dst], "-source flag is required"),
            (["-destination", self.dst, "--", "-source", self.src], "-source flag is required"),
            (["-destination", self.dst, "-", "-source", self.src], "-source flag is required"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertRun(args, 2, message + "\n")

    def test_accepted_forms_run_to_completion(self):
        cases = [
            ["-source", self.src, "-destination", self.dst],
            ["--source=" + self.src, "--destination=" + self.dst],
            ["-source=" + self.src, "-destination", self.dst, "-move", "-dry-run=true", "-interactive=0"],
            ["-source", "x", "-source", self.src, "-destination", self.dst],
            ["-mtime", "-7", "-source", self.src, "-destination", self.dst],
            ["-mtime=0x10", "-source", self.src, "-destination", self.dst],
            ["-mtime", "0b1_0", "-source", self.src, "-destination", self.dst],
            # What follows the options is ignored.
            ["-source", self.src, "-destination", self.dst, "extra", "-x"],
            ["-source", self.src, "-destination", self.dst, "--", "-x"],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assertRun(args, 0, "")
        self.assertFalse(os.path.exists(self.dst))

    def test_source_that_begins_with_a_hyphen(self):
        # -source takes "-move" as its value; there is no such directory.
        self.assertRun(["-source", "-move", "-destination", self.dst], 1,
                       "lstat -move: no such file or directory\n")

    def test_missing_source_ends_the_run(self):
        missing = self.path("no", "such")
        self.assertRun(["-source", missing, "-destination", self.dst], 1,
                       f"lstat {missing}: no such file or directory\n")


if __name__ == "__main__":
    unittest.main()
