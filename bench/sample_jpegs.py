"""Writes FILES distinct JPEGs over 4 directories under SRC: each a bundled
sample JPEG with its own number appended after the image data. With SIZE
(bytes), random bytes are put into the image data before its end marker, so
each file is about SIZE bytes long as a camera's is, and a reader that walks
the image data to its end (exiftool does) walks all of them.

    python3 bench/sample_jpegs.py MEDIA_DIR SRC FILES [SIZE]
"""
import glob
import os
import sys

media, src, files = sys.argv[1], sys.argv[2], int(sys.argv[3])
size = int(sys.argv[4]) if len(sys.argv) > 4 else 0
samples = sorted(glob.glob(os.path.join(media, "*.jpg")))
for i in range(files):
    d = os.path.join(src, f"card{i % 4}")
    os.makedirs(d, exist_ok=True)
    with open(samples[i % len(samples)], "rb") as f:
        data = f.read()
    if size > len(data):
        # 0xFF would start a marker inside the image data: none is written.
        padding = os.urandom(size - len(data)).replace(b"\xff", b"\xfe")
        end = data.rindex(b"\xff\xd9")
        data = data[:end] + padding + data[end:]
    with open(os.path.join(d, f"IMG_{i:04d}.JPG"), "wb") as out:
        out.write(data + b"zarn-bench %06d\n" % i)
