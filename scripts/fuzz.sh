#!/usr/bin/env bash
# Runs each fuzz target for a while from its committed corpus.
#   fuzz.sh BUILD_DIR SECONDS TARGET...
# New inputs go to a scratch corpus in BUILD_DIR/fuzz-work (the committed one is only
# read); a crash, leak or sanitizer report fails the run and leaves its input in
# BUILD_DIR/findings/. Reproduce one with: BUILD_DIR/fuzz/TARGET FINDING_FILE
set -euo pipefail
build=$1 seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build/findings"
# The programs load the shared ASan runtime (see cmake/fuzz-cache.cmake) just after
# libstdc++, which libFuzzer links first; that order is harmless, so ASan's check of it is off.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}:verify_asan_link_order=0
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for target in "$@"; do
  work="$build/fuzz-work/$target"
  rm -rf "$work" && mkdir -p "$work"
  echo "== $target: ${seconds}s"
  # -timeout: one input taking this long is a hang, and a finding.
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
      "$work" "$root/fuzz/corpus/$target" 2>"$build/fuzz-work/$target.log" ||
    { tail -60 "$build/fuzz-work/$target.log"; echo "$target: FOUND A FAULT (input in $build/findings/)"; exit 1; }
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)' "$build/fuzz-work/$target.log" || true
done
