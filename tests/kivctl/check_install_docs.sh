#!/usr/bin/env bash
# `make install` puts the man pages of the tools (kivctl, q7ctl, the producers, kivweb) and
# kivctl's and q7ctl's bash completions in place, and each page of kivctl and q7ctl holds every command
# and option that its tool's help lists.
#
#   check_install_docs.sh BUILD_DIR KIVCTL Q7CTL
#
# Exits 77 (skipped) when help2man is not installed, so no page could be made.
set -euo pipefail
build=$1 kivctl=$2 q7ctl=$3
command -v help2man >/dev/null || { echo "help2man is not installed: no man pages to check"; exit 77; }
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

failed=0
for file in share/man/man1/{kivctl,q7ctl,kivpresence,kivweb,kiv-dhcp-hook}.1 share/bash-completion/completions/{kivctl,q7ctl}; do
    [ -s "$prefix/$file" ] || { echo "not installed: $file"; failed=1; }
done
# Each page holds every command and option that its tool's help lists.
# The help texts are read first, each on its own (a tool that cannot run stops the check),
# and must list something: a loop over an empty list would check nothing.
check_page() {
    local tool=$1 program=$2 page=$prefix/share/man/man1/$1.1 help_man help options commands option command
    [ -s "$page" ] || return 0
    help_man=$("$program" --help-man) || { echo "$tool --help-man failed"; exit 1; }
    help=$("$program" --help) || { echo "$tool --help failed"; exit 1; }
    options=$(grep -oE '^ +(-[a-z],)?--[a-z-]+' <<<"$help_man" | sed -E 's/^ +(-[a-z],)?//' | sort -u || true)
    commands=$(sed -n '/^Subcommands:/,/^$/p' <<<"$help" | grep -oE '^  [a-z-]+' || true)
    [ -n "$options" ] && [ -n "$commands" ] || { echo "$tool's help lists no options or no commands"; failed=1; }
    # roff writes each "-" of an option as "\-".
    for option in $options; do
        grep -qF -- "${option//-/\\-}" "$page" || { echo "$tool.1 lacks $option"; failed=1; }
    done
    for command in $commands; do
        grep -qF "Command $tool $command:" "$page" || { echo "$tool.1 lacks the command $command"; failed=1; }
    done
}
check_page kivctl "$kivctl"
check_page q7ctl "$q7ctl"
grep -qF "It cannot see" "$prefix/share/man/man1/kivctl.1" || { echo "kivctl.1 lacks what watch cannot see"; failed=1; }
grep -qF "TABLE TEXT REQUIRED" "$prefix/share/man/man1/q7ctl.1" || { echo "q7ctl.1 lacks the commands' arguments"; failed=1; }
exit $failed
