"""Shared helpers for zarn's black-box tests: the built binary, the real
exiftool, real files in temporary directories."""

import atexit
import hashlib
import importlib
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

ZARN = os.environ.get("ZARN_BIN", "")
ZARN_UNDO = os.environ.get("ZARN_UNDO_BIN", "")
DATA_DIR = os.environ.get("ZARN_TEST_DATA_DIR", os.path.join(os.path.dirname(__file__), "..", "data"))
MEDIA_DIR = os.path.join(DATA_DIR, "media")


def journal_of_the_test(test):
    """The journal of one test: a file in its temp dir, so that each test
    starts with none and its runs, a rerun included, share it."""
    return test.path("journal.jsonl")


# The run modes: a name and the environment zarn's runs get in it. One variable
# each, and all of them at once (combined). A value is a string, or a function
# of the test that gives its string when the test builds a run's environment
# (ZarnTestCase.env), for a value each test needs of its own. A table class
# names the variables it is a table over (ZarnTestCase.mode_variables) and then
# runs in every mode, with its runs given those of the mode's variables; a mode
# that gives a class what an earlier mode gave it skips the class. ctest runs
# each module once per mode that gives one of its classes something new, the
# mode named by ZARN_TEST_MODE (default when unset): cli.test_transfer[stay_open].
# `make test` runs the QUICK_MODES, `make check` every mode.
VARIABLE_MODES = {
    "jobs": {"ZARN_JOBS": "4"},
    "stay_open": {"ZARN_STAY_OPEN": "1"},
    "types": {"ZARN_TYPES": "all"},
    # With the tests' TZ=UTC an instant in UTC is shown as written, so the
    # tables hold unchanged while every video is asked the second question.
    "quicktime_utc": {"ZARN_QUICKTIME_UTC": "1"},
    # The tables hold no sidecars and no still beside a video of its stem.
    "companions": {"ZARN_COMPANIONS": "1"},
    "verify": {"ZARN_VERIFY": "1"},
    # A journal of each test's own. Every line keeps its form with it; where
    # a table's run learns from it what a run without one cannot know (a
    # source archived before, the same content under another name), the table
    # says so under ZarnTestCase.journalled.
    "journal": {"ZARN_JOURNAL": journal_of_the_test},
}
MODES = {
    "default": {},
    "combined": {name: value for env in VARIABLE_MODES.values() for name, value in env.items()},
    **VARIABLE_MODES,
}
QUICK_MODES = ("default", "combined")
MODE_VARIABLES = tuple(sorted(MODES["combined"]))

MODE = os.environ.get("ZARN_TEST_MODE") or "default"
if MODE not in MODES:
    raise ValueError(f"ZARN_TEST_MODE={MODE!r}: want one of {', '.join(MODES)}")

# What `zarn -h` and `zarn-undo -h` print on standard error, byte for byte.
with open(os.path.join(DATA_DIR, "usage.txt"), encoding="utf-8", newline="") as usage_file:
    USAGE = usage_file.read()
with open(os.path.join(DATA_DIR, "undo_usage.txt"), encoding="utf-8", newline="") as usage_file:
    UNDO_USAGE = usage_file.read()


class Result:
    def __init__(self, status, stdout, stderr):
        self.status = status
        self.stdout = stdout
        self.stderr = stderr

    def __repr__(self):
        return f"Result(status={self.status}, stdout={self.stdout!r}, stderr={self.stderr!r})"


class ZarnTestCase(unittest.TestCase):
    """A test case with a fresh temporary directory and an isolated HOME, so that
    no user exiftool configuration changes its answers."""

    # The mode variables (see MODES) this class is a table over: MODE_VARIABLES,
    # or some of them. Empty: the class runs in the default mode only.
    mode_variables = ()

    @classmethod
    def mode_env(cls, mode=MODE):
        """The variables the class's runs get in mode (a value may be a function
        of the test, see MODES)."""
        return {name: value for name, value in MODES[mode].items() if name in cls.mode_variables}

    @classmethod
    def first_mode(cls, mode=MODE):
        """The first mode that gives the class what mode gives it."""
        return next(first for first in MODES if cls.mode_env(first) == cls.mode_env(mode))

    @property
    def journalled(self):
        """Whether the test's runs keep a journal (ZARN_JOURNAL, the journal mode)."""
        return "ZARN_JOURNAL" in self.mode_env()

    def journal_apart(self, path):
        """The variables that give a run the journal at path in place of the
        test's, when the test's runs keep one: for a run that is to find none
        of what the test's other runs filed. Nothing in the other modes."""
        return {"ZARN_JOURNAL": path} if self.journalled else {}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if cls.first_mode() != MODE:
            raise unittest.SkipTest(f"runs with these variables in the {cls.first_mode()} mode")

    def setUp(self):
        if not ZARN or not os.path.exists(ZARN):
            self.skipTest("ZARN_BIN does not name the built binary")
        self.tmp = tempfile.mkdtemp(prefix="zarn-cli-")
        self.addCleanup(self._remove_tmp)
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)

    def _remove_tmp(self):
        for root, dirs, _ in os.walk(self.tmp):
            for d in dirs:
                full = os.path.join(root, d)
                if not os.path.islink(full):
                    try:
                        os.chmod(full, 0o755)
                    except OSError:
                        pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    def env(self, **extra):
        """The run's environment: the test's own, with the mode's variables
        and no others of them, then extra."""
        env = {k: v for k, v in os.environ.items() if k != "EXIFTOOL_HOME" and k not in MODE_VARIABLES}
        env["HOME"] = self.home
        env.update({name: value(self) if callable(value) else value for name, value in self.mode_env().items()})
        env.setdefault("TZ", "UTC")
        env.update(extra)
        return env

    def run_zarn(self, *args, stdin=b"", cwd=None, env=None, timeout=120, preexec_fn=None, binary=None,
                 stdout=subprocess.PIPE):
        """Runs the binary (or another copy of it); preexec_fn runs in the child
        before it starts. Standard output is captured unless stdout names
        another file for it, such as /dev/full."""
        argv = [binary or ZARN] + [a if isinstance(a, (bytes, str)) else str(a) for a in args]
        proc = subprocess.run(argv, input=stdin, stdout=stdout, stderr=subprocess.PIPE, cwd=cwd or self.tmp,
                              env=env or self.env(), timeout=timeout, preexec_fn=preexec_fn)
        return Result(proc.returncode, (proc.stdout or b"").decode("utf-8", "surrogateescape"),
                      proc.stderr.decode("utf-8", "surrogateescape"))

    def run_zarn_unprivileged(self, *args, **kwargs):
        """run_zarn without root's privileges (user and group nobody), so that
        permission bits apply to the run; a plain run_zarn when not root. The
        checkout may lie in a directory that nobody cannot enter, so nobody
        runs a copy of the binary from a place it can reach."""
        if os.geteuid() != 0:
            return self.run_zarn(*args, **kwargs)
        return self.run_zarn(*args, preexec_fn=_become_nobody, binary=_binary_for_nobody(), **kwargs)

    def dir_on_other_file_system(self):
        """A fresh directory under /dev/shm, removed after the test; skips the
        test when there is none or it shares the temp dir's file system."""
        if not os.path.isdir("/dev/shm"):
            self.skipTest("no /dev/shm")
        other = tempfile.mkdtemp(dir="/dev/shm", prefix="zarn-")
        self.addCleanup(shutil.rmtree, other, True)
        if os.stat(other).st_dev == os.stat(self.tmp).st_dev:
            self.skipTest("/dev/shm and the temp dir are on one file system")
        return other

    def open_up_for_nobody(self):
        """Makes every directory of the temp dir reachable and writable for the
        unprivileged user of run_zarn_unprivileged()."""
        for root, dirs, _ in os.walk(self.tmp):
            os.chmod(root, 0o777)

    def standin_env(self, body="", answer=None, protocol=True, status=True, prologue="", version=True,
                    bin_dir=None, **extra):
        """The run's environment with a stand-in exiftool (see
        write_standin_exiftool) in bin_dir (default: the temp dir's bin
        directory) first on PATH."""
        bin_dir = write_standin_exiftool(bin_dir or self.path("bin"), body, answer, protocol, status, prologue,
                                         version)
        return self.env(PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}", **extra)

    def replaying_env(self, paths, before="", **standin):
        """The run's environment for a test that needs the real exiftool's
        answers but not the real exiftool: a stand-in (see standin_env, which
        takes standin) runs the sh of before, then gives each file of paths the
        answer the real exiftool gave the first time this class asked (see
        real_exiftool_answers), and asks the real exiftool about any other."""
        cls = type(self)
        if "recorded_answers" not in vars(cls):
            cls.recorded_answers = real_exiftool_answers(paths, self.home)
        return self.standin_env(before + replaying_body(cls.recorded_answers), **standin)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)

    def write(self, rel, data=b"", mtime=None):
        full = self.path(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        if mtime is not None:
            os.utime(full, (mtime, mtime))
        return full

    def copy_media(self, names, dest_rel="src"):
        dest = self.path(dest_rel)
        os.makedirs(dest, exist_ok=True)
        for name in names:
            shutil.copyfile(os.path.join(MEDIA_DIR, name), os.path.join(dest, name))
        return dest


# What the stand-in exiftool answers for a file when given no other answer.
DATED_2020 = '[{"DateTimeOriginal":"2020:01:02 03:04:05"}]'

# The stand-in exiftool. It first runs the test's prologue, in its own
# process, then for each file it runs the test's body as a function:
# $2 is the file, $$ the stand-in's own process (`kill -KILL $$` kills it),
# $mode "one-process" or "stay-open", $options the options zarn gave beyond
# -json (such as "-G0 -a -CreateDate -ModifyDate"), and `hang` waits until
# the stand-in is killed (a zombie counts as dead, since nothing may reap it),
# leaving no process behind. Invoked as `exiftool -json [OPTION...] FILE` it
# then answers once and exits; invoked as `exiftool -stay_open True -@ -
# [-common_args ARG...]` it reads the argument lines of each command (a
# "#[CSTR]" line decoded), takes the common arguments after them, runs the
# body and the answer in a subshell at each -executeN, then writes the
# -echo3 text with ${status} replaced on standard output (an -echo4 text on
# standard error) and {readyN} on standard output (none with -q and an
# -execute without a number).
_STANDIN = r"""#!/bin/sh
hang() {
  while [ -r /proc/$$/status ] && ! grep -qs '^State:[[:space:]]*[ZX]' /proc/$$/status; do sleep 0.05; done
  exit 1
}
body() {
  :
@BODY@
}
answer() {
@ANSWER@
}

# Sets $arg to the argument line $1 means.
decode() {
  case $1 in
    '#[CSTR]'*) arg=$(printf '%b_' "${1#'#[CSTR]'}"); arg=${arg%_} ;;
    *) arg=$1 ;;
  esac
}

execute() {
  if [ -n "$version" ]; then
    @VERSION@
    status=0
  else
    (body -json "$file"; answer "$file") </dev/null
    status=$?
  fi
  if @STATUS@; then
    case $echo_text in
      *'${status}'*) echo_text="${echo_text%%'${status}'*}$status${echo_text#*'${status}'}" ;;
    esac
  fi
  if [ "$echo_to" = 1 ]; then
    printf '%s
' "$echo_text"
  else
    printf '%s
' "$echo_text" >&2
  fi
  # With -q, an -execute without a number is answered without "{ready}".
  if [ -z "$quiet" ] || [ -n "$1" ]; then
    printf '{ready%s}
' "$1"
  fi
  echo_text= file= version= options= quiet=
}

# Takes one argument of a command.
take() {
  case $option in
    -echo3) echo_text=$1 echo_to=1; option=; return ;;
    -echo4) echo_text=$1 echo_to=2; option=; return ;;
    -stay_open) [ "$1" = False ] && exit 0; option=; return ;;
  esac
  case $1 in
    -echo3 | -echo4 | -stay_open) option=$1 ;;
    -json) ;;
    -q) quiet=1 ;;
    -ver) version=1 ;;
    -*) options="$options $1" ;;
    *) file=$1 ;;
  esac
}

serve() {
  mode=stay-open
  echo_text= file= version= option= options= quiet=
  while IFS= read -r line; do
    decode "$line"
    case $arg in
      -execute*)
        for common in "$@"; do take "$common"; done
        execute "${arg#-execute}" ;;
      *) take "$arg" ;;
    esac
  done
}

@PROLOGUE@
if @PROTOCOL@ && [ "$1 $2 $3 $4" = "-stay_open True -@ -" ]; then
  shift 4
  [ "$1" = -common_args ] && shift
  serve "$@"
  exit 0
fi
mode=one-process
file= options=
for arg in "$@"; do
  case $arg in
    -json) ;;
    -*) options="$options $arg" ;;
    *) file=$arg ;;
  esac
done
body -json "$file"
answer "$file"
"""


def write_standin_exiftool(bin_dir, body="", answer=None, protocol=True, status=True, prologue="", version=True):
    """Writes an executable stand-in `exiftool` into bin_dir (made if missing)
    and returns bin_dir. prologue is sh run once when it starts, in its own
    process ($$, "$@" its arguments). body is sh run for each file before the answer (an
    `exit N` in it ends that file's command with status N). answer is the fixed text written on
    standard output, or None for the real exiftool's answer (its output and
    status). protocol=False makes a stand-in that takes `-stay_open True -@ -`
    for a one-process run as well, as an exiftool that does not speak it;
    status=False one that echoes "${status}" as it stands, as an exiftool
    that does not know it does; version=False one that never answers the
    version question of a long-running process, as one stuck as it starts."""
    if answer is None:
        answer_code = f'  {shlex.quote(shutil.which("exiftool") or "exiftool")} -json $options "$1" </dev/null'
    else:
        answer_code = f"  printf '%s' {shlex.quote(answer)}"
    script = (_STANDIN.replace("@BODY@", body).replace("@ANSWER@", answer_code)
              .replace("@PROTOCOL@", "true" if protocol else "false").replace("@STATUS@", "true" if status else "false")
              .replace("@PROLOGUE@", prologue).replace("@VERSION@", "echo 12.57" if version else "hang"))
    os.makedirs(bin_dir, exist_ok=True)
    path = os.path.join(bin_dir, "exiftool")
    with open(path, "w") as f:
        f.write(script)
    os.chmod(path, 0o755)
    return bin_dir


def real_exiftool_answers(paths, home):
    """File name -> what `exiftool -json FILE` prints on standard output and
    standard error, and its exit status, for each of paths (no newline in
    them), as the real exiftool answers with HOME set to home. One exiftool
    process answers all, each file a command of its own that ends with a mark
    on either stream."""
    mark = "{zarn-test: answer ends, status}"
    commands = "".join(f"-echo3\n{mark}\n-echo4\n{mark} ${{status}}\n-json\n{os.path.abspath(path)}\n-execute\n"
                       for path in paths)
    env = {k: v for k, v in os.environ.items() if k != "EXIFTOOL_HOME"}
    env["HOME"] = home
    env.setdefault("TZ", "UTC")
    proc = subprocess.run(["exiftool", "-@", "-"], input=os.fsencode(commands), capture_output=True, env=env)
    outs = proc.stdout.split(os.fsencode(mark + "\n"))
    errs = re.split(re.escape(os.fsencode(mark)) + rb" (\d+)\n", proc.stderr)
    if len(outs) != len(paths) + 1 or len(errs) != 2 * len(paths) + 1:
        raise RuntimeError(f"exiftool did not answer each of {len(paths)} files: {proc.stderr!r}")
    return {os.path.basename(path): (outs[i], errs[2 * i], int(errs[2 * i + 1])) for i, path in enumerate(paths)}


def replaying_body(answers):
    """A stand-in body (see write_standin_exiftool) that answers each file named
    in answers as recorded there."""
    def quoted(data):
        return shlex.quote(os.fsdecode(data))
    cases = "".join(f"  */{quoted(name)} | {quoted(name)}) printf '%s' {quoted(out)}; "
                    f"printf '%s' {quoted(err)} >&2; exit {status};;\n"
                    for name, (out, err, status) in answers.items())
    return f'case "$2" in\n{cases}esac'


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def tree_checksums(root):
    """Relative path -> sha256 for every regular file below root."""
    out = {}
    for dirpath, _, files in os.walk(root):
        for name in files:
            full = os.path.join(dirpath, name)
            if os.path.isfile(full) and not os.path.islink(full):
                out[os.path.relpath(full, root)] = sha256(full)
    return out


def _become_nobody():
    """Gives up root's privileges for good: user and group nobody."""
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


_nobody_binary = None


def _binary_for_nobody():
    """A copy of the built binary in a fresh temporary directory that every
    user may enter, made once per test process and removed at its end."""
    global _nobody_binary
    if _nobody_binary is None:
        directory = tempfile.mkdtemp(prefix="zarn-bin-")
        atexit.register(shutil.rmtree, directory, True)
        os.chmod(directory, 0o755)
        _nobody_binary = os.path.join(directory, "zarn")
        shutil.copy(ZARN, _nobody_binary)
        os.chmod(_nobody_binary, 0o755)
    return _nobody_binary


def have_exiftool():
    return shutil.which("exiftool") is not None


def print_ctest_rows(module_names):
    """Prints a line "MODULE MODE LABEL" for each run of a black-box module that
    ctest registers: the default mode, and each mode that gives one of the
    module's classes variables no earlier mode gave it. LABEL is "quick" for
    the QUICK_MODES, "more-modes" for the others. A module that cannot be
    imported runs in the default mode, where its error shows."""
    for name in module_names:
        try:
            module = importlib.import_module(name)
        except Exception:
            print(name, "default", "quick")
            continue
        classes = [c for c in vars(module).values() if isinstance(c, type) and issubclass(c, ZarnTestCase)]
        for mode in MODES:
            if mode == "default" or any(c.first_mode(mode) == mode for c in classes):
                print(name, mode, "quick" if mode in QUICK_MODES else "more-modes")
