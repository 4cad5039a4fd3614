#!/usr/bin/env bash
# Runs one golden case of kivctl: the case's `cmd` script against a fresh store, then
# compares what it printed on stdout and its exit status with the case's `stdout` and
# `exit` files, and its stderr with `stderr` when the case has one.
#
#   run_case.sh CASE_DIR KIVCTL_DIR Q7CTL_DIR
#
# The script finds `kivctl` and `q7ctl` on its PATH, from KIVCTL_DIR and Q7CTL_DIR first
# (to run them through an emulator, name directories of wrapper scripts of the same names),
# and runs with TZ=UTC and KIVCTL_SOURCE_DIR naming the project's sources. Times of "now"
# (years 2020 to 2099, and epoch seconds from 1700000000) are printed as placeholders of
# the same width, so columns stay aligned; older fixed times stay as they are.
# The case runs under bash with pipefail, and must print something on stdout.
# KIVCTL_GOLDEN_UPDATE=1 writes the files from the run instead of comparing.
set -u
case_dir=$(cd "$1" && pwd)
tools="$(cd "$2" && pwd):$(cd "$3" && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH="$tools:$PATH" Q7_STORE_DIR="$work/store" TZ=UTC LC_ALL=C
export KIVCTL_SOURCE_DIR="$(cd "$(dirname "$0")/../.." && pwd)"

normalise() {
    sed -E -e 's/20[2-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]/YYYY-MM-DD hh:mm:ss/g' \
           -e 's/\b1[7-9][0-9]{8}\b/EPOCH_SECS/g' \
           -e "s#$work#WORK#g"
}

# pipefail: a kivctl that fails inside a pipe fails the pipe (its `||`, its exit status).
(cd "$work" && bash -o pipefail "$case_dir/cmd") >"$work/stdout.raw" 2>"$work/stderr.raw"
echo $? >"$work/exit"
normalise <"$work/stdout.raw" >"$work/stdout"
normalise <"$work/stderr.raw" >"$work/stderr"

# Every case prints something: two empty outputs would compare equal even when kivctl
# could not run at all.
if [ ! -s "$work/stdout" ]; then
    echo "the case printed nothing on stdout (exit status $(cat "$work/exit"))"
    cat "$work/stderr"
    exit 1
fi

if [ -n "${KIVCTL_GOLDEN_UPDATE:-}" ]; then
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
