#!/bin/sh
# Installs what building, testing, the demo and the benchmarks need on a
# Debian machine. Idempotent: when every package is already present it does
# not touch apt at all, so a second run costs a second.
set -eu

PACKAGES="build-essential cmake pkg-config git
libxml2-dev libxml2-utils libcurl4-openssl-dev zlib1g-dev libzip-dev libdeflate-dev libssl-dev openssl
libgtest-dev googletest nlohmann-json3-dev
zip unzip tftp-hpa tftpd-hpa gcab cabextract libarchive-tools
python3 python3-pyftpdlib util-linux iproute2 procps
clang libclang-rt-14-dev hyperfine
chromium chromium-driver python3-selenium
libboost-dev nlohmann-json3-dev libcrypt-dev curl python3-sushy redfishtool wrk nginx-light
ansible"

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
    # Packages installed here (the TFTP daemon among them) are not to start
    # services as a side effect: the tests start their own servers, in
    # private network namespaces. A policy the machine already has is left
    # as it is; ours is added only where there is none, and removed again
    # only if it is still ours.
    policy=/usr/sbin/policy-rc.d
    marker="# install-deps: no service starts while installing"
    ours=""
    if [ ! -e "$policy" ] && [ ! -L "$policy" ]; then
        printf '#!/bin/sh\n%s\nexit 101\n' "$marker" | $SUDO tee "$policy" >/dev/null
        $SUDO chmod 755 "$policy"
        ours=1
    fi
    drop_policy() {
        if [ -n "$ours" ] && [ -f "$policy" ] && grep -qx "$marker" "$policy"; then
            $SUDO rm -f "$policy"
        fi
    }
    trap drop_policy EXIT
    trap 'exit 130' HUP INT TERM
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends $missing
    drop_policy
    trap - EXIT HUP INT TERM
fi
exit 0
