#!/usr/bin/env bash
# How the files here were made (ImageMagick 6.9.11, heif-enc 1.15 from
# libheif-examples, exiftool 12.57). Their bytes are kept in the repository, so
# the tests need none of these tools; run this only to make them anew.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

/usr/bin/convert -size 32x24 gradient:navy-orange "$tmp/base.png"
heif-enc --quality 50 -o phone.heic "$tmp/base.png"
exiftool -q -overwrite_original -DateTimeOriginal='2024:03:10 08:15:30' -CreateDate='2024:03:10 08:15:30' phone.heic

/usr/bin/convert -size 16x16 xc:teal animation.gif
exiftool -q -overwrite_original -XMP:DateTimeOriginal='2019:07:04 12:00:00' animation.gif
