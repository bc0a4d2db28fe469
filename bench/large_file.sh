#!/usr/bin/env bash
# Files one 2 GiB MP4 with zarn and the real exiftool, in copy mode and as a
# move across file systems (source in /dev/shm), and prints zarn's own peak RSS
# for each (target < 16 MB). The MP4 is tests/data/media/clip.mp4 followed by a
# `free` box that pads it to 2 GiB, so its ftyp box stays first and exiftool
# still reads its dates.
#
# zarn's peak is its own VmHWM, read by bench/peak_rss as zarn stops at its
# exit. `/usr/bin/time -f %M` and wait4's ru_maxrss would report the larger of
# zarn's peak and exiftool's (a child zarn waits for); that figure is printed
# beside it for comparison.
#
#   bench/large_file.sh
#   SIZE_MB=512 bench/large_file.sh
set -euo pipefail

source "$(dirname "$0")/common.sh"
size_mb=${SIZE_MB:-2048}
size=$((size_mb * 1024 * 1024))

bench_needs exiftool libimage-exiftool-perl
bench_build zarn peak_rss
zarn=$build/zarn
peak_rss=$build/bench/peak_rss

bench_workdir
shm=
bench_on_exit() { [[ -z $shm ]] || rm -rf "$shm"; }
mkdir -p "$work/in" "$work/home"
big=$work/in/VID_0001.MP4

# clip.mp4, then one free box (32-bit size, type, zeros) up to SIZE_MB.
clip=$root/tests/data/media/clip.mp4
pad=$((size - $(stat -c %s "$clip")))
cp "$clip" "$big"
python3 -c 'import struct, sys; sys.stdout.buffer.write(struct.pack(">I4s", int(sys.argv[1]), b"free"))' "$pad" >>"$big"
head -c "$((pad - 8))" /dev/zero >>"$big"
[[ $(stat -c %s "$big") == "$size" ]] || { echo "made the wrong size" >&2; exit 1; }
sync

echo "exiftool on the ${size_mb} MiB MP4:"
HOME=$work/home exiftool -json -FileType -MIMEType -MajorBrand -CreateDate -Duration -Warning -Error "$big" |
  sed -n 's/^  "\([A-Za-z]*\)": \(.*\),\{0,1\}$/  \1: \2/p' | sed 's/,$//'
HOME=$work/home exiftool -json -CreateDate "$big" | grep -q '"CreateDate": "2022:08:15 14:30:00"' ||
  { echo "exiftool does not read the padded MP4's CreateDate" >&2; exit 1; }

# Runs zarn under peak_rss; prints "MILLISECONDS VMHWM_KB WAIT4_KB".
measure() {
  local start end
  start=$(date +%s%N)
  HOME=$work/home "$peak_rss" "$work/rss" "$zarn" "$@" >"$work/out"
  end=$(date +%s%N)
  echo "$(( (end - start) / 1000000 )) $(cat "$work/rss")"
}

dest=$work/archive/2022/08/VID_0001.MP4

read -r copy_ms copy_hwm copy_wait < <(measure -source "$work/in" -destination "$work/archive/%YR/%mmmR")
[[ $(cat "$work/out") == "copy $big -> $dest" ]] || { echo "zarn copy printed: $(cat "$work/out")" >&2; exit 1; }
cmp -s "$big" "$dest" || { echo "the copy differs from its source" >&2; exit 1; }
rm -rf "$work/archive"
echo "copy: $copy_ms ms, file in place and identical"

move_line=
if [[ $(stat -c %d /dev/shm 2>/dev/null || echo none) == "$(stat -c %d "$work")" ]]; then
  move_line="move across file systems: skipped (/dev/shm is on the same device as $work)"
elif (( $(df -k --output=avail /dev/shm | tail -1) < size / 1024 + 262144 )) ||
     (( $(awk '/MemAvailable/ {print $2}' /proc/meminfo) < 2 * size / 1024 + 524288 )); then
  move_line="move across file systems: skipped (not enough room in /dev/shm or memory for ${size_mb} MiB)"
else
  shm=$(mktemp -d /dev/shm/zarn-bench-large.XXXXXX)
  mkdir "$shm/in"
  cp "$big" "$shm/in/VID_0001.MP4"
  read -r move_ms move_hwm move_wait < <(measure -source "$shm/in" -destination "$work/archive/%YR/%mmmR" -move)
  [[ $(cat "$work/out") == "move $shm/in/VID_0001.MP4 -> $dest" ]] || { echo "zarn move printed: $(cat "$work/out")" >&2; exit 1; }
  [[ ! -e $shm/in/VID_0001.MP4 ]] || { echo "the moved source is still there" >&2; exit 1; }
  cmp -s "$big" "$dest" || { echo "the moved file differs from the original" >&2; exit 1; }
  echo "move from /dev/shm (tmpfs) to $(df --output=fstype "$work" | tail -1): $move_ms ms, source gone, file identical"
  move_line=$(awk -v h="$move_hwm" -v w="$move_wait" 'BEGIN {
    printf "peak RSS of zarn, move across file systems: %.1f MB (target < 16 MB; wait4 incl. exiftool: %.1f MB)", h / 1024, w / 1024 }')
fi

awk -v h="$copy_hwm" -v w="$copy_wait" -v s="$size_mb" 'BEGIN {
  printf "peak RSS of zarn, copy of %d MiB: %.1f MB (target < 16 MB; wait4 incl. exiftool: %.1f MB)\n", s, h / 1024, w / 1024 }'
echo "$move_line"
