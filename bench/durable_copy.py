"""The durability floor of a copy run: copies every file under SRC, in byte
order, to the same relative path under DST, each to a new file (created
exclusively), flushed, and its directory flushed after it, as a copy that must
survive a power cut needs at the least.

    python3 bench/durable_copy.py SRC DST
"""
import os
import sys

src, dst = sys.argv[1], sys.argv[2]


def copy_durably(from_path, to_dir, name):
    with open(from_path, "rb") as source:
        target = os.open(os.path.join(to_dir, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        try:
            left = os.fstat(source.fileno()).st_size
            while left > 0:
                done = os.copy_file_range(source.fileno(), target, left)
                if done == 0:
                    break
                left -= done
            os.fsync(target)
        finally:
            os.close(target)
    directory = os.open(to_dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(directory)
    finally:
        os.close(directory)


for root, dirs, files in os.walk(src):
    dirs.sort()
    to_dir = os.path.join(dst, os.path.relpath(root, src))
    os.makedirs(to_dir, exist_ok=True)
    for name in sorted(files):
        copy_durably(os.path.join(root, name), to_dir, name)
