#!/usr/bin/env bash
# The demo: a simulated chassis, a signed sample package and a chassis
# package built on the spot, and zokfwctl at work on them (list, check,
# update with its progress display, status). No network; everything lives
# below BUILD_DIR/demo-root, made anew on every run.
#
#   scripts/demo.sh BUILD_DIR
set -euo pipefail

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
    echo "usage: scripts/demo.sh BUILD_DIR" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd)
for f in zokfwctl zokfw-sign libzokfw_simprov.so; do
    if [ ! -e "$BUILD/$f" ]; then
        echo "demo: $BUILD/$f is missing; build first (make build)" >&2
        exit 2
    fi
done
for tool in zip openssl; do
    command -v "$tool" >/dev/null || { echo "demo: $tool is needed (make deps)" >&2; exit 2; }
done

ROOT=$BUILD/demo-root
rm -rf "$ROOT"
mkdir -p "$ROOT"/{tmp,fwupd,etc/zokfw/keys,var/log/zokfw,var/nand_share,providers,packages,work}
export ZOKFW_ROOT=$ROOT
unset ZOKFW_PASSWORD

# The status block and the update semaphore of this root outlive the
# processes; a run that was cut short must not leave its state to this one.
# Block key: ftok(ROOT/tmp, 100); semaphore: /zokfw_sem plus the FNV-1a hash
# of the root, as the library names them.
stale_ipc() {
    local dev ino key h i c
    read -r dev ino < <(stat -c '%d %i' "$ROOT/tmp")
    key=$(( (100 << 24) | ((dev & 0xff) << 16) | (ino & 0xffff) ))
    ipcrm -M "$key" 2>/dev/null || true
    h=2166136261
    for ((i = 0; i < ${#ROOT}; i++)); do
        printf -v c '%d' "'${ROOT:i:1}"
        h=$(( ((h ^ c) * 16777619) & 0xffffffff ))
    done
    rm -f "/dev/shm/sem.zokfw_sem_$(printf '%08x' "$h")"
}
stale_ipc

# --- The simulated chassis --------------------------------------------------
# Powered on, four blade slots with every blade off, and the platform name
# that the chassis package must name.
cat >"$ROOT/etc/zokfw/chassis.conf" <<'CONF'
chassis_power_state=4
blade_slots=4
platform_name=Harvelink T12
CONF

# Two update providers (copies of the simulated one): the server devices,
# and the chassis infrastructure. Each update takes a moment, so that the
# progress display has something to show.
cp "$BUILD/libzokfw_simprov.so" "$ROOT/providers/devices.so"
cp "$BUILD/libzokfw_simprov.so" "$ROOT/providers/chassis.so"
cat >"$ROOT/providers/devices.so.conf" <<'CONF'
update_delay_ms=1500
# oid|updateable|type|flags|pciid|fqdd|componentID|name|version
component=0x10|1|0|0|0x0|BIOS.Setup.1-1|159|System BIOS|2.4.1
component=0x11|1|0|0|0x1d7a154d1d7a1f63|NIC.Integrated.1-1|25227|Quorvel 10GbE Dual NIC|18.5.17
component=0x12|1|6|0x8|0x1000005d1d7a1f49|RAID.Integrated.1-1|20225|KOLV RA-12 Mini RAID|25.5.9
CONF
cat >"$ROOT/providers/chassis.so.conf" <<'CONF'
update_delay_ms=1500
component=0x100|1|9|0x9|0x1|System.Chassis.Fan.1||Fan Controller|1.00
component=0x101|1|9|0x9|0x2|System.Chassis.PSU.1||Power Supply|1.30
component=0x102|1|9|0x9|0x3|System.Chassis.Midplane.1||Midplane|0.90
CONF
cat >"$ROOT/etc/zokfwup.ini" <<INI
[update_providers]
provider0=$ROOT/providers/devices.so
provider1=$ROOT/providers/chassis.so
INI

# --- The packages -------------------------------------------------------------
# A signed BIOS package: manifest, payload, Ed25519 signature; the public
# half of the key is trusted by the chassis.
W=$ROOT/work
openssl genpkey -algorithm ed25519 -out "$W/demo-key.pem" 2>/dev/null
openssl pkey -in "$W/demo-key.pem" -pubout -out "$ROOT/etc/zokfw/keys/demo.pub" 2>/dev/null
mkdir -p "$W/bios/payload"
cat >"$W/bios/package.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<SoftwareComponent vendorVersion="2.5.0">
  <SupportedDevices>
    <Device componentID="159">
      <Display lang="en"><![CDATA[System BIOS]]></Display>
    </Device>
  </SupportedDevices>
</SoftwareComponent>
XML
printf 'BIOS image\nversion=2.5.0\n' >"$W/bios/payload/bios_2.5.0.bin"
(cd "$W/bios" && zip -q -r "$ROOT/packages/BIOS_2.5.0.zok" package.xml payload)
"$BUILD/zokfw-sign" --key "$W/demo-key.pem" "$ROOT/packages/BIOS_2.5.0.zok" >/dev/null

# A chassis package: metadata.txt (version, platform, one line per
# component: name, file, id, version, update policy, blob mark) and the
# firmware files.
mkdir -p "$W/chassis"
cat >"$W/chassis/metadata.txt" <<'META'
CHASSIS,2.10,Harvelink T12
Fan Controller,fan_2.10.bin,0x1,2.10,GT,YES
Power Supply,psu_1.30.bin,0x2,1.30,GT,YES
Midplane,midplane_1.10.bin,0x3,1.10,GT,YES
META
printf 'fan controller firmware\n' >"$W/chassis/fan_2.10.bin"
printf 'power supply firmware\n' >"$W/chassis/psu_1.30.bin"
printf 'midplane firmware\n' >"$W/chassis/midplane_1.10.bin"
(cd "$W/chassis" && zip -q "$ROOT/packages/Chassis_2.10.zip" metadata.txt fan_2.10.bin psu_1.30.bin midplane_1.10.bin)

# --- The session ----------------------------------------------------------------
# Run from the root, so that the package URLs shown are the ones used:
# file:// takes the path after it as it is, relative ones included.
PATH=$BUILD:$PATH
cd "$ROOT"
run() {
    echo
    echo "\$ $*"
    "$@" 2>&1 | sed "s#$ROOT#\$ZOKFW_ROOT#g"
    return "${PIPESTATUS[0]}"
}

echo "Demo chassis below $ROOT"
run zokfwctl list
run zokfwctl check file://packages/BIOS_2.5.0.zok
run zokfwctl check file://packages/Chassis_2.10.zip
run zokfwctl check file://packages/Chassis_2.10.zip --preflight || true
run zokfwctl update file://packages/BIOS_2.5.0.zok --index 0
run zokfwctl update file://packages/Chassis_2.10.zip --index 3,5 --mode fork
run zokfwctl status
run zokfwctl list
run zokfwctl history
run zokfwctl history --verify
run zokfwctl keys

# The library's own driver describes a package into the log instead of
# standard output; show what it wrote.
driver() {
    echo
    echo "\$ zokfw $1    # then: grep 'comps\[' \$ZOKFW_ROOT/tmp/zokfwup.log"
    : >"$ROOT/tmp/zokfwup.log"
    status=0
    zokfw "$1" || status=$?
    grep 'comps\[' "$ROOT/tmp/zokfwup.log" || true
    echo "(exit status $status)"
}
driver file://packages/BIOS_2.5.0.zok
driver file://packages/Chassis_2.10.zip

# --- zokfwd: the same chassis over Redfish ---------------------------------------
# The daemon on a free loopback port with its self-signed certificate (made
# now, below the root), one account, then with curl: the inventory, and a
# SimpleUpdate of the NIC from a package file on the controller, followed on
# its task monitor until it ends. The password reaches zokfwd through
# ZOKFW_PASSWORD and curl through a netrc file, never a command line.
mkdir -p "$W/nic/payload"
cat >"$W/nic/package.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<SoftwareComponent vendorVersion="19.0.2">
  <SupportedDevices>
    <Device componentID="25227">
      <Display lang="en"><![CDATA[10GbE NIC firmware]]></Display>
    </Device>
  </SupportedDevices>
</SoftwareComponent>
XML
printf 'NIC image\nversion=19.0.2\n' >"$W/nic/payload/nic_19.0.2.bin"
(cd "$W/nic" && zip -q -r "$ROOT/packages/NIC_19.0.2.zok" package.xml payload)
"$BUILD/zokfw-sign" --key "$W/demo-key.pem" "$ROOT/packages/NIC_19.0.2.zok" >/dev/null

DEMO_PASSWORD=demo-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
ZOKFW_PASSWORD=$DEMO_PASSWORD "$BUILD/zokfwd" --add-user operator --role Administrator \
    | sed "s#$ROOT#\$ZOKFW_ROOT#g"
"$BUILD/zokfwd" --listen 127.0.0.1:0 --port-file "$ROOT/zokfwd.port" 2>"$ROOT/zokfwd.log" &
ZOKFWD_PID=$!
stop_zokfwd() {
    if [ -n "${ZOKFWD_PID:-}" ]; then
        kill -TERM "$ZOKFWD_PID" 2>/dev/null || true
        wait "$ZOKFWD_PID" 2>/dev/null || true
        ZOKFWD_PID=
    fi
}
trap stop_zokfwd EXIT
for _ in $(seq 1 300); do
    [ -s "$ROOT/zokfwd.port" ] && break
    kill -0 "$ZOKFWD_PID" 2>/dev/null || { cat "$ROOT/zokfwd.log" >&2; exit 1; }
    sleep 0.1
done
PORT=$(cat "$ROOT/zokfwd.port")
BASE=https://127.0.0.1:$PORT
printf 'machine 127.0.0.1 login operator password %s\n' "$DEMO_PASSWORD" >"$W/netrc"
chmod 600 "$W/netrc"
CURL="curl -sS --cacert $ROOT/etc/zokfwd/tls/cert.pem --netrc-file $W/netrc"
echo
echo "zokfwd serves $BASE/redfish/v1 (web page: $BASE/ui/)"

redfish() {
    echo
    echo "\$ curl $*"
    { $CURL "$@" | python3 -m json.tool | sed "s#$ROOT#\$ZOKFW_ROOT#g" | head -n "${LINES_SHOWN:-40}"; } || true
}
LINES_SHOWN=12 redfish "$BASE/redfish/v1/UpdateService/FirmwareInventory"
echo "    ..."
redfish "$BASE/redfish/v1/UpdateService/FirmwareInventory/NIC.Integrated.1-1"
echo
BODY="{\"ImageURI\": \"file://$ROOT/packages/NIC_19.0.2.zok\", \"Targets\": [\"/redfish/v1/UpdateService/FirmwareInventory/NIC.Integrated.1-1\"]}"
{
    echo "\$ curl -X POST -H 'Content-Type: application/json' -d '$BODY' \\"
    echo "      $BASE/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate"
} | sed "s#$ROOT#\$ZOKFW_ROOT#g"
MONITOR=$($CURL -D - -o /dev/null -X POST -H 'Content-Type: application/json' -d "$BODY" \
    "$BASE/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate" |
    tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
echo "202 Accepted, task monitor $MONITOR"
for _ in $(seq 1 300); do
    code=$($CURL -o "$W/task.json" -w '%{http_code}' "$BASE$MONITOR")
    step=$(python3 -c 'import json,sys; t=json.load(open(sys.argv[1])); c=t["Oem"]["Zokfw"]["Components"]; print(t["TaskState"], t["PercentComplete"], "%", *(x["FQDD"] + ": " + x["Step"] for x in c))' "$W/task.json")
    echo "  $code $step"
    [ "$code" = 200 ] && break
    sleep 0.5
done
python3 -c 'import json,sys; t=json.load(open(sys.argv[1])); print("Messages:"); [print("  " + m["MessageId"] + ": " + m["Message"]) for m in t["Messages"]]' "$W/task.json" |
    sed "s#$ROOT#\$ZOKFW_ROOT#g"
redfish "$BASE/redfish/v1/UpdateService/FirmwareInventory/NIC.Integrated.1-1"
if [ "${KEEP:-}" = 1 ]; then
    # The password stays in a file only its owner reads, never on the screen.
    umask 077
    printf '%s\n' "$DEMO_PASSWORD" >"$ROOT/operator.password"
    echo
    echo "zokfwd keeps running: open $BASE/ui/ and log in as operator with the password"
    echo "in \$ZOKFW_ROOT/operator.password (the certificate is the demo's own, self-signed)."
    echo "Ctrl-C stops it."
    trap 'stop_zokfwd; exit 0' INT TERM
    wait "$ZOKFWD_PID" || true
fi
stop_zokfwd
echo
echo "zokfwd stopped."
