"""zarn-undo: a run's copies and moves taken back from its journal, what
changed since kept, and an undo killed at any moment finished by running it
again, nothing lost and nothing done twice.

zarn's own journal lines are written here by a small helper, exactly as zarn
writes them (the format in zarn(1), JOURNAL FORMAT), for files this module
copies and moves itself: the identities are those os.lstat reports."""

import base64
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import time
import unittest

from zarntest import UNDO_USAGE, ZARN_UNDO, ZarnTestCase, tree_checksums
RUN_ID = "20261231T120000Z-4242-0badcafe"


def fs_bytes(path):
    return os.fsencode(path)


def path_json(path):
    """A path as the journal writes it: a string when it is UTF-8, else its bytes in base64."""
    raw = fs_bytes(path)
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return {"b64": base64.b64encode(raw).decode("ascii")}


def identity(path):
    st = os.lstat(path)
    return {"dev": st.st_dev, "ino": st.st_ino, "size": st.st_size, "mtime": st.st_mtime_ns, "ctime": st.st_ctime_ns}


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Journal:
    """Writes a run's records as zarn does: one JSON object per line, each
    line written whole and flushed."""

    def __init__(self, path, run=RUN_ID):
        self.path = path
        self.run = run

    def append(self, record):
        line = json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n"
        fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
        try:
            os.write(fd, line.encode("utf-8"))
            os.fdatasync(fd)
        finally:
            os.close(fd)

    def start(self, source, destination, move):
        self.append({"record": "run", "run": self.run, "time": "2026-12-31T12:00:00.000+00:00",
                     "version": "0.1.0", "source": path_json(source), "destination": destination,
                     "move": move, "dryRun": False, "knobs": {"ZARN_JOBS": "4"}})

    def dir(self, path):
        self.append({"record": "dir", "run": self.run, "path": path_json(path)})

    def file(self, action, src, src_id, dst, sha=None, family=None):
        record = {"record": "file", "run": self.run, "action": action,
                  "src": {"path": path_json(src), **src_id}, "dst": {"path": path_json(dst), **identity(dst)}}
        if sha is not None:
            record["sha256"] = sha
        if family is not None:
            record["family"] = family
        record["recorded"] = time.time_ns()
        self.append(record)

    def end(self, transferred):
        self.append({"record": "end", "run": self.run, "time": "2026-12-31T12:00:01.000+00:00",
                     "account": {"transferred": transferred, "alreadyThere": 0, "failed": 0},
                     "interrupted": False})

    def records(self):
        """The records, as zarn-undo reads them: a line that does not parse
        (one a killed writer tore) is passed over."""
        records = []
        with open(self.path, "rb") as f:
            for line in f.read().split(b"\n"):
                try:
                    records.append(json.loads(line))
                except ValueError:
                    pass
        return records


def make_dirs(journal, path):
    """Creates path's missing directories, recording each as zarn does, outermost first."""
    missing = []
    while not os.path.isdir(path):
        missing.append(path)
        path = os.path.dirname(path)
    for d in reversed(missing):
        os.mkdir(d)
        journal.dir(d)


def place(journal, src, dst, move, with_sha=True, family=None):
    """Files one source as zarn would, and records it."""
    src_id = identity(src)
    sha = sha256_of(src)
    make_dirs(journal, os.path.dirname(dst))
    if move and os.stat(src).st_dev == os.stat(os.path.dirname(dst)).st_dev:
        os.rename(src, dst)
    else:
        shutil.copyfile(src, dst)
        with open(dst, "rb+") as f:
            os.fsync(f.fileno())
        if move:
            os.unlink(src)
    journal.file("move" if move else "copy", src, src_id, dst, sha if with_sha else None, family)


class UndoTestCase(ZarnTestCase):
    def setUp(self):
        super().setUp()
        if not ZARN_UNDO or not os.path.exists(ZARN_UNDO):
            self.skipTest("ZARN_UNDO_BIN does not name the built zarn-undo")
        self.journal = Journal(self.path("journal.jsonl"))

    def undo(self, *args):
        return self.run_zarn(*args, binary=ZARN_UNDO)

    def source_tree(self, root, files):
        """Writes files (relative name -> bytes) under root."""
        for name, data in files.items():
            full = os.path.join(root, name)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
        return tree_checksums(root)

    def archive_with_old_photo(self, archive):
        os.makedirs(os.path.join(archive, "2023"), exist_ok=True)
        with open(os.path.join(archive, "2023", "old.jpg"), "wb") as f:
            f.write(b"there before the run")
        return sorted(os.path.relpath(os.path.join(d, n), archive)
                      for d, dirs, files in os.walk(archive) for n in dirs + files)

    def listing(self, root):
        return sorted(os.path.relpath(os.path.join(d, n), root)
                      for d, dirs, files in os.walk(root) for n in dirs + files)


SOURCE_FILES = {
    "a.jpg": b"\xff\xd8 photo a",
    "sub/b.jpg": b"\xff\xd8 photo b" * 1000,
    "sub/caf\xe9 latin1.jpg".encode("latin-1").decode("utf-8", "surrogateescape"): b"\xff\xd8 latin one",
    'sub/new\nline "quoted" \\.jpg': b"\xff\xd8 awkward",
    "IMG_1.CR2": b"raw primary",
    "IMG_1.JPG": b"\xff\xd8 jpeg beside the raw",
    "IMG_1.xmp": b"<xmp/>",
}
FAMILY = ["IMG_1.CR2", "IMG_1.JPG", "IMG_1.xmp"]  # the primary first, as zarn reports them


def as_text(lines):
    return "".join(line + "\n" for line in lines)


def destination_of(name):
    month = "03" if name.startswith("sub/") else "04"
    return os.path.join("2024", month, os.path.basename(name))


class UndoRunTest(UndoTestCase):
    def file_run(self, src_root, archive, move, family, with_sha=True):
        """A run over SOURCE_FILES in byte order; the family's companions are
        placed before the primary, and recorded after it, as zarn does."""
        self.journal.start(src_root, archive + "/%YR/%mmmR", move)
        names = sorted(SOURCE_FILES, key=fs_bytes)
        order = []  # (name, family) in the order of the records
        for name in names:
            if family and name in FAMILY:
                if name == FAMILY[0]:
                    order.extend((member, 1) for member in FAMILY)
                continue
            order.append((name, None))
        placed_first = {n: i for i, n in enumerate(FAMILY[1:] + FAMILY[:1])}
        for name, fam in order:
            if fam is not None and name == FAMILY[0]:
                # Placing the family: companions, then the primary; records in line order.
                ids = {}
                for member in sorted(FAMILY, key=placed_first.get):
                    src = os.path.join(src_root, member)
                    ids[member] = (identity(src), sha256_of(src))
                    dst = os.path.join(archive, destination_of(member))
                    make_dirs(self.journal, os.path.dirname(dst))
                    if move and os.stat(src).st_dev == os.stat(os.path.dirname(dst)).st_dev:
                        os.rename(src, dst)
                    else:
                        shutil.copyfile(src, dst)
                        if move:
                            os.unlink(src)
                for member in FAMILY:
                    self.journal.file("move" if move else "copy", os.path.join(src_root, member),
                                      ids[member][0], os.path.join(archive, destination_of(member)),
                                      ids[member][1] if with_sha else None, 1)
                continue
            if fam is not None:
                continue
            place(self.journal, os.path.join(src_root, name), os.path.join(archive, destination_of(name)), move,
                  with_sha)
        self.journal.end(len(names))
        return order

    def expected_lines(self, order, src_root, archive, move, dry=False):
        groups = []
        for name, fam in reversed(order):
            if fam is None:
                groups.append([name])
            elif name == FAMILY[-1]:
                groups.append([FAMILY[0]] + FAMILY[:0:-1])
        lines = []
        for group in groups:
            for name in group:
                dst = os.path.join(archive, destination_of(name))
                word = f"move {dst} -> {os.path.join(src_root, name)}" if move else f"remove {dst}"
                lines.append(("[dryrun] " if dry else "") + word)
        return lines

    def test_undo_puts_the_source_tree_back_and_the_archive_as_it_was(self):
        cases = [(how, family, sha) for how in ("copy", "move", "move across file systems")
                 for family in (False, True) for sha in (True, False)]
        for how, family, with_sha in cases:
            with self.subTest(how=how, family=family, sha=with_sha):
                base = self.path(f"{how}-{family}-{with_sha}".replace(" ", "_"))
                src_root = os.path.join(base, "src")
                archive = (os.path.join(self.dir_on_other_file_system(), "archive")
                           if how == "move across file systems" else os.path.join(base, "archive"))
                self.journal = Journal(os.path.join(base, "journal.jsonl"))
                move = how != "copy"
                pristine = self.source_tree(src_root, SOURCE_FILES)
                archive_before = self.archive_with_old_photo(archive)
                order = self.file_run(src_root, archive, move, family, with_sha)
                if move:
                    # An emptied source directory removed since: the undo makes it again.
                    os.rmdir(os.path.join(src_root, "sub"))
                self.assertNotEqual(self.listing(archive), archive_before)

                dry = self.undo("-journal", self.journal.path, "-run", RUN_ID, "-dry-run")
                self.assertEqual((dry.status, dry.stderr), (0, ""))
                self.assertEqual(dry.stdout, as_text(self.expected_lines(order, src_root, archive, move, True)))
                self.assertNotEqual(self.listing(archive), archive_before)
                self.assertEqual(self.journal.records()[-1]["record"], "end")

                result = self.undo("-journal", self.journal.path, "-run", RUN_ID)
                self.assertEqual((result.status, result.stderr), (0, ""))
                # The files newest first (paths may hold line breaks), then the directories, deepest first.
                expected = as_text(self.expected_lines(order, src_root, archive, move))
                self.assertEqual(result.stdout[:len(expected)], expected)
                dir_lines = result.stdout[len(expected):].split("\n")
                self.assertEqual(dir_lines.pop(), "")
                self.assertEqual(sorted(dir_lines), sorted(f"remove {os.path.join(archive, d)}"
                                                           for d in ("2024", "2024/03", "2024/04")))
                self.assertEqual(dir_lines[-1], f"remove {os.path.join(archive, '2024')}")

                self.assertEqual(tree_checksums(src_root), pristine)
                self.assertEqual(self.listing(archive), archive_before)

                again = self.undo("-journal", self.journal.path, "-run", RUN_ID)
                self.assertEqual((again.status, again.stdout, again.stderr),
                                 (0, f"nothing left to undo for run {RUN_ID}\n", ""))
                self.assertEqual(tree_checksums(src_root), pristine)

    def test_what_changed_since_the_run_is_kept(self):
        def edit(dst, src):
            with open(dst, "ab") as f:
                f.write(b" edited")

        def move_away(dst, src):
            os.rename(dst, dst + ".elsewhere")

        def replace(dst, src):
            with open(dst, "rb") as f:
                data = f.read()
            os.unlink(dst)
            with open(dst, "wb") as f:
                f.write(data)

        def take_source(dst, src):
            os.makedirs(os.path.dirname(src), exist_ok=True)
            with open(src, "wb") as f:
                f.write(b"a new file at the source path")

        def wrong_sha(dst, src):
            records = self.journal.records()
            for record in records:
                if record["record"] == "file" and record["dst"]["path"] == path_json(dst):
                    record["sha256"] = "0" * 64
            with open(self.journal.path, "w", encoding="utf-8") as f:
                for record in records:
                    f.write(json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n")

        cases = [
            ("copy", edit, "changed since the run"),
            ("copy", move_away, "changed since the run"),
            ("copy", replace, "changed since the run"),
            ("copy", wrong_sha, "changed since the run"),
            ("move", edit, "changed since the run"),
            ("move", move_away, "changed since the run"),
            ("move", replace, "changed since the run"),
            ("move", wrong_sha, "changed since the run"),
            ("move", take_source, "{src} exists"),
        ]
        for how, change, reason in cases:
            with self.subTest(how=how, change=change.__name__):
                base = self.path(f"{how}-{change.__name__}")
                src_root, archive = os.path.join(base, "src"), os.path.join(base, "archive")
                self.journal = Journal(os.path.join(base, "journal.jsonl"))
                files = {"a.jpg": b"photo a", "b.jpg": b"photo b"}
                self.source_tree(src_root, files)
                self.journal.start(src_root, archive, how == "move")
                for name in sorted(files):
                    place(self.journal, os.path.join(src_root, name), os.path.join(archive, name), how == "move")
                self.journal.end(2)
                changed_dst, changed_src = os.path.join(archive, "a.jpg"), os.path.join(src_root, "a.jpg")
                with open(changed_dst if change is not take_source else os.path.join(archive, "a.jpg"), "rb") as f:
                    archived = f.read()
                change(changed_dst, changed_src)

                result = self.undo("-journal", self.journal.path, "-run", RUN_ID)
                self.assertEqual((result.status, result.stderr), (0, ""))
                other = (f"move {archive}/b.jpg -> {src_root}/b.jpg" if how == "move" else f"remove {archive}/b.jpg")
                self.assertEqual(result.stdout,
                                 f"{other}\nkept {changed_dst}: {reason.format(src=changed_src)}\n")
                if change in (edit, replace, wrong_sha, take_source):
                    with open(changed_dst, "rb") as f:
                        data = f.read()
                    self.assertEqual(data, archived + (b" edited" if change is edit else b""))
                if change is take_source:
                    with open(changed_src, "rb") as f:
                        self.assertEqual(f.read(), b"a new file at the source path")
                self.assertTrue(os.path.isdir(archive))
                again = self.undo("-journal", self.journal.path, "-run", RUN_ID)
                self.assertEqual(again.stdout, f"nothing left to undo for run {RUN_ID}\n")

    def test_lists_the_runs_newest_last(self):
        first = Journal(self.journal.path, "run-one")
        first.start(self.path("card"), "/archive/%YR", False)
        first.end(3)
        second = Journal(self.journal.path, "run-two")
        second.start(self.path("caf\xe9".encode("latin-1").decode("utf-8", "surrogateescape")), "/a/%YR", True)
        with open(self.journal.path, "ab") as f:
            f.write(b"not a record\n{\"record\":\"end\",\"run\":\"run-two\"")  # torn: ignored
        result = self.undo("-journal", self.journal.path)
        self.assertEqual((result.status, result.stderr), (0, ""))
        self.assertEqual(result.stdout,
                         f"run-one 2026-12-31T12:00:00.000+00:00 copy {self.path('card')} -> /archive/%YR: "
                         "transferred 3, alreadyThere 0, failed 0\n"
                         f"run-two 2026-12-31T12:00:00.000+00:00 move {self.path('caf')}\udce9 -> /a/%YR: "
                         "did not finish\n")

    def test_exit_statuses_and_messages(self):
        Journal(self.journal.path).start(self.path("src"), "/a", False)
        usage = UNDO_USAGE
        cases = [
            (["-journal", self.journal.path, "-run", "no-such-run"], 1, "",
             f"no run no-such-run in {self.journal.path}\n"),
            (["-journal", self.path("missing")], 1, "", f"open {self.path('missing')}: no such file or directory\n"),
            (["-journal", self.path("missing"), "-run", RUN_ID], 1, "",
             f"open {self.path('missing')}: no such file or directory\n"),
            ([], 2, "", "-journal flag is required\n"),
            (["-run", RUN_ID], 2, "", "-journal flag is required\n"),
            (["-source", "x"], 2, "", "flag provided but not defined: -source\n" + usage),
            (["-journal"], 2, "", "flag needs an argument: -journal\n" + usage),
            (["--help"], 0, "", usage),
            (["-h", "-journal", self.journal.path], 0, "", usage),
            (["-journal", self.journal.path, "-run", RUN_ID], 0, f"nothing left to undo for run {RUN_ID}\n", ""),
        ]
        for args, status, stdout, stderr in cases:
            with self.subTest(args=args):
                result = self.undo(*args)
                self.assertEqual((result.status, result.stdout, result.stderr), (status, stdout, stderr))


KILLED_ROUNDS = 4
KILL_FILES = 50


class KilledUndoTest(UndoTestCase):
    """An undo killed with SIGKILL at random moments, then run again until one
    completes: every source back, every copy gone, nothing kept (an undo
    that did a step twice would find its own work in the way)."""

    def setUp(self):
        super().setUp()
        self.rng = random.Random(20261231)

    def run_killed_rounds(self, move, archive, forget_undo_records=False):
        src_root = self.path("src")
        files = {f"d{i % 5}/IMG_{i:04d}.jpg": bytes([i]) * (1000 + 97 * i) for i in range(KILL_FILES)}
        pristine = self.source_tree(src_root, files)
        archive_before = self.archive_with_old_photo(archive)
        self.journal.start(src_root, archive + "/%YR", move)
        for name in sorted(files):
            family = 7 if name.startswith("d3/") else None
            place(self.journal, os.path.join(src_root, name), os.path.join(archive, "2024", name), move,
                  family=family)
        self.journal.end(KILL_FILES)

        outputs = []
        for _ in range(100):
            proc = subprocess.Popen([ZARN_UNDO, "-journal", self.journal.path, "-run", RUN_ID],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env())
            # Killed after a random number of its lines, a random instant later.
            stop_after = self.rng.randrange(0, KILL_FILES)
            lines = []
            while len(lines) < stop_after:
                line = proc.stdout.readline()
                if not line:
                    break
                lines.append(line)
            time.sleep(self.rng.uniform(0, 0.002))
            proc.send_signal(signal.SIGKILL)
            out, err = proc.communicate()
            outputs.append((b"".join(lines) + out).decode("utf-8", "surrogateescape"))
            self.assertEqual(err, b"")
            if forget_undo_records:
                records = [r for r in self.journal.records() if r["record"] != "undo"]
                with open(self.journal.path, "w", encoding="utf-8") as f:
                    for record in records:
                        f.write(json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n")
            if proc.returncode == 0:
                break
            self.assertEqual(proc.returncode, -signal.SIGKILL)
        final = self.undo("-journal", self.journal.path, "-run", RUN_ID)
        return pristine, archive_before, outputs, final, src_root, archive

    def check(self, pristine, archive_before, outputs, final, src_root, archive):
        self.assertEqual(final.status, 0)
        self.assertEqual(final.stderr, "")
        everything = "".join(outputs) + final.stdout
        self.assertNotIn("kept ", everything)
        self.assertEqual(tree_checksums(src_root), pristine)
        self.assertEqual(self.listing(archive), archive_before)
        again = self.undo("-journal", self.journal.path, "-run", RUN_ID)
        self.assertEqual(again.stdout, f"nothing left to undo for run {RUN_ID}\n")

    def test_a_killed_undo_run_again_loses_nothing_and_does_nothing_twice(self):
        other = self.dir_on_other_file_system()
        for round_number in range(KILLED_ROUNDS):
            for how in ("copy", "move", "move across file systems"):
                with self.subTest(round=round_number, how=how):
                    archive = os.path.join(other if how == "move across file systems" else self.tmp, "archive")
                    self.tmp_round(round_number, how, archive)
                    self.check(*self.run_killed_rounds(how != "copy", archive))

    def test_the_rounds_catch_an_undo_that_forgets_what_it_did(self):
        # The same rounds, but each killed undo's records are lost: the next
        # undo finds the work done in its way, which the check must see.
        caught = 0
        for move in (False, True):
            archive = self.path("archive")
            self.tmp_round(0, move, archive)
            try:
                self.check(*self.run_killed_rounds(move, archive, forget_undo_records=True))
            except AssertionError:
                caught += 1
        self.assertEqual(caught, 2)

    def tmp_round(self, round_number, how, archive):
        """A fresh place for the round's trees and journal."""
        for tree in (self.path("src"), archive):
            shutil.rmtree(tree, ignore_errors=True)
        self.journal = Journal(self.path(f"journal-{round_number}-{how}.jsonl".replace(" ", "_")))


if __name__ == "__main__":
    unittest.main()
