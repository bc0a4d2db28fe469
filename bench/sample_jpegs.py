"""Writes FILES distinct JPEGs over 4 directories under SRC: each a bundled
sample JPEG with its own number appended after the image data.

    python3 bench/sample_jpegs.py MEDIA_DIR SRC FILES
"""
import glob
import os
import sys

media, src, files = sys.argv[1], sys.argv[2], int(sys.argv[3])
samples = sorted(glob.glob(os.path.join(media, "*.jpg")))
for i in range(files):
    d = os.path.join(src, f"card{i % 4}")
    os.makedirs(d, exist_ok=True)
    with open(samples[i % len(samples)], "rb") as f:
        data = f.read()
    with open(os.path.join(d, f"IMG_{i:04d}.JPG"), "wb") as out:
        out.write(data + b"zarn-bench %06d\n" % i)
