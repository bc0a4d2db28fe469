"""Power cuts at every change of a small run: the archive lies on a file
system that forgets what was not flushed (powercut_fs.py), the power fails
after the K-th change, for K from 0 to the run's last change, and what
survived is checked against what zarn promised:

- every file named in a line zarn printed ("copy SRC -> DST", "move SRC ->
  DST") is at DST, whole, with its source's bytes (after the cut every call
  fails, so a line printed after it still claims a file made durable before);
- a moved file is at its source or whole in the archive, never lost;
- no name in the archive holds anything but a whole source file: no torn
  copy, no empty name;
- run again over what survived, on a mount without a cut, zarn completes the
  archive exactly as an uninterrupted run files it: no `_001` beside a file
  that survived, no hidden temporary file left.

Some campaigns keep a journal (ZARN_JOURNAL) on the cut file system, beside
the archive, which the cut run creates; there also:

- every line printed before the cut, "skipping SRC, file DST already exists"
  too, has its file record in the journal that survived: that source, that
  destination, the action the line says (copy, move, exists);
- every whole line of that journal is a record; a last line without its line
  feed (a record the cut tore) is passed over, as zarn passes over it;
- the rerun, given the same journal, keeps what survived of it, starts its
  first record on a line of its own after a torn one, writes whole records
  only, and has each line it prints on record.

The source lies on the temporary directory (a copy, a move across file
systems: its removal, which the cut cannot undo, must wait until the copy is
durable) or on the same file system (a move within it). The cuts come with
ZARN_JOBS=1 and 4, and once more with torn writes, where the bytes written
since a file's last flush survive as a random prefix. Copiers with known
faults, two of them in keeping a journal, run under the same harness, which
must catch each of them. A journal that zarn creates in a directory that
nothing else it does flushes survives a cut, since zarn flushes that
directory when it creates the journal: one test shows it.

`make test` cuts after every 40th change (the 20th, the 60th, ...) and the
last, and a campaign with a journal and torn writes also just after two
writes of the journal, before their flush; the row with
ZARN_POWER_CUT_EVERY=1 (`make check`) after every change, from none (K = 0)
to the last, but a campaign with a journal just before and just after each
change of the journal, the campaigns without one cutting every other change."""

import base64
import functools
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from dataclasses import dataclass, field

import powercut_fs
from zarntest import MEDIA_DIR, ZARN, ZarnTestCase, have_exiftool

FS_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "powercut_fs.py")
# Every how many changes the power is cut; the long row sets 1.
CUT_EVERY = int(os.environ.get("ZARN_POWER_CUT_EVERY") or 40)
TEMPLATE = "%YR/%mmmR"
TORN_SEED = 20261231
# The modification time of every source file, for the files dated by it.
MTIME = 1623758400  # 2021-06-15 12:00 UTC
LINE = re.compile(r"^(copy|move) (.*) -> (.*)$")
ALREADY_THERE = re.compile(r"^skipping (.*), file (.*) already exists$")
# Where a campaign with a journal keeps it: on the cut file system, beside the
# archive, created by the cut run.
JOURNAL = "journal.jsonl"
RECORD_KINDS = {"run", "end", "dir", "file", "hash", "plan", "undo"}
TEMPORARY = re.compile(r"^\.zarn-\d+-\d+\.tmp$")
# A cut run may fail (status 1, its failures on standard error), but not with
# a sanitizer's report: ASan exits with status 1 too, UBSan goes on.
SANITIZER_REPORT = re.compile(r"Sanitizer|runtime error:")


@functools.cache
def fuse_python():
    """An interpreter that has fusepy: this one, or Debian's, where
    python3-fusepy installs it; None when neither has."""
    for python in (sys.executable, "/usr/bin/python3"):
        if python and os.path.exists(python) and subprocess.run(
                [python, "-c", "import fusepy"], capture_output=True).returncode == 0:
            return python
    return None


def why_no_power_cut_fs():
    if not os.path.exists("/dev/fuse"):
        return "no /dev/fuse"
    if fuse_python() is None:
        return "fusepy is not installed (Debian's python3-fusepy)"
    if os.geteuid() != 0 and shutil.which("fusermount") is None:
        return "mounting a FUSE file system needs root or fusermount"
    return None


class PowerCutMount:
    """powercut_fs served at mount_point, until stop()."""

    def __init__(self, work, mount_point):
        self.out_image = os.path.join(work, "out.img")
        self.report_path = os.path.join(work, "report.json")
        self.errors_path = os.path.join(work, "powercut_fs.err")
        self.mount_point = mount_point
        with open(self.errors_path, "wb") as errors:
            self.proc = subprocess.Popen([fuse_python(), FS_SCRIPT, mount_point], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, stderr=errors)
        if self.proc.stdout.readline() != b"ready\n":
            self.proc.wait(timeout=60)
            raise OSError(f"powercut_fs did not mount: {self.errors()}")

    def errors(self):
        """What powercut_fs wrote on standard error: an operation's exception."""
        with open(self.errors_path, "rb") as f:
            return f.read().decode(errors="replace").strip()

    def command(self, **request):
        self.proc.stdin.write(json.dumps(request).encode() + b"\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().decode(errors="replace")
        if answer != "ok\n":
            raise OSError(f"powercut_fs: {request}: {answer.strip() or 'no answer'}")

    def load(self, image_path, cut_after=None, torn_seed=None):
        """What the mount holds from now on; the power fails after cut_after
        changes (None: never)."""
        self.command(load=image_path, cut_after=cut_after, torn=torn_seed)

    def save(self):
        """(image, report): what survives the power failing now, or without a
        cut everything, and the changes made since the load."""
        self.command(save=self.out_image, report=self.report_path)
        with open(self.report_path) as f:
            report = json.load(f)
        return powercut_fs.read_image(self.out_image), report

    def stop(self):
        """Unmounts; returns the errors() of the whole mount."""
        if self.proc.poll() is None:
            try:
                self.proc.communicate(timeout=60)  # the end of its commands
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if os.path.ismount(self.mount_point):
            subprocess.run(["umount", "-l", self.mount_point], capture_output=True)
        return self.errors()


@dataclass
class Layout:
    """Where a campaign's source and archive lie."""
    name: str
    verb: str  # "copy" or "move"
    source_on_cut_fs: bool


COPY = Layout("copy", "copy", False)
MOVE_WITHIN = Layout("move within the file system", "move", True)
MOVE_ACROSS = Layout("move across file systems", "move", False)


# What a cut can break, one kind per guarantee.
PRINTED = "printed files not there whole"
LOST = "moved files lost"  # neither at their source nor archived
NOT_WHOLE = "names not whole"  # holding a torn copy, nothing, or no source's bytes
RERUN = "rerun findings"  # what a rerun files other than an uninterrupted run
CRASHED = "crashed runs"  # an exit status other than 0 or 1, or a sanitizer's report
UNRECORDED = "printed lines not on record"  # no record of the line in the journal that survived
JOURNAL_BROKEN = "journal lines broken"  # a whole line that is no record, a record run into a torn line
KINDS = (PRINTED, LOST, NOT_WHOLE, RERUN, CRASHED, UNRECORDED, JOURNAL_BROKEN)


@dataclass
class Finding:
    kind: str
    path: str  # in the archive, or the source's relative path for LOST
    text: str
    cut_after: int = -1

    def __str__(self):
        return f"{self.text} (cut after change {self.cut_after})"


@dataclass
class Figures:
    """What a campaign did and found."""
    changes: int = 0
    cuts: int = 0
    lines_checked: int = 0
    lines_looked_up: int = 0  # in the journal that survived: those lines and the already-there ones
    torn_journals: int = 0  # cuts after which the journal ended in a torn line
    findings: list = field(default_factory=list)

    def of_kind(self, kind):
        return [f for f in self.findings if f.kind == kind]

    def summary(self):
        found = ", ".join(f"{len(self.of_kind(kind))} {kind}" for kind in KINDS)
        journal = f", {self.lines_looked_up} looked up in the journal ({self.torn_journals} torn)" \
            if self.lines_looked_up else ""
        return f"{self.changes} changes, {self.cuts} cuts, {self.lines_checked} lines checked{journal}: {found}"


def describe(data, sources):
    """What a file that is not a whole source holds."""
    if not data:
        return "an empty file"
    for name, whole in sources.items():
        if len(data) < len(whole) and whole.startswith(data):
            return f"a torn copy of {name} ({len(data)} of {len(whole)} bytes)"
    return f"{len(data)} bytes of no source"


def state_digest(image, files):
    """A digest of an image's names (directories too) and bytes, and of
    files, relative path -> bytes."""
    digest = hashlib.sha256()
    for listing in (powercut_fs.image_listing(image), sorted(files.items())):
        for rel, data in listing:
            digest.update(f"{rel}\0{-1 if data is None else len(data)}\0".encode("utf-8", "surrogateescape"))
            digest.update(data or b"")
        digest.update(b"\0")
    return digest.hexdigest()


def is_temporary(rel):
    return TEMPORARY.match(os.path.basename(rel)) is not None


def is_hidden(rel):
    return os.path.basename(rel).startswith(".")


def final_names(image):
    """Relative path -> bytes of the archive's files, hidden ones left out."""
    return {rel: data for rel, data in powercut_fs.image_files(image, "arch").items() if not is_hidden(rel)}


def record_path(value):
    """A path as a record holds it (text, or {"b64": BYTES}), as a line prints it."""
    if isinstance(value, dict) and "b64" in value:
        return base64.b64decode(value["b64"]).decode("utf-8", "surrogateescape")
    return value


def read_journal(data):
    """(records, broken, torn) of a journal's bytes: the records of its whole
    lines, the whole lines that are no record, and its last line when that
    lacks its line feed (b"" when there is none), which a reader passes over."""
    *whole, torn = data.split(b"\n")
    records, broken = [], []
    for line in whole:
        try:
            record = json.loads(line)
        except ValueError:
            record = None
        if isinstance(record, dict) and record.get("record") in RECORD_KINDS:
            records.append(record)
        else:
            broken.append(line)
    return records, broken, torn


def on_record(records):
    """(action, source, destination) of each file record, the paths as lines print them."""
    recorded = set()
    for r in records:
        src, dst = r.get("src"), r.get("dst")
        if r["record"] == "file" and isinstance(src, dict) and isinstance(dst, dict):
            recorded.add((r.get("action"), record_path(src.get("path")), record_path(dst.get("path"))))
    return recorded


def journalled_lines(out):
    """(action, source, destination, line) of each line a file record stands
    for: "copy", "move", and "exists" for an already-there line."""
    lines = []
    for line in out.splitlines():
        if m := LINE.match(line):
            lines.append((m.group(1), m.group(2), m.group(3), line))
        elif m := ALREADY_THERE.match(line):
            lines.append(("exists", m.group(1), m.group(2), line))
    return lines


def unrecorded(lines, records, context=""):
    """A finding for each line that no record stands for, its text after context."""
    recorded = on_record(records)
    return [Finding(UNRECORDED, dst, f"{context}printed, not on record: {line}")
            for action, src, dst, line in lines if (action, src, dst) not in recorded]


class PowerCutHarness:
    """Runs a tool (zarn, or a faulty copier) over one layout, cuts the power
    at changes of its run, and lists what each cut broke. With a journal (its
    path relative to the cut file system's root), the tool keeps one there."""

    def __init__(self, test, layout, tool, torn_seed=None, journal=None):
        self.test = test
        self.layout = layout
        self.tool = tool  # (source, archive, journal or None) -> argv, env
        self.torn_seed = torn_seed
        self.journal = journal
        self.work = tempfile.mkdtemp(dir=test.tmp, prefix="harness-")
        self.mount_point = os.path.join(self.work, "mnt")
        os.mkdir(self.mount_point)
        self.real_source = os.path.join(self.work, "src")
        self.pristine = test.pristine_files
        self.initial_image = os.path.join(self.work, "initial.img")
        self.reruns = {}
        self.mount = PowerCutMount(self.work, self.mount_point)
        test.addCleanup(self.mount.stop)
        stage = os.path.join(self.work, "stage")
        os.mkdir(stage)
        if layout.source_on_cut_fs:
            shutil.copytree(test.pristine_dir, os.path.join(stage, "src"))
        if journal:
            os.makedirs(os.path.join(stage, os.path.dirname(journal)), exist_ok=True)
        powercut_fs.write_image(powercut_fs.image_from_directory(stage), self.initial_image)
        shutil.rmtree(stage)

    @property
    def source(self):
        return os.path.join(self.mount_point, "src") if self.layout.source_on_cut_fs else self.real_source

    @property
    def archive(self):
        return os.path.join(self.mount_point, "arch")

    def mounted_run(self, image_path, cut_after=None, torn_seed=None):
        """The tool's run on the state of image_path: (exit status, stdout,
        stderr, image after, report)."""
        self.mount.load(image_path, cut_after, torn_seed)
        journal = os.path.join(self.mount_point, self.journal) if self.journal else None
        argv, env = self.tool(self.source, self.archive, journal)
        proc = subprocess.run(argv, cwd=self.work, env=env, capture_output=True, timeout=300)
        image, report = self.mount.save()
        return proc.returncode, proc.stdout.decode(errors="surrogateescape"), \
            proc.stderr.decode(errors="surrogateescape"), image, report

    def fresh_real_source(self):
        shutil.rmtree(self.real_source, ignore_errors=True)
        if not self.layout.source_on_cut_fs:
            shutil.copytree(self.test.pristine_dir, self.real_source)

    def printed_lines(self, out):
        """(source's relative path, archive's relative path, line) of each line
        that reports a file filed."""
        return [(os.path.relpath(m.group(2), self.source), os.path.relpath(m.group(3), self.archive), m.group(0))
                for line in out.splitlines() if (m := LINE.match(line))]

    def reference(self):
        """The uncut run: its changes, the archive it files, and the source of
        each file filed."""
        self.fresh_real_source()
        status, out, err, image, report = self.mounted_run(self.initial_image)
        self.test.assertEqual((status, err), (0, ""), out)
        self.test.assertIn(f"{self.layout.verb} ", out)
        sources = {dst: src for src, dst, _ in self.printed_lines(out)}
        return report["log"], powercut_fs.image_files(image, "arch"), sources

    def cut_points(self, log, every):
        """After every `every`-th change of the run, from the middle of the
        first stretch of `every` (None: none of these), and after its last.
        With a journal and every change asked for, just before and just after
        each change of the journal instead: the campaigns without one cut
        every other change, and only at the journal's changes do the lines
        printed and the records kept move apart. With a journal and torn
        writes, also just after two writes of the journal before their flush
        (a third and two thirds of the way through), where a record survives
        in part."""
        changes = len(log)
        journal = [k + 1 for k, change in enumerate(log)
                   if self.journal and change.split(" ")[1] == f"/{self.journal}"]
        if every == 1 and journal:
            cuts = {k - 1 for k in journal} | set(journal)
        else:
            cuts = set(range(every // 2, changes, every) if every else ())
        writes = [k for k in journal if log[k - 1].startswith("write ")]
        if writes and self.torn_seed is not None:
            cuts |= {writes[len(writes) // 3], writes[2 * len(writes) // 3]}
        return sorted(cuts | {changes})

    def campaign(self, every=CUT_EVERY):
        """Cuts the power at the cut_points of the run and checks what each cut
        left."""
        log, self.reference_archive, self.reference_sources = self.reference()
        figures = Figures(changes=len(log))
        for cut_after in self.cut_points(log, every):
            figures.cuts += 1
            findings = self.cut_and_check(cut_after, figures)
            for finding in findings:
                finding.cut_after = cut_after
            figures.findings += findings
        self.test.assertEqual(self.mount.stop(), "", "powercut_fs failed in an operation")
        return figures

    def cut_and_check(self, cut_after, figures):
        self.fresh_real_source()
        seed = None if self.torn_seed is None else self.torn_seed + cut_after
        status, out, err, survived, _ = self.mounted_run(self.initial_image, cut_after, seed)
        if status not in (0, 1) or SANITIZER_REPORT.search(err):
            return [Finding(CRASHED, "", f"the run ended with status {status}: {err.strip()}")]
        lines = self.printed_lines(out)
        figures.lines_checked += len(lines)
        findings = self.printed_files_missing(lines, survived) + self.named_but_not_whole(survived)
        if self.layout.verb == "move":
            findings += self.sources_lost(survived)
        if self.journal:
            findings += self.journal_findings(out, survived, figures)
        findings += self.rerun_findings(survived)
        return findings

    def journal_of(self, image):
        """The journal's bytes in the image; None where it has no such file."""
        return powercut_fs.image_files(image).get(self.journal)

    def journal_findings(self, out, survived, figures):
        """Every line printed before the cut is on record in the journal that
        survived, whose whole lines are all records."""
        journal = self.journal_of(survived)
        records, broken, torn = read_journal(journal or b"")
        lines = journalled_lines(out)
        figures.lines_looked_up += len(lines)
        figures.torn_journals += bool(torn)
        return unrecorded(lines, records, "" if journal is not None else "no journal survived, ") + [
            Finding(JOURNAL_BROKEN, self.journal, f"a line of the journal is no record: {line!r}") for line in broken]

    def rerun_journal_findings(self, survived, after, out):
        """The rerun keeps the journal that survived and appends to it: its
        first record on a line of its own after a torn one, its own lines whole
        records, each line it printed on record."""
        before, now = self.journal_of(survived) or b"", self.journal_of(after) or b""
        if not now.startswith(before):
            return [Finding(JOURNAL_BROKEN, self.journal, "after the rerun, the journal lacks what survived")]
        # Read from the start of the torn line, as a reader of the whole journal does.
        torn_before = before.rsplit(b"\n", 1)[-1]
        records, broken, torn = read_journal(torn_before + now[len(before):])
        findings = [Finding(JOURNAL_BROKEN, self.journal,
                            f"after the rerun, a line of the journal is no record: {line!r}")
                    for line in broken if line != torn_before]
        if torn:
            findings.append(Finding(JOURNAL_BROKEN, self.journal, f"after the rerun, the journal ends torn: {torn!r}"))
        return findings + unrecorded(journalled_lines(out), records, "after the rerun, ")

    def printed_files_missing(self, lines, survived):
        archive = powercut_fs.image_files(survived, "arch")
        findings = []
        for src, dst, line in lines:
            data = archive.get(dst)
            if data is None:
                findings.append(Finding(PRINTED, dst, f"printed, not there: {line}"))
            elif data != self.pristine[src]:
                findings.append(Finding(PRINTED, dst, f"printed, {describe(data, self.pristine)} there: {line}"))
        return findings

    def named_but_not_whole(self, survived):
        wholes = set(self.pristine.values())
        return [Finding(NOT_WHOLE, rel, f"{rel} holds {describe(data, self.pristine)}")
                for rel, data in final_names(survived).items() if data not in wholes]

    def sources_now(self, survived):
        if self.layout.source_on_cut_fs:
            return powercut_fs.image_files(survived, "src")
        return read_tree(self.real_source)

    def sources_lost(self, survived):
        archived = set(final_names(survived).values())
        now = self.sources_now(survived)
        return [Finding(LOST, rel, f"lost: {rel}, neither at its source nor in the archive")
                for rel, whole in self.pristine.items() if now.get(rel) != whole and whole not in archived]

    def rerun_findings(self, survived):
        """What a rerun over the state that survived finds wrong; a state met
        before is not run again (most changes leave nothing new on disk)."""
        state = state_digest(survived, {} if self.layout.source_on_cut_fs else self.sources_now(survived))
        if state not in self.reruns:
            self.reruns[state] = self.rerun(survived)
        return [Finding(f.kind, f.path, f.text) for f in self.reruns[state]]

    def rerun(self, survived):
        recovered = os.path.join(self.work, "recovered.img")
        powercut_fs.write_image(survived, recovered)
        status, out, err, after, _ = self.mounted_run(recovered)
        if (status, err) != (0, ""):
            return [Finding(RERUN, "", f"the rerun failed with status {status}: {err.strip()}")]
        findings = self.differences_from_reference(powercut_fs.image_files(after, "arch"))
        if self.journal:
            findings += self.rerun_journal_findings(survived, after, out)
        return findings

    def differences_from_reference(self, archive):
        reference = self.reference_archive
        extra = [Finding(RERUN, rel, f"after the rerun, {rel} is {'left' if is_temporary(rel) else 'extra'}")
                 for rel in sorted(set(archive) - set(reference))]
        missing = [Finding(RERUN, rel, f"after the rerun, {rel} is missing")
                   for rel in sorted(set(reference) - set(archive))]
        differing = [Finding(RERUN, rel, f"after the rerun, {rel} differs")
                     for rel in sorted(set(archive) & set(reference)) if archive[rel] != reference[rel]]
        return extra + missing + differing


# Faulty copiers, each printing zarn's line after each file it files, into a
# flat archive: python3 COPIER SOURCE ARCHIVE VERB [JOURNAL]. One given a
# journal opens it first (its name made durable with the archive's) and
# appends a file record in zarn's format for each file filed (record).
COPIER_HEAD = r"""
import json, os, sys
source, archive, verb = sys.argv[1:4]
journal = os.open(sys.argv[4], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644) if len(sys.argv) > 4 else None

def record(src, dst):
    return (json.dumps({"record": "file", "run": str(os.getpid()), "action": verb,
                        "src": {"path": src}, "dst": {"path": dst}}) + "\n").encode()

def flush(path):
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)

def read(path):
    with open(path, "rb") as f:
        return f.read()

os.makedirs(archive, exist_ok=True)
flush(os.path.dirname(archive))  # the archive directory itself is durable
for root, dirs, names in os.walk(source):
    dirs.sort()
    for name in sorted(names):
        src, dst = os.path.join(root, name), os.path.join(archive, name)
        if os.path.exists(dst) and read(dst) == read(src):
            continue
"""

# Copies and renames into place; flushes none of its copies or their names.
NEVER_FLUSHES = COPIER_HEAD + r"""
        part = os.path.join(archive, "." + name + ".part")
        with open(part, "wb") as f:
            f.write(read(src))
        os.replace(part, dst)
        print(f"{verb} {src} -> {dst}", flush=True)
"""

# Flushes the copy, renames it into place, removes the source of a move; the
# new name is never flushed.
FLUSHES_FILE_NOT_DIRECTORY = COPIER_HEAD + r"""
        part = os.path.join(archive, "." + name + ".part")
        with open(part, "wb") as f:
            f.write(read(src))
            f.flush()
            os.fsync(f.fileno())
        os.replace(part, dst)
        if verb == "move":
            os.unlink(src)
        print(f"{verb} {src} -> {dst}", flush=True)
"""

# Claims the final name durably, then writes the bytes into it in pieces and
# flushes them: the name is there before its bytes are.
NAMES_BEFORE_WRITTEN = COPIER_HEAD + r"""
        with open(dst, "wb") as f:
            flush(archive)
            data = read(src)
            for at in range(0, len(data), 16384):
                f.write(data[at:at + 16384])
                f.flush()
            os.fsync(f.fileno())
        print(f"{verb} {src} -> {dst}", flush=True)
"""

# Files each copy durably (its bytes, then its name) and only then removes a
# move's source: the two below add the journal's faults alone.
DURABLE_COPY = COPIER_HEAD + r"""
        part = os.path.join(archive, "." + name + ".part")
        with open(part, "wb") as f:
            f.write(read(src))
            f.flush()
            os.fsync(f.fileno())
        os.replace(part, dst)
        flush(archive)
        if verb == "move":
            os.unlink(src)
"""

# Appends each record and prints its line; the journal is never flushed.
JOURNAL_NEVER_FLUSHED = DURABLE_COPY + r"""
        os.write(journal, record(src, dst))
        print(f"{verb} {src} -> {dst}", flush=True)
"""

# Flushes each record before its line, but appends it to whatever the journal
# ends in: after a torn last line the record runs into it.
JOURNAL_RUNS_INTO_A_TORN_LINE = DURABLE_COPY + r"""
        os.write(journal, record(src, dst))
        os.fsync(journal)
        print(f"{verb} {src} -> {dst}", flush=True)
"""


def make_sources(src):
    """The bundled media as a card holds them, and, made as a camera or an
    editor writes them: JPEGs of their own dates and sizes (one large enough
    to take several writes), one with its XMP sidecar (a family), and a
    second dump of one photo."""
    shutil.copytree(MEDIA_DIR, os.path.join(src, "a"))
    made = os.path.join(src, "b")
    os.makedirs(made)
    base = os.path.join(MEDIA_DIR, "has-lens-info.jpg")
    for name, date, tail in (("IMG_3001.jpg", "2022:03:04 05:06:07", 300 << 10),
                             ("IMG_3002.jpg", "2022:03:04 05:06:08", 70 << 10),
                             ("IMG_3003.jpg", "2022:03:05 10:00:00", 1000)):
        path = os.path.join(made, name)
        shutil.copyfile(base, path + ".jpg")
        subprocess.run(["exiftool", "-q", "-q", "-overwrite_original", f"-DateTimeOriginal={date}", path + ".jpg"],
                       check=True, stdin=subprocess.DEVNULL)
        with open(path + ".jpg", "ab") as f:
            f.write(bytes((i * 131 + len(name)) % 251 for i in range(tail)))
        os.rename(path + ".jpg", path)
    subprocess.run(["exiftool", "-q", "-q", "-o", os.path.join(made, "IMG_3003.xmp"),
                    os.path.join(made, "IMG_3003.jpg")], check=True, stdin=subprocess.DEVNULL)
    shutil.copyfile(os.path.join(MEDIA_DIR, "test.jpg"), os.path.join(made, "test.jpg"))
    for root, _, names in os.walk(src):
        for name in names:
            os.utime(os.path.join(root, name), (MTIME, MTIME))


def read_tree(root):
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            with open(os.path.join(directory, name), "rb") as f:
                files[os.path.relpath(os.path.join(directory, name), root)] = f.read()
    return files


_module_tmp = None


def module_tmp():
    """A temporary directory for the module's tests, removed at its end."""
    global _module_tmp
    if _module_tmp is None:
        _module_tmp = tempfile.mkdtemp(prefix="zarn-powercut-")
    return _module_tmp


def tearDownModule():
    if _module_tmp is not None:
        shutil.rmtree(_module_tmp, ignore_errors=True)


@functools.cache
def pristine_sources():
    """The directory of the sources every campaign starts from, made once."""
    pristine = os.path.join(module_tmp(), "pristine")
    make_sources(pristine)
    return pristine


@functools.cache
def why_no_mount():
    """Why powercut_fs cannot be mounted here, or None."""
    why = why_no_power_cut_fs()
    if why:
        return why
    mount_point = tempfile.mkdtemp(dir=module_tmp(), prefix="mnt-")
    try:
        errors = PowerCutMount(module_tmp(), mount_point).stop()
    except OSError as e:
        return f"cannot mount powercut_fs here: {e}"
    return f"powercut_fs failed: {errors}" if errors else None


@unittest.skipUnless(have_exiftool(), "exiftool not installed")
class PowerCutTestCase(ZarnTestCase):
    """Skipped where powercut_fs cannot mount."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        why = why_no_mount()
        if why:
            raise unittest.SkipTest(why)
        cls.pristine_dir = pristine_sources()
        cls.pristine_files = read_tree(cls.pristine_dir)

    def zarn(self, jobs, verb):
        """A tool for the harness: zarn with ZARN_JOBS=jobs and families, the
        real exiftool's answers replayed by one long-running stand-in (the runs
        are many and short)."""
        paths = [os.path.join(self.pristine_dir, rel) for rel in sorted(self.pristine_files)]
        env = self.replaying_env(paths)
        env.update(ZARN_JOBS=str(jobs), ZARN_COMPANIONS="1", ZARN_STAY_OPEN="1")

        def tool(source, archive, journal):
            move = ["-move"] if verb == "move" else []
            argv = [ZARN, "-source", source, "-destination", os.path.join(archive, TEMPLATE)] + move
            return argv, dict(env, ZARN_JOURNAL=journal) if journal else env
        return tool

    def copier(self, name, script, verb):
        """A tool for the harness: the copier of script, in a file of its own."""
        path = os.path.join(self.tmp, re.sub(r"\W+", "-", name) + ".py")
        with open(path, "w") as f:
            f.write(script)

        def tool(source, archive, journal):
            return [sys.executable, path, source, archive, verb] + ([journal] if journal else []), self.env()
        return tool


class ZarnPowerCutTest(PowerCutTestCase):
    """zarn loses nothing, wherever the power fails."""

    def test_every_line_survives_every_cut(self):
        # (layout, ZARN_JOBS, torn writes, a journal); a rename writes no bytes to tear.
        cases = [(COPY, 1, False, False), (COPY, 4, False, False), (COPY, 1, True, False), (COPY, 4, True, False),
                 (MOVE_WITHIN, 1, False, False), (MOVE_WITHIN, 4, False, False),
                 (MOVE_ACROSS, 1, False, False), (MOVE_ACROSS, 4, False, False),
                 (MOVE_ACROSS, 1, True, False), (MOVE_ACROSS, 4, True, False),
                 (COPY, 1, True, True), (MOVE_WITHIN, 4, False, True), (MOVE_ACROSS, 4, True, True)]
        for layout, jobs, torn, journal in cases:
            what = f"{layout.name}, ZARN_JOBS={jobs}" + (", torn writes" if torn else "") + \
                (", a journal" if journal else "")
            with self.subTest(what):
                harness = PowerCutHarness(self, layout, self.zarn(jobs, layout.verb), TORN_SEED if torn else None,
                                          JOURNAL if journal else None)
                figures = harness.campaign()
                print(f"\n{what}: {figures.summary()}", file=sys.stderr)
                self.assertGreater(figures.lines_checked, 0)
                self.assertEqual([str(f) for f in figures.findings], [])
                if journal:
                    self.assertGreater(figures.lines_looked_up, figures.lines_checked)  # already-there lines too
                if journal and torn and jobs == 1:
                    # One run's changes come in one order: a cut within a record tears it.
                    self.assertGreater(figures.torn_journals, 0, "no cut left a torn journal line")


class NewJournalInItsOwnDirectoryTest(PowerCutTestCase):
    """A journal that the run creates in a directory of its own, which nothing
    else the run does flushes: unless zarn flushes the directory that names
    the new file, a cut takes the journal with every record in it. The run's
    last change is cut and the journal checked as in the campaigns."""

    figures = None

    def campaign(self):
        cls = type(self)
        if cls.figures is None:
            harness = PowerCutHarness(self, COPY, self.zarn(1, "copy"), journal="journals/archive.jsonl")
            cls.figures = harness.campaign(None)
            print(f"\na new journal in its own directory: {cls.figures.summary()}", file=sys.stderr)
        return cls.figures

    def test_the_run_files_everything_and_the_rerun_completes(self):
        figures = self.campaign()
        self.assertGreater(figures.lines_looked_up, 0)
        self.assertEqual([str(f) for f in figures.findings if f.kind != UNRECORDED], [])

    def test_every_printed_line_is_on_record(self):
        self.assertEqual([str(f) for f in self.campaign().of_kind(UNRECORDED)], [])


class FaultyCopierTest(PowerCutTestCase):
    """The harness catches copiers that break the guarantees."""

    def test_each_faulty_copier_is_caught(self):
        # (what, copier, layout, torn writes, a journal, the kind it must be
        # caught as, a text such a finding must hold). The journal's copiers
        # are cut only where their faults show at once: after the last change
        # and, with torn writes, within two records (cut_points).
        cases = (
            ("never flushes", NEVER_FLUSHES, COPY, False, False, PRINTED, ""),
            ("flushes the file, not its directory", FLUSHES_FILE_NOT_DIRECTORY, MOVE_ACROSS, False, False, LOST, ""),
            ("names a file before it is written", NAMES_BEFORE_WRITTEN, COPY, True, False, NOT_WHOLE, "a torn copy"),
            ("never flushes its journal", JOURNAL_NEVER_FLUSHED, COPY, False, True, UNRECORDED, ""),
            ("runs a record into a torn line", JOURNAL_RUNS_INTO_A_TORN_LINE, COPY, True, True, JOURNAL_BROKEN,
             "after the rerun, a line of the journal is no record"),
        )
        for what, script, layout, torn, journal, caught_as, showing in cases:
            with self.subTest(what):
                copier = self.copier(what, script, layout.verb)
                harness = PowerCutHarness(self, layout, copier, TORN_SEED if torn else None,
                                          JOURNAL if journal else None)
                figures = harness.campaign(None if journal else CUT_EVERY)
                print(f"\n{what}: {figures.summary()}", file=sys.stderr)
                caught = [f for f in figures.of_kind(caught_as) if showing in f.text]
                self.assertTrue(caught, f"not caught as {caught_as!r}; found {[str(f) for f in figures.findings[:5]]}")


if __name__ == "__main__":
    unittest.main()
