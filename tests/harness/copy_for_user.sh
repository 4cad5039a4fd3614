#!/usr/bin/env bash
# Copies what a test runs as another user into a directory that user can reach. A build
# tree under a 0700 directory (a clone in root's home) is closed to every other user, so a
# service user cannot run a program from it, nor read files beside it.
#
#   copy_for_user.sh program PROGRAM DIR   prints the command that runs the copy
#   copy_for_user.sh files SOURCE_DIR DIR  copies the directory's files into DIR
#
# A program comes with the libraries it loads from outside the system's directories (the
# project's own) and runs as "env LD_LIBRARY_PATH=DIR DIR/NAME". A program this machine
# cannot load itself (a cross build's emulator script) is not copied: the command printed
# is its own path, and the test checks whether the user can reach it.
set -euo pipefail
what=$1 source=$2 dir=$3
mkdir -p "$dir"
if [ "$what" = files ]; then
    cp -R "$source/." "$dir"
    chmod -R a+rX "$dir"
    exit 0
fi
if ! libs=$(ldd "$source" 2>/dev/null); then
    echo "$source"
    exit 0
fi
cp "$source" "$dir/"
awk '$2 == "=>" && $3 ~ /^\// { print $3 }' <<<"$libs" | grep -vE '^/(usr/)?lib(32|64|x32)?/' |
    while read -r lib; do cp "$lib" "$dir/"; done
chmod -R a+rX "$dir"
echo "env LD_LIBRARY_PATH=$dir $dir/$(basename "$source")"
