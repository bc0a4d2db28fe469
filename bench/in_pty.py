"""Runs a command with its standard error on a fresh pseudo-terminal of 100
columns (standard output as given), draining the terminal as a terminal
emulator would, and exits with the command's status."""

import fcntl
import os
import pty
import struct
import subprocess
import sys
import termios

master, slave = pty.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 100, 0, 0))
proc = subprocess.Popen(sys.argv[1:], stderr=slave)
os.close(slave)
while True:
    try:
        if not os.read(master, 65536):
            break
    except OSError:  # EIO once the last writer has gone
        break
sys.exit(proc.wait())
