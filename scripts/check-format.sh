#!/usr/bin/env bash
# The format check: the C and C++ lines changed since BASE must be as clang-format lays
# them out (.clang-format). Only changed lines are looked at (git clang-format), so code
# nobody touched never fails it and nothing is reformatted wholesale.
#
#   check-format.sh [BASE]   BASE: a commit; default $KIV_FORMAT_BASE, else the merge base
#                            with main, else the parent commit
#
# Exits 1 with the diff that would fix the changed lines; 0 when they are clean or none
# changed. To fix them in place: git clang-format BASE.
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-${KIV_FORMAT_BASE:-}}
if [ -z "$base" ]; then
    base=$(git merge-base HEAD main 2>/dev/null || true)
    # On main itself (or where main is unknown) the last commit is what changed.
    if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then
        base=$(git rev-parse -q --verify HEAD~1 || true)
    fi
    [ -n "$base" ] || { echo "check-format: no base commit to compare with (a single-commit clone); nothing checked"; exit 0; }
fi
command -v git-clang-format >/dev/null || { echo "check-format: git-clang-format is missing (scripts/install-deps.sh)"; exit 1; }
# Committed and uncommitted changes since BASE alike.
diff=$(git clang-format --diff --extensions c,h,cc,cpp "$base" 2>&1 || true)
case $diff in
"" | "no modified files to format" | "clang-format did not modify any files")
    echo "check-format: the changed lines since $(git rev-parse --short "$base") are formatted"
    exit 0
    ;;
esac
echo "check-format: changed lines since $(git rev-parse --short "$base") differ from .clang-format's layout:"
echo "$diff"
echo "(fix them with: git clang-format $(git rev-parse --short "$base"))"
exit 1
