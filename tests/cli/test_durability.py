"""The order of the flushes, traced with strace: before a file's line is
written, a copy's bytes are flushed before the copy gets its name, and its
name is flushed (by a flush of its directory that began after the name was
given); a move across file systems removes its source only after that, and
before the line. The parent of each directory the run creates is flushed once,
not once per file. Also with several copies and moves in flight at once."""

import os
import re
import shutil
import subprocess
import unittest
from dataclasses import dataclass

from zarntest import ZARN, ZarnTestCase

JPEG_HEAD = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"
NAMES = [f"IMG_{i:02d}.jpg" for i in range(12)]

# Patterns over the text of a call, its entry and exit joined. A descriptor
# keeps the path strace -y shows for it, which for an unnamed file holds its
# inode: 6</tmp/…/arch/2020/01/#1234>(deleted).
DESCRIPTOR = r'\d+<[^>]*>(?:\(deleted\))?'
FSYNC = re.compile(rf'^fsync\(({DESCRIPTOR})\) += 0$')
DIR_FSYNC = re.compile(r'^fsync\(\d+<([^>]*)>\) += 0$')
LINK = re.compile(rf'^linkat\(({DESCRIPTOR}), "", [^,]+, "([^"]+)", AT_EMPTY_PATH\) += 0$')
UNNAMED = re.compile(rf'^openat\(.*O_TMPFILE.*\) += ({DESCRIPTOR})$')
UNLINK = re.compile(r'^unlink\("([^"]+)"\) += 0$')
MKDIR = re.compile(r'^mkdir\("([^"]+)", 0755\) += 0$')
WRITE_OUT = re.compile(r'^write\(1<[^>]*>, "(.*)", \d+\) += \d+$')
REPORT = re.compile(r'^(?:copy|move) (.*) -> (.*)$')

# A line of strace -f: the id of the thread, then a call whole, its entry
# ("… <unfinished ...>") or its exit ("<... NAME resumed>…").
TRACE_LINE = re.compile(r'^(\d+) +(?:<\.\.\. \w+ resumed>(.*)|(\w+\(.*))$')
UNFINISHED = " <unfinished ...>"


@dataclass
class Call:
    text: str  # e.g. 'fsync(5</tmp/arch>) = 0'
    begin: int  # the trace line of its entry
    end: int  # the trace line of its exit


def calls(lines):
    """The calls of a trace, in the order in which they began."""
    done, pending = [], {}
    for i, line in enumerate(lines):
        m = TRACE_LINE.match(line)
        if not m:
            continue  # a signal
        pid, rest, whole = m.groups()
        if whole is None:
            text, begin = pending.pop(pid)
            done.append(Call(text + rest, begin, i))
        elif whole.endswith(UNFINISHED):
            pending[pid] = (whole[:-len(UNFINISHED)], i)
        else:
            done.append(Call(whole, i, i))
    return sorted(done, key=lambda call: call.begin)


def matching(trace, pattern, test=lambda m: True):
    """(call, match) for each call of trace that pattern matches and test takes."""
    return [(call, m) for call in trace if (m := pattern.match(call.text)) and test(m)]


# A table over ZARN_JOBS: one file at a time, and up to four in flight.
class FlushOrderTest(ZarnTestCase):
    mode_variables = ("ZARN_JOBS", "ZARN_JOURNAL")

    def traced_run(self, src, move):
        """Files the JPEGs of NAMES, made in src, under strace; returns the
        trace's calls and, for each line written on standard output, the write
        and the line's match of REPORT."""
        for i, name in enumerate(NAMES):
            with open(os.path.join(src, name), "wb") as f:
                f.write(JPEG_HEAD + bytes([i]) * (5000 + 40000 * i))
        bin_dir = self.path("bin")
        os.makedirs(bin_dir, exist_ok=True)
        with open(os.path.join(bin_dir, "exiftool"), "w") as f:
            f.write("#!/bin/sh\nprintf '[{\"DateTimeOriginal\":\"2020:01:02 03:04:05\"}]'\n")
        os.chmod(os.path.join(bin_dir, "exiftool"), 0o755)

        trace_file = self.path("trace")
        # LeakSanitizer (in the ASan build) cannot run under a tracer.
        env = self.env(PATH=f"{bin_dir}:/usr/bin:/bin", ASAN_OPTIONS="detect_leaks=0")
        proc = subprocess.run(
            ["strace", "-f", "-y", "-qq", "-s", "4096", "-o", trace_file,
             "-e", "trace=openat,fsync,linkat,unlink,mkdir,write",
             ZARN, "-source", src, "-destination", "arch/%YR/%mmmR"] + (["-move"] if move else []),
            cwd=self.tmp, env=env, capture_output=True, timeout=120)
        verb = "move" if move else "copy"
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(proc.stdout.decode(), "".join(f"{verb} {src}/{n} -> arch/2020/01/{n}\n" for n in NAMES))
        with open(trace_file) as f:
            trace = calls(f.read().splitlines())
        written = [(call, report) for call, m in matching(trace, WRITE_OUT)
                   for line in m.group(1).split("\\n") if (report := REPORT.match(line))]
        self.assertEqual("".join(f"{report.group(0)}\n" for _, report in written), proc.stdout.decode())
        return trace, written

    def test_each_line_comes_after_its_file_is_flushed(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        archive_dir = os.path.realpath(self.path("arch", "2020", "01"))
        for move in (False, True):
            with self.subTest("move across file systems" if move else "copy"):
                shutil.rmtree(self.path("arch"), ignore_errors=True)
                src = self.dir_on_other_file_system() if move else self.path("src")
                os.makedirs(src, exist_ok=True)
                trace, written = self.traced_run(src, move)
                for write, report in written:
                    src_file, dst = report.groups()
                    with self.subTest(line=report.group(0)):
                        links = matching(trace, LINK, lambda m: m.group(2) == dst)
                        self.assertEqual(len(links), 1, "the copy is not named once")
                        link, link_match = links[0]
                        unnamed = max((call for call, m in matching(trace, UNNAMED)
                                       if m.group(1) == link_match.group(1) and call.end < link.begin),
                                      key=lambda call: call.end)
                        data_flushes = [call for call, m in matching(trace, FSYNC)
                                        if m.group(1) == link_match.group(1) and unnamed.end < call.begin
                                        and call.end < link.begin]
                        self.assertTrue(data_flushes, "the bytes are not flushed before the link")
                        name_flushes = [call for call, _ in matching(trace, DIR_FSYNC, lambda m: m.group(1) == archive_dir)
                                        if link.end < call.begin and call.end < write.begin]
                        self.assertTrue(name_flushes, "no flush of the directory begun after the link ends before the line")
                        unlinks = [call for call, _ in matching(trace, UNLINK, lambda m: m.group(1) == src_file)]
                        if not move:
                            self.assertEqual(unlinks, [], "a copy removed its source")
                            continue
                        self.assertEqual(len(unlinks), 1, "the source is not removed once")
                        self.assertLess(min(call.end for call in name_flushes), unlinks[0].begin,
                                        "the source goes before its copy's name is flushed")
                        self.assertLess(unlinks[0].end, write.begin, "the line comes before the source goes")
                self.check_created_directories(trace)

    def check_created_directories(self, trace):
        created = matching(trace, MKDIR)
        self.assertEqual([m.group(1) for _, m in created], ["arch", "arch/2020", "arch/2020/01"])
        first_link = matching(trace, LINK)[0][0]
        for mkdir, m in created:
            parent = os.path.dirname(os.path.realpath(self.path(m.group(1))))
            # Once after the mkdir (a journal beside the archive flushes the
            # directory that names it before, at its open).
            flushes = [call for call, _ in matching(trace, DIR_FSYNC, lambda f: f.group(1) == parent)
                       if mkdir.end < call.begin]
            self.assertEqual(len(flushes), 1, f"{parent} flushed {len(flushes)} times after its mkdir")
            self.assertLess(flushes[0].end, first_link.begin, f"{parent} flushed out of order")


if __name__ == "__main__":
    unittest.main()
