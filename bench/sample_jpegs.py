"""Writes FILES distinct JPEGs over 4 directories under SRC: each a bundled
sample JPEG with its own number appended after the image data. With SIZE
(bytes), random bytes are put into the image data before its end marker, so
each file is about SIZE bytes long as a camera's is, and a reader that walks
the image data to its end (exiftool does) walks all of them. With --dated,
only the samples whose DateTimeOriginal exiftool reads as a real date are
used, so every file is filed by its capture date. With --distinct-sizes,
each file gets as few zero bytes after its number as keep its size apart
from every other file's, as a camera's photos are: otherwise the files of
one sample all have one size.

    python3 bench/sample_jpegs.py [--dated] [--distinct-sizes] MEDIA_DIR SRC FILES [SIZE]
"""
import glob
import json
import os
import subprocess
import sys

flags = {"--dated", "--distinct-sizes"}
args = [a for a in sys.argv[1:] if a not in flags]
dated = "--dated" in sys.argv[1:]
distinct_sizes = "--distinct-sizes" in sys.argv[1:]
media, src, files = args[0], args[1], int(args[2])
size = int(args[3]) if len(args) > 3 else 0
samples = sorted(glob.glob(os.path.join(media, "*.jpg")))
if dated:
    tags = json.loads(subprocess.run(["exiftool", "-json", "-DateTimeOriginal", *samples],
                                     check=True, capture_output=True).stdout)
    dates = {t["SourceFile"]: str(t.get("DateTimeOriginal", "")) for t in tags}
    samples = [s for s in samples if dates.get(s, "")[:4] not in ("", "0000")]
    if not samples:
        sys.exit(f"no sample JPEG in {media} has a DateTimeOriginal")
sizes = set()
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
    data += b"zarn-bench %06d\n" % i
    if distinct_sizes:
        zeros = 0
        while len(data) + zeros in sizes:
            zeros += 1
        data += b"\0" * zeros
        sizes.add(len(data))
    with open(os.path.join(d, f"IMG_{i:04d}.JPG"), "wb") as out:
        out.write(data)
