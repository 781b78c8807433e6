#!/bin/sh
# Installs what building, testing, the demo and the benchmarks need on a
# Debian machine. Idempotent: when every package is already present it does
# not touch apt at all, so a second run costs a second.
set -eu

PACKAGES="build-essential cmake pkg-config git
libxml2-dev libxml2-utils libcurl4-openssl-dev zlib1g-dev libzip-dev libssl-dev openssl
libgtest-dev googletest nlohmann-json3-dev
zip unzip tftp-hpa tftpd-hpa gcab cabextract libarchive-tools
python3 util-linux iproute2 procps
clang libclang-rt-14-dev hyperfine
chromium chromium-driver python3-selenium"

# Optional: only `make test-big-endian` needs the s390x cross compiler, the
# user-mode emulator and debootstrap for the target sysroot
# (scripts/install-deps.sh --big-endian).
BIG_ENDIAN_PACKAGES="g++-s390x-linux-gnu qemu-user-static debootstrap"
if [ "${1:-}" = "--big-endian" ]; then
    PACKAGES="$PACKAGES $BIG_ENDIAN_PACKAGES"
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -n "$missing" ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    echo "install-deps: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    # The TFTP daemon must not stay behind as a service holding port 69:
    # the tests start their own servers on it.
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends $missing
    $SUDO rm -f /usr/sbin/policy-rc.d
fi

# A daemon started by an earlier install would hold the port the tests need.
if command -v systemctl >/dev/null 2>&1; then
    systemctl disable --now tftpd-hpa >/dev/null 2>&1 || true
fi
pkill -x in.tftpd >/dev/null 2>&1 || true
exit 0
