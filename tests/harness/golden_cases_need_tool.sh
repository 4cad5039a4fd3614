#!/usr/bin/env bash
# Each golden case must fail when its tool cannot run at all (as when an emulator is
# missing): a case that passes then proves nothing of the tool.
#
#   golden_cases_need_tool.sh GOLDEN_DIR TOOL OTHER_TOOL_DIR...
#
# TOOL is replaced by a stub that exits 127; the other tools' directories follow it.
set -euo pipefail
golden=$1 tool=$2
shift 2
stub=$(mktemp -d)
trap 'rm -rf "$stub"' EXIT
printf '#!/bin/sh\nexit 127\n' >"$stub/$tool"
chmod +x "$stub/$tool"

failed=0
for case_dir in "$golden"/*/; do
    if bash "$(dirname "$0")/golden_case.sh" "$case_dir" "$stub" "$@" >/dev/null 2>&1; then
        echo "$(basename "$case_dir") passes without $tool"
        failed=1
    fi
done
exit $failed
