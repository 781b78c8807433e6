#!/bin/sh
# Builds the library and its unit tests for s390x (big-endian) and runs them
# under qemu-user. The controller is big-endian; the test machines are not.
#
# The s390x -dev packages cannot be installed beside the host's through
# multiarch (the host's security updates have no s390x builds, so the shared
# versions disagree), so they live in a root of their own, made once with
# debootstrap's first stage and unpacked with dpkg-deb, and kept between runs.
#
#   scripts/big-endian.sh [BUILD_DIR]
#
# Environment: ZOKFW_S390X_SYSROOT (default ~/.cache/zokfw/s390x-sysroot),
# JOBS (default 2), ZOKFW_BE_EXCLUDE (ctest -E pattern replacing the one
# below).
set -eu
cd "$(dirname "$0")/.."
SRC=$(pwd)
BUILD=${1:-build-s390x}
ROOT=${ZOKFW_S390X_SYSROOT:-${HOME:-/root}/.cache/zokfw/s390x-sysroot}
JOBS=${JOBS:-2}
SUITE=bookworm

# What the build links against, and what the libzip CMake package insists on
# finding (its programs).
INCLUDE="libc6-dev,libstdc++-12-dev,libxml2-dev,libcurl4-openssl-dev,zlib1g-dev,libzip-dev,zipcmp,zipmerge,ziptool,libssl-dev,libgtest-dev,nlohmann-json3-dev"

# Cases that cannot run under qemu-user:
# - Ctl.PasswordNeverShows reads /proc/PID/environ of the tool; under qemu-user
#   that shows the emulator's copy of the environment, which the guest cannot
#   scrub.
# - Install.DestdirPkgConfigFrontEnd builds a front end against the installed
#   tree with the host's pkg-config, which knows nothing of the sysroot.
# - The SharedAccess cases that read a System V segment's permissions:
#   qemu-user's IPC_STAT translation hands the guest a mode of 0 (a 0660
#   segment reads 0 under qemu-s390x, 0660 natively), so neither the test
#   nor the library's own check of the segment can see them there.
EXCLUDE_ALWAYS='^(Ctl\.PasswordNeverShows|Install\.DestdirPkgConfigFrontEnd|SharedAccess\.(ObjectsAreForTheUserAndTheConfiguredGroupOnly|ObjectsOfOursWithWiderAccessAreNarrowed|OtherUsersCanNeitherUseNorPlantTheObjects))$'
# Without binfmt_misc the tests cannot start the project's own s390x programs
# (zokfw-sign, the zokfw driver, zokfwctl) as child processes; every test that
# signs a package or runs a tool is left out then.
EXCLUDE_NO_BINFMT='^(Driver|Signature|Ctl|Classes/CtlFailures|Modes/CtlModes|UpdateAll|ByIndex|ZokPkg|ParserTable|Install)\.'

start=$(date +%s)
./scripts/install-deps.sh --big-endian

mirror() {
    # The host's own configured mirror (deb822 or one-line form).
    m=$(grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null \
        | awk '{print $2}' | grep -v security | head -n1)
    if [ -z "$m" ]; then
        m=$(grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
            | awk '{print $2}' | grep -v security | head -n1)
    fi
    echo "${m:-http://deb.debian.org/debian}"
}

make_root() {
    echo "big-endian: building the s390x root in $ROOT"
    rm -rf "$ROOT"
    mkdir -p "$(dirname "$ROOT")"
    debootstrap --arch=s390x --variant=minbase --foreign \
        --include="$INCLUDE" "$SUITE" "$ROOT" "$(mirror)" >"$ROOT.log" 2>&1 || {
        tail -n 30 "$ROOT.log"; exit 1; }
    # The second stage would need binfmt_misc; unpacking is all a sysroot needs.
    for deb in "$ROOT"/var/cache/apt/archives/*.deb; do
        dpkg-deb -x "$deb" "$ROOT"
    done
    # Absolute symbolic links point into the host; the linker would then skip
    # the shared library and silently take the static one.
    find "$ROOT" -type l | while read -r link; do
        target=$(readlink "$link")
        case "$target" in
        /*)
            dir=$(dirname "$link")
            rel=$(realpath -m --relative-to="$dir" "$ROOT$target")
            ln -sfn "$rel" "$link"
            ;;
        esac
    done
    # qemu -L looks up every absolute path in the root first; the guest's
    # scratch directories must be the host's.
    rm -rf "$ROOT/tmp" "$ROOT/dev" "$ROOT/proc" "$ROOT/sys" "$ROOT/run"
    rm -f "$ROOT"/var/cache/apt/archives/*.deb
    echo "$INCLUDE" >"$ROOT/.zokfw-sysroot"
}

if [ ! -f "$ROOT/.zokfw-sysroot" ] || [ "$(cat "$ROOT/.zokfw-sysroot")" != "$INCLUDE" ]; then
    make_root
fi
rooted=$(date +%s)

mkdir -p "$BUILD"
cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/s390x-toolchain.cmake" \
    -DZOKFW_S390X_SYSROOT="$ROOT" -DZOKFW_SERVER=OFF >"$BUILD/configure.log" 2>&1 || {
    cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" -j"$JOBS"
built=$(date +%s)

# Tests start the project's own programs (zokfw-sign, the driver) as child
# processes: the kernel must hand s390x executables to the emulator. As root
# register it with binfmt_misc (Debian's own entry of qemu-user-static, only
# for s390x ELF files; it lasts until the next boot), else leave those tests out.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/qemu-s390x" ] && [ "$(id -u)" -eq 0 ]; then
    [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
    if [ -e "$binfmt/register" ] && [ -f /usr/lib/binfmt.d/qemu-s390x.conf ]; then
        grep -v '^#' /usr/lib/binfmt.d/qemu-s390x.conf >"$binfmt/register" 2>/dev/null || true
    fi
fi
if [ -e "$binfmt/qemu-s390x" ] && grep -q enabled "$binfmt/qemu-s390x"; then
    EXCLUDE=${ZOKFW_BE_EXCLUDE-$EXCLUDE_ALWAYS}
else
    echo "big-endian: no binfmt_misc for s390x; tests that run the project's programs are left out"
    EXCLUDE=${ZOKFW_BE_EXCLUDE-$EXCLUDE_ALWAYS|$EXCLUDE_NO_BINFMT}
fi

# Under the emulator everything takes about four times longer.
set -- --test-dir "$BUILD" -j"$JOBS" --output-on-failure --timeout 1200
[ -n "$EXCLUDE" ] && set -- "$@" -E "$EXCLUDE"
status=0
QEMU_LD_PREFIX="$ROOT" ctest "$@" || status=$?
end=$(date +%s)
echo "big-endian: root $((rooted - start)) s, build $((built - rooted)) s, tests $((end - built)) s, total $((end - start)) s"
exit $status
