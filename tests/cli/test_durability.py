"""The order of the flushes, traced with strace: a move across file systems
flushes the copy's bytes before it gives the copy its name, flushes the name
(its directory) before it removes the source, and flushes the parent of each
directory it creates once, not once per file."""

import os
import re
import shutil
import subprocess
import unittest

from zarntest import ZARN, ZarnTestCase

JPEG_HEAD = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"

FSYNC = re.compile(r'^\d+ +fsync\((\d+)<([^>]*)>')
LINK = re.compile(r'^\d+ +linkat\((\d+)<[^>]*>(?:\(deleted\))?, "", [^,]+, "([^"]+)", AT_EMPTY_PATH\) += 0')
UNNAMED = re.compile(r'^\d+ +openat\(.*O_TMPFILE.*\) = (\d+)<')
UNLINK = re.compile(r'^\d+ +unlink\("([^"]+)"\) += 0')
MKDIR = re.compile(r'^\d+ +mkdir\("([^"]+)", 0755\) += 0')


class FlushOrderTest(ZarnTestCase):
    def test_move_across_file_systems_flushes_before_it_names_and_names_before_it_removes(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        shm = self.dir_on_other_file_system()
        sources = []
        for i in range(3):
            sources.append(os.path.join(shm, f"IMG_{i}.jpg"))
            with open(sources[-1], "wb") as f:
                f.write(JPEG_HEAD + bytes([i]) * 5000)
        bin_dir = self.path("bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "exiftool"), "w") as f:
            f.write("#!/bin/sh\nprintf '[{\"DateTimeOriginal\":\"2020:01:02 03:04:05\"}]'\n")
        os.chmod(os.path.join(bin_dir, "exiftool"), 0o755)

        trace_file = self.path("trace")
        # LeakSanitizer (in the ASan build) cannot run under a tracer.
        env = self.env(PATH=f"{bin_dir}:/usr/bin:/bin", ASAN_OPTIONS="detect_leaks=0")
        proc = subprocess.run(
            ["strace", "-f", "-y", "-qq", "-o", trace_file,
             "-e", "trace=openat,fsync,linkat,unlink,mkdir",
             ZARN, "-source", shm, "-destination", "arch/%YR/%mmmR", "-move"],
            cwd=self.tmp, env=env, capture_output=True, timeout=120)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        with open(trace_file) as f:
            lines = f.read().splitlines()

        def first(pattern, start, test=lambda m: True):
            for i in range(start, len(lines)):
                m = pattern.match(lines[i])
                if m and test(m):
                    return i, m
            self.fail(f"no {pattern.pattern} after line {start}")

        archive_dir = self.path("arch", "2020", "01")
        for src in sources:
            with self.subTest(src=src):
                dst = "arch/2020/01/" + os.path.basename(src)
                link_at, link = first(LINK, 0, lambda m: m.group(2) == dst)
                # The last O_TMPFILE open of that descriptor number before the link.
                unnamed_at = max(i for i in range(link_at)
                                 if (m := UNNAMED.match(lines[i])) and m.group(1) == link.group(1))
                data_flushes = [i for i in range(unnamed_at, link_at)
                                if (m := FSYNC.match(lines[i])) and m.group(1) == link.group(1)]
                self.assertTrue(data_flushes, "the bytes are not flushed before the link")
                dir_flush_at, _ = first(FSYNC, link_at, lambda m: m.group(2) == archive_dir)
                unlink_at, _ = first(UNLINK, 0, lambda m: m.group(1) == src)
                self.assertLess(dir_flush_at, unlink_at, "the source goes before its copy's name is flushed")

        created = [m.group(1) for line in lines if (m := MKDIR.match(line))]
        self.assertEqual(created, ["arch", "arch/2020", "arch/2020/01"])
        for directory in created:
            parent = os.path.dirname(self.path(directory))
            flushes = [i for i, line in enumerate(lines) if (m := FSYNC.match(line)) and m.group(2) == parent]
            self.assertEqual(len(flushes), 1, f"{parent} flushed {len(flushes)} times")
            mkdir_at = next(i for i, line in enumerate(lines) if (m := MKDIR.match(line)) and m.group(1) == directory)
            first_link_at = next(i for i, line in enumerate(lines) if LINK.match(line))
            self.assertTrue(mkdir_at < flushes[0] < first_link_at, f"{parent} flushed out of order")


if __name__ == "__main__":
    unittest.main()
