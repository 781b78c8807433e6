#!/bin/sh
# make bench: builds the benchmark programs against BUILD's library,
# generates the data (once, cached in BUILD/bench-data), measures every case
# side by side with the standard tool that does the same work, and prints the
# table (also written to BUILD/bench-report.md).
#
#   bench/run.sh BUILD
#
# Environment: BENCH_RUNS (counted runs per command, default 5; the 1 GiB case
# uses at most 3), BENCH_CASES (subset of: package package1g cab catalog crc
# download inventory startup zokfwd), BENCH_CLEAN=1 (delete the cached data
# afterwards).
set -eu

BUILD=$(cd "${1:-build}" && pwd)
SRC=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${BENCH_RUNS:-5}
CASES=${BENCH_CASES:-package package1g cab catalog crc download inventory startup zokfwd}
DATA=$BUILD/bench-data
BB=$BUILD/bench-build
WORK=$DATA/work
RES=$BUILD/bench-results.tsv
LOG=$BUILD/bench-commands.log
GEN="python3 $SRC/bench/gen/gen.py"

for tool in openssl bsdtar gcab cabextract xmllint curl python3; do
    command -v $tool >/dev/null 2>&1 || { echo "bench: $tool is missing (make deps)" >&2; exit 1; }
done
for f in libzokfw.so libzokfw_simprov.so zokfw-sign zokfwctl; do
    [ -e "$BUILD/$f" ] || { echo "bench: $BUILD/$f is missing (make build)" >&2; exit 1; }
done

echo "bench: building the drivers"
cmake -S "$SRC/bench" -B "$BB" -DZOKFW_BUILD_DIR="$BUILD" -DZOKFW_SOURCE_DIR="$SRC" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BB" -j2 >/dev/null
TIMER=$BB/bench-timer

# Data: regenerated whenever the generator changes.
stamp=$(sha256sum "$SRC/bench/gen/gen.py" | cut -c1-16)
if [ "$(cat "$DATA/stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$DATA"
fi
mkdir -p "$DATA" "$WORK"
echo "$stamp" >"$DATA/stamp"

# Library root: trusted key, scratch directories, no providers.
ROOT=$DATA/root
mkdir -p "$ROOT/etc/zokfw/keys" "$ROOT/tmp" "$ROOT/fwupd" "$ROOT/var/nand_share" "$ROOT/var/log/zokfw"
[ -e "$DATA/bench-key.pem" ] || $GEN key "$DATA/bench-key.pem"
openssl pkey -in "$DATA/bench-key.pem" -pubout -out "$ROOT/etc/zokfw/keys/bench.pem"
printf '[update_providers]\n' >"$ROOT/etc/zokfwup.ini"

# A signed package of $2 MiB unpacked.
make_package() {
    if [ ! -e "$1" ]; then
        echo "bench: generating $(basename "$1")"
        $GEN package "$1.tmp" "$2"
        "$BUILD/zokfw-sign" --key "$DATA/bench-key.pem" "$1.tmp" >/dev/null
        mv "$1.tmp" "$1"
    fi
}

make_catalog() {
    if [ ! -e "$DATA/catalog/Catalog.xml" ]; then
        echo "bench: generating the catalog"
        mkdir -p "$DATA/catalog" "$DATA/catalog-excluded"
        $GEN catalog "$DATA/catalog/Catalog.xml" 40
        $GEN catalog "$DATA/catalog-excluded/Catalog.xml" 40 --excluded
        $GEN cab "$DATA/catalog.cab" "$DATA/catalog/Catalog.xml"
    fi
}

: >"$RES"
: >"$LOG"
printf 'machine\tinfo\t%s cores, load average at start %s\n' "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" >>"$RES"

# measure CASE LABEL,LABEL,... TIMER-ARGS...
measure() {
    c=$1
    labels=$2
    shift 2
    "$TIMER" --log "$LOG" "$@" |
        awk -v c="$c" -v l="$labels" 'BEGIN { split(l, L, ",") } { print c "\t" L[$1 + 1] "\t" $0 }' >>"$RES"
}

info() {
    printf '%s\tinfo\t%s\n' "$1" "$2" >>"$RES"
}

want() {
    case " $CASES " in *" $1 "*) return 0 ;; esac
    return 1
}

PREP="env ZOKFW_ROOT=$ROOT $BB/drv_prepare"

if want package; then
    make_package "$DATA/pkg200.zip" 350
    echo "bench: package preparation, 200 MB"
    info package "package $(stat -c %s "$DATA/pkg200.zip") bytes, $(bsdtar -tvf "$DATA/pkg200.zip" | awk '{s += $5} END {print s}') bytes unpacked"
    measure package ours,peer --runs "$RUNS" --between sync \
        --cmd "$PREP file://$DATA/pkg200.zip" \
        --cmd "openssl dgst -sha256 $DATA/pkg200.zip >/dev/null && mkdir -p $WORK/x && bsdtar -xf $DATA/pkg200.zip -C $WORK/x && rm -rf $WORK/x"
fi

if want package1g; then
    make_package "$DATA/pkg1g.zip" 1780
    make_package "$DATA/pkg1m.zip" 2
    echo "bench: package preparation, 1 GiB and 1 MiB"
    r=$RUNS
    [ "$r" -gt 3 ] && r=3
    info package1g "package $(stat -c %s "$DATA/pkg1g.zip") bytes; small package $(stat -c %s "$DATA/pkg1m.zip") bytes"
    measure package1g ours,peer,ours1m --runs "$r" --between sync \
        --cmd "$PREP file://$DATA/pkg1g.zip" \
        --cmd "openssl dgst -sha256 $DATA/pkg1g.zip >/dev/null && mkdir -p $WORK/x && bsdtar -xf $DATA/pkg1g.zip -C $WORK/x && rm -rf $WORK/x" \
        --cmd "$PREP file://$DATA/pkg1m.zip"
fi

if want cab; then
    make_catalog
    echo "bench: cabinet extraction"
    mkdir -p "$WORK/cab-ours" "$WORK/cab-gcab" "$WORK/cab-cabextract"
    measure cab ours,gcab,cabextract --runs "$RUNS" \
        --cmd "$BB/drv_cab_extract $DATA/catalog.cab $WORK/cab-ours" \
        --cmd "gcab -x -C $WORK/cab-gcab $DATA/catalog.cab" \
        --cmd "cabextract -q -d $WORK/cab-cabextract $DATA/catalog.cab"
    cmp -s "$WORK/cab-ours/Catalog.xml" "$DATA/catalog/Catalog.xml" || info cab "MISMATCH: cab_extract output differs"
    rm -rf "$WORK/cab-ours" "$WORK/cab-gcab" "$WORK/cab-cabextract"
fi

if want catalog; then
    make_catalog
    echo "bench: catalog walk"
    info catalog "$($BB/drv_catalog_walk "$DATA/catalog/Catalog.xml" 2>/dev/null | tail -1) (all components)"
    info catalog "$($BB/drv_catalog_walk "$DATA/catalog-excluded/Catalog.xml" 2>/dev/null | tail -1) (all excluded)"
    measure catalog ours,peer,ours-excluded --runs "$RUNS" \
        --cmd "$BB/drv_catalog_walk $DATA/catalog/Catalog.xml" \
        --cmd "xmllint --stream --noout $DATA/catalog/Catalog.xml" \
        --cmd "$BB/drv_catalog_walk $DATA/catalog-excluded/Catalog.xml"
fi

if want crc; then
    echo "bench: CRC-32 over 256 MiB"
    info crc "$($BB/drv_crc check 256)"
    # Four passes, so that the CRC and not the filling of the buffer (which
    # both processes share, measured alone as "fill") makes most of the time.
    measure crc ours,peer,fill --runs "$((RUNS * 2 + 1))" \
        --cmd "$BB/drv_crc ours 256 4" --cmd "$BB/drv_crc zlib 256 4" --cmd "$BB/drv_crc fill 256"
fi

if want download; then
    make_package "$DATA/pkg200.zip" 350
    echo "bench: download over loopback HTTP"
    mkdir -p "$DATA/www"
    ln -sf "$DATA/pkg200.zip" "$DATA/www/pkg200.zip"
    rm -f "$DATA/httpd.port"
    "$BB/bench-httpd" "$DATA/www" "$DATA/httpd.port" &
    httpd=$!
    trap 'kill $httpd 2>/dev/null || true' EXIT
    i=0
    while [ ! -s "$DATA/httpd.port" ] && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    url="http://127.0.0.1:$(cat "$DATA/httpd.port")/pkg200.zip"
    info download "$(env ZOKFW_ROOT="$ROOT" "$BB/drv_fetch" "$url" 2>/dev/null | tail -1) (source $(stat -c %s "$DATA/pkg200.zip"))"
    measure download ours,peer --runs "$RUNS" --between sync \
        --cmd "env ZOKFW_ROOT=$ROOT $BB/drv_fetch $url" \
        --cmd "curl -s -o $WORK/dl.bin $url && rm -f $WORK/dl.bin"
    kill $httpd 2>/dev/null || true
    wait $httpd 2>/dev/null || true
    trap - EXIT
fi

if want inventory; then
    echo "bench: inventory scaling"
    for n in 10 100 1000 10000; do
        iroot=$DATA/inventory-$n
        if [ ! -e "$iroot/providers/bench.so.conf" ]; then
            mkdir -p "$iroot/providers" "$iroot/tmp" "$iroot/etc/zokfw" "$iroot/var/log/zokfw"
            cp "$BUILD/libzokfw_simprov.so" "$iroot/providers/bench.so"
            $GEN inventory "$iroot/providers/bench.so.conf" $n
            printf '[update_providers]\nprovider0=%s\n' "$iroot/providers/bench.so" >"$iroot/etc/zokfwup.ini"
        fi
        # Enough queries that the components converted dwarf the process start.
        reps=$((20000 / n + 1))
        [ $reps -lt 3 ] && reps=3
        info inventory "n=$n reps=$reps $(env ZOKFW_ROOT="$iroot" "$BB/drv_inventory" 1 2>/dev/null | tail -1)"
        measure "inventory-$n" "reps$reps,reps1" --runs "$RUNS" \
            --cmd "env ZOKFW_ROOT=$iroot $BB/drv_inventory $reps" \
            --cmd "env ZOKFW_ROOT=$iroot $BB/drv_inventory 1"
    done
fi

if want startup; then
    echo "bench: start-up, zokfwctl list against bsdtar --version"
    # A process that only lists a small inventory: what it pays for loading
    # the library and what that pulls in, against a tool of the same kind.
    sroot=$DATA/startup
    if [ ! -e "$sroot/providers/bench.so.conf" ]; then
        mkdir -p "$sroot/providers" "$sroot/tmp" "$sroot/etc/zokfw" "$sroot/var/log/zokfw"
        cp "$BUILD/libzokfw_simprov.so" "$sroot/providers/bench.so"
        $GEN inventory "$sroot/providers/bench.so.conf" 10
        printf '[update_providers]\nprovider0=%s\n' "$sroot/providers/bench.so" >"$sroot/etc/zokfwup.ini"
    fi
    info startup "shared objects loaded by zokfwctl list: $(env ZOKFW_ROOT="$sroot" LD_DEBUG=files "$BUILD/zokfwctl" list 2>&1 >/dev/null | grep -c 'calling init:'); by bsdtar --version: $(LD_DEBUG=files bsdtar --version 2>&1 >/dev/null | grep -c 'calling init:')"
    measure startup ours,peer --runs "$((RUNS * 4))" \
        --cmd "env ZOKFW_ROOT=$sroot $BUILD/zokfwctl list" \
        --cmd "env bsdtar --version"
fi

rm -rf "$WORK"
printf 'machine\tinfo\tload average at end %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)" >>"$RES"
python3 "$SRC/bench/report.py" "$RES" | tee "$BUILD/bench-report.md"
# zokfwd against nginx: its own rows (requests/s and p99 under wrk).
if want zokfwd; then
    echo "bench: zokfwd against nginx (wrk, TLS, keep-alive)"
    /usr/bin/python3 "$SRC/bench/zokfwd_nginx.py" "$BUILD" | tee -a "$BUILD/bench-report.md"
fi
if [ "${BENCH_CLEAN:-0}" = 1 ]; then
    rm -rf "$DATA"
fi
