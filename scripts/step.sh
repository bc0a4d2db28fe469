#!/usr/bin/env bash
# Runs one step of `make test` or `make check` and ends its output with the
# step's name and time, or with the name of the step that failed.
# Usage: scripts/step.sh NAME COMMAND [ARG...]
set -uo pipefail
name=$1
shift
echo "== $name"
start=$SECONDS
"$@"
status=$?
if ((status != 0)); then
  echo "== FAILED: $name (exit status $status, after $((SECONDS - start)) s)" >&2
  exit "$status"
fi
echo "== $name: passed in $((SECONDS - start)) s"
