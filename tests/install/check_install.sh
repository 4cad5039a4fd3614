#!/usr/bin/env bash
# Checks an installed tree as an integrator meets it: the layout, the example service built
# with pkg-config alone (no other .pc file visible) and with CMake's find_package(kivlib),
# both run against a fresh store, and the installed kivctl reading what they stored.
#
#   check_install.sh build BUILD_DIR CONFIGURED_PREFIX LIBDIR CC [SANITIZE]
#       installs the build under two fresh prefixes and checks each; the installed kivctl
#       runs without LD_LIBRARY_PATH (it finds the libraries by its $ORIGIN run path)
#   check_install.sh tree PREFIX LIBDIR CC
#       checks a tree installed already (the packages unpacked with dpkg -x); its
#       programs have no run path, so they get LD_LIBRARY_PATH like the example
#
# A cross build (make test-armhf) sets KIV_EMULATOR, which runs the programs built, and
# KIV_TOOLCHAIN, the toolchain file the example's CMake build uses.
set -euo pipefail
read -r -a emulator <<<"${KIV_EMULATOR:-}"
examples=$(cd "$(dirname "$0")/../../examples" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

check_layout() {
    local prefix=$1 path
    for path in include/kivlib/kivapi.h include/q7lib/q7lib.h include/gwlog/log_printf.h \
                "$libdir"/pkgconfig/{kivlib,q7lib,gwlog}.pc "$libdir"/cmake/kivlib/kivlibConfig.cmake \
                "$libdir"/lib{kivlib,q7lib,gwlog}.so.1 bin/kivctl bin/q7ctl \
                bin/kiv-dhcp-hook bin/kivpresence lib/systemd/system/kivpresence.service \
                bin/kivhistory lib/systemd/system/kivhistory.service; do
        [ -e "$prefix/$path" ] || fail "$path not installed"
    done
    [ -z "$(find "$prefix" -name q7test.h)" ] || fail "the test-only q7test.h is installed"
    [ -z "$(find "$prefix/include" -maxdepth 1 -type f)" ] || fail "headers outside a project folder"
    # The .pc files and the CMake package find the prefix from their own place.
    if grep -rlE "(^|[ =])/[a-z]" "$prefix/$libdir/pkgconfig" | grep .; then fail "a .pc file names an absolute path"; fi
    if [ -n "$configured_prefix" ] && grep -rlF "$configured_prefix/" "$prefix/$libdir/cmake"; then
        fail "the CMake package names $configured_prefix"
    fi
}

# Runs one build of the example and checks what it printed.
run_example() {
    local program=$1 mac=$2 out
    out=$(Q7_STORE_DIR="$store" LD_LIBRARY_PATH="$prefix/$libdir" "${emulator[@]}" "$program" "$mac" 192.168.1.50) \
        || fail "$program exited $?"
    [[ $out == "slot "*": $mac 192.168.1.50 UP example" ]] || fail "$program printed: $out"
}

check_tree() {
    local prefix=$1 name=$2 tool_env=$3 store=$work/$2-store
    check_layout "$prefix"

    local pc
    pc=$(PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig" pkg-config --cflags --libs kivlib)
    "$cc" -std=c11 -Wall -Wextra -Werror "${flags[@]}" "$examples/kiv_service.c" $pc -o "$work/$name-pc"
    run_example "$work/$name-pc" 02:00:00:00:00:01

    cmake -S "$examples/cmake" -B "$work/$name-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
          -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="${flags[*]}" \
          ${KIV_TOOLCHAIN:+--toolchain "$KIV_TOOLCHAIN"} >/dev/null
    cmake --build "$work/$name-cmake" >/dev/null
    run_example "$work/$name-cmake/kiv_service" 02:00:00:00:00:02

    local shown
    shown=$(env $tool_env Q7_STORE_DIR="$store" "${emulator[@]}" "$prefix/bin/kivctl" show 02:00:00:00:00:02) \
        || fail "installed kivctl failed"
    [[ $shown == *192.168.1.50* ]] || fail "installed kivctl showed: $shown"
}

flags=()
case ${1:-} in
build)
    build=$2 configured_prefix=$3 libdir=$4 cc=$5
    [ -n "${6:-}" ] && flags=(-fsanitize="$6")
    for name in first second; do
        cmake --install "$build" --prefix "$work/$name" >/dev/null
        check_tree "$work/$name" "$name" ""
    done
    echo "installed, built and ran under two prefixes"
    ;;
tree)
    prefix=$2 libdir=$3 cc=$4 configured_prefix=""
    check_tree "$prefix" tree "LD_LIBRARY_PATH=$prefix/$libdir"
    echo "built and ran against $prefix"
    ;;
*) fail "usage: check_install.sh build BUILD CONFIGURED_PREFIX LIBDIR CC [SANITIZE] | tree PREFIX LIBDIR CC" ;;
esac
