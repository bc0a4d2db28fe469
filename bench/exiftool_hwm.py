"""Feeds one long-running `exiftool -stay_open True -@ -` the commands zarn
sends, one file per command, cycling through FILE... until COUNT commands
have been answered, and prints the process's peak resident set (VmHWM, KiB)
after the first pass over the files and after the last command, then the
milliseconds per command over the whole run.

    python3 bench/exiftool_hwm.py COUNT FILE...
"""
import os
import subprocess
import sys
import time

count, files = int(sys.argv[1]), sys.argv[2:]


def vm_hwm_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


mark = "{bench}"
proc = subprocess.Popen(["exiftool", "-stay_open", "True", "-@", "-", "-common_args", "-json"], stdin=subprocess.PIPE,
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
started = time.monotonic()
first_pass_kb = None
for n in range(1, count + 1):
    path = files[(n - 1) % len(files)]
    proc.stdin.write(f"-q\n-echo3\n{mark}${{status}}\n{path}\n-execute\n".encode())
    proc.stdin.flush()
    while not (line := proc.stdout.readline()).startswith(mark.encode()):
        if not line:
            sys.exit(f"exiftool ended at command {n}")
    if n == len(files):
        first_pass_kb = vm_hwm_kb(proc.pid)
elapsed_ms = (time.monotonic() - started) * 1000
last_kb = vm_hwm_kb(proc.pid)
proc.stdin.write(b"-stay_open\nFalse\n")
proc.stdin.close()
proc.wait()
print(first_pass_kb if first_pass_kb is not None else last_kb, last_kb, f"{elapsed_ms / count:.2f}")
