#!/usr/bin/env bash
# Runs one golden case: the case's `cmd` file as one bash script (with pipefail) against a
# fresh store, then compares what it printed on stdout and its exit status (the script's,
# that is its last command's) with the case's `stdout` and `exit` files, and its stderr with
# `stderr` when the case has one. The q7ctl and the kivctl cases both run here.
#
#   golden_case.sh CASE_DIR TOOL_DIR...
#
# The script finds the tools on its PATH, from the TOOL_DIRs first (to run them through an
# emulator, name directories of wrapper scripts of the same names). It runs in a new work
# directory with Q7_STORE_DIR=<work>/store (not created), Q7_SCHEMA unset, TZ=UTC,
# LC_ALL=C and KIV_SOURCE_DIR naming the project's sources. Times of "now" (years 2020 to
# 2099, and epoch seconds from 1700000000) are printed as placeholders of the same width,
# so columns stay aligned; older fixed times stay as they are. The work directory's path
# is printed as WORK.
# Every case must print something on stdout, or expect a non-empty `stderr`: two empty
# outputs would compare equal even when the tool could not run at all.
# KIV_GOLDEN_UPDATE=1 writes the files from the run instead of comparing.
set -u
case_dir=$(cd "$1" && pwd)
shift
tools=""
for dir in "$@"; do tools+="$(cd "$dir" && pwd):"; done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH="$tools$PATH" Q7_STORE_DIR="$work/store" TZ=UTC LC_ALL=C
export KIV_SOURCE_DIR="$(cd "$(dirname "$0")/../.." && pwd)"
unset Q7_SCHEMA

normalise() {
    sed -E -e 's/20[2-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]/YYYY-MM-DD hh:mm:ss/g' \
           -e 's/\b1[7-9][0-9]{8}\b/EPOCH_SECS/g' \
           -e "s#$work#WORK#g"
}

# pipefail: a tool that fails inside a pipe fails the pipe (its `||`, its exit status).
(cd "$work" && bash -o pipefail "$case_dir/cmd") >"$work/stdout.raw" 2>"$work/stderr.raw" </dev/null
echo $? >"$work/exit"
normalise <"$work/stdout.raw" >"$work/stdout"
normalise <"$work/stderr.raw" >"$work/stderr"

if [ ! -s "$work/stdout" ] && [ ! -s "$case_dir/stderr" ]; then
    echo "the case printed nothing on stdout (exit status $(cat "$work/exit"))"
    cat "$work/stderr"
    exit 1
fi

if [ -n "${KIV_GOLDEN_UPDATE:-}" ]; then
    cp "$work/stdout" "$work/exit" "$case_dir/"
    if [ -s "$work/stderr" ] || [ -e "$case_dir/stderr" ]; then cp "$work/stderr" "$case_dir/"; fi
    exit 0
fi

failed=0
for part in stdout exit stderr; do
    [ "$part" = stderr ] && [ ! -e "$case_dir/stderr" ] && continue
    if ! diff -u --label "expected $part" --label "actual $part" "$case_dir/$part" "$work/$part"; then
        failed=1
    fi
done
if [ $failed -ne 0 ] && [ ! -e "$case_dir/stderr" ] && [ -s "$work/stderr" ]; then
    echo "--- stderr of the run:"
    cat "$work/stderr"
fi
exit $failed
