#!/bin/sh
# Installs the build into a temporary DESTDIR under two prefixes and builds
# the C example front end with nothing but `pkg-config --cflags --libs
# libzokfw`, then runs it and zokfwctl from the installed tree against the
# installed simulated provider.
#
#   test_install.sh BUILD_DIR SOURCE_DIR C_COMPILER
set -eu
BUILD=$1
SRC=$2
CC=${3:-cc}

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT INT TERM
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

check_prefix() {
    prefix=$1
    dest=$WORK/dest$(echo "$prefix" | tr / _)
    DESTDIR=$dest cmake --install "$BUILD" --prefix "$prefix" >"$WORK/install.log" 2>&1 || {
        cat "$WORK/install.log" >&2
        fail "cmake --install --prefix $prefix"
        return
    }
    if [ -e "$prefix/include/zokfw.h" ] && [ ! -e "$dest$prefix/include/zokfw.h" ]; then
        fail "DESTDIR ignored for $prefix"
    fi
    pc=$(find "$dest$prefix" -name libzokfw.pc | head -n 1)
    [ -n "$pc" ] || { fail "no libzokfw.pc below $dest$prefix"; return; }
    grep -qx "prefix=$prefix" "$pc" || fail "libzokfw.pc does not name prefix $prefix: $(grep '^prefix=' "$pc")"
    case "$pc" in
        */lib/*/pkgconfig/*) libdir=$(dirname "$(dirname "$pc")") ;;
        *) libdir=$(dirname "$(dirname "$pc")") ;;
    esac

    # The library under its versioned SONAME with both links, headers, the
    # stand-ins, the provider, the tools and the man page.
    real=$(ls "$libdir"/libzokfw.so.*.*.* 2>/dev/null | head -n 1)
    [ -n "$real" ] || { fail "no versioned libzokfw.so.X.Y.Z in $libdir"; return; }
    soname=$(readelf -d "$real" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
    [ "$soname" = "libzokfw.so.1" ] || fail "SONAME is '$soname', expected libzokfw.so.1"
    [ -L "$libdir/libzokfw.so.1" ] || fail "libzokfw.so.1 link missing"
    [ -L "$libdir/libzokfw.so" ] || fail "libzokfw.so development link missing"
    for f in libzokfw_chassis.so.1 libhbxrpc_c.so.9 libzokfw_sigverify.so.1 libzokfw_unzip.so.1 \
             zokfw/providers/libzokfw_simprov.so; do
        [ -e "$libdir/$f" ] || fail "$f not installed in $libdir"
    done
    for h in zokfw.h zokfw/common.h zokfw/records.h zokfw/inventory.h zokfw/update.h; do
        [ -e "$dest$prefix/include/$h" ] || fail "header $h not installed"
    done
    for t in zokfwctl zokfw zokfw-sign zokfw-list zokfwd; do
        [ -x "$dest$prefix/bin/$t" ] || fail "tool $t not installed"
    done
    [ -e "$dest$prefix/share/zokfwd/ui/index.html" ] || fail "zokfwd's web page not installed"
    [ -e "$dest$prefix/share/man/man1/zokfwctl.1" ] || fail "man page not installed"
    [ -e "$dest$prefix/share/man/man8/zokfwd.8" ] || fail "zokfwd's man page not installed"

    # A front end built with pkg-config alone, against the DESTDIR tree.
    flags=$(PKG_CONFIG_PATH=$(dirname "$pc") PKG_CONFIG_SYSROOT_DIR=$dest \
            pkg-config --cflags --libs libzokfw) || { fail "pkg-config failed"; return; }
    case "$flags" in
        *"-I$dest$prefix/include"*) ;;
        *) fail "pkg-config cflags do not point into the DESTDIR: $flags" ;;
    esac
    # The library's own dependencies (the stand-ins) are found through its
    # run path at the real prefix; in the staging tree the linker is told
    # where they are, as in any DESTDIR build.
    # shellcheck disable=SC2086
    LD_LIBRARY_PATH=$libdir "$CC" -std=c11 -Wall -Werror -o "$WORK/list_inventory" "$SRC/examples/list_inventory.c" $flags ||
        { fail "example front end does not build with: $flags"; return; }

    # Run it on a chassis with one provider, the installed copy.
    root=$WORK/root
    rm -rf "$root"
    mkdir -p "$root/tmp" "$root/fwupd" "$root/etc/zokfw/keys" "$root/var/log/zokfw" "$root/providers"
    cp "$libdir/zokfw/providers/libzokfw_simprov.so" "$root/providers/devices.so"
    printf 'component=0x10|1|0|0|0|BIOS.Setup.1-1|159|System BIOS|2.4.1\n' >"$root/providers/devices.so.conf"
    printf '[update_providers]\nprovider0=%s\n' "$root/providers/devices.so" >"$root/etc/zokfwup.ini"
    out=$(ZOKFW_ROOT=$root LD_LIBRARY_PATH=$libdir "$WORK/list_inventory") ||
        { fail "installed example front end failed"; return; }
    echo "$out" | grep -q "BIOS.Setup.1-1 .*2.4.1" || fail "example front end output: $out"
    # The installed tools find the installed library by themselves, from
    # wherever the tree lies.
    out=$(ZOKFW_ROOT=$root "$dest$prefix/bin/zokfwctl" --json list) ||
        { fail "installed zokfwctl failed"; return; }
    [ -z "$(ldd "$dest$prefix/bin/zokfwctl" | grep "$BUILD/")" ] ||
        fail "installed zokfwctl still uses libraries of the build tree"
    echo "$out" | grep -q '"fqdd":"BIOS.Setup.1-1"' || fail "installed zokfwctl output: $out"
}

check_prefix /usr/local
check_prefix /opt/zokfw

if [ "$failures" -ne 0 ]; then
    echo "0 passed, $failures failed"
    exit 1
fi
echo "install test: all checks passed"
