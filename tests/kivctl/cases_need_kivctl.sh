#!/usr/bin/env bash
# Each golden case must fail when kivctl cannot run at all (as when an emulator is
# missing): a case that passes then proves nothing of kivctl.
#
#   cases_need_kivctl.sh GOLDEN_DIR Q7CTL_DIR
set -euo pipefail
golden=$1 q7ctl_dir=$2
stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT
printf '#!/bin/sh\nexit 127\n' >"$stub/kivctl"
chmod +x "$stub/kivctl"

failed=0
for case_dir in "$golden"/*/; do
    if bash "$(dirname "$0")/run_case.sh" "$case_dir" "$stub" "$q7ctl_dir" >/dev/null 2>&1; then
        echo "$(basename "$case_dir") passes without kivctl"
        failed=1
    fi
done
exit $failed
