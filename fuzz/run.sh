#!/bin/bash
# Builds every fuzz target with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs each for SECONDS seconds, starting from
# its seed corpus (fuzz/corpus/<target>) and its dictionary
# (fuzz/dict/<target>.dict) when there is one. Fails on any finding (crash,
# leak, time-out, sanitizer report); the input is kept as
# <build>/artifacts/<target>-*.
#
#   fuzz/run.sh SECONDS [TARGET...]
#
# Environment: FUZZ_BUILD (default build-fuzz), FUZZ_JOBS (targets run at
# once, default 1), JOBS (compile jobs, default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$(pwd)
SECONDS_EACH=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
BUILD=${FUZZ_BUILD:-build-fuzz}
case "$BUILD" in /*) ;; *) BUILD=$SRC/$BUILD ;; esac
JOBS=${JOBS:-2}
FUZZ_JOBS=${FUZZ_JOBS:-1}

# The library with coverage instrumentation and the sanitizers; the fuzz
# targets link against it.
mkdir -p "$BUILD"
SAN="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$SRC" -B "$BUILD/lib" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF \
    -DCMAKE_C_FLAGS="-O1 -g $SAN" -DCMAKE_CXX_FLAGS="-O1 -g $SAN" >"$BUILD/lib.log" 2>&1 ||
    { cat "$BUILD/lib.log"; exit 1; }
cmake --build "$BUILD/lib" -j"$JOBS" --target zokfw zokfw_unzip zokfw_sigverify zokfw_chassis hbxrpc_c \
    >>"$BUILD/lib.log" 2>&1 || { tail -n 40 "$BUILD/lib.log"; exit 1; }
cmake -S "$SRC/fuzz" -B "$BUILD/targets" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DZOKFW_LIB_DIR="$BUILD/lib" >"$BUILD/targets.log" 2>&1 || { cat "$BUILD/targets.log"; exit 1; }
cmake --build "$BUILD/targets" -j"$JOBS" >>"$BUILD/targets.log" 2>&1 ||
    { tail -n 40 "$BUILD/targets.log"; exit 1; }

if [ $# -gt 0 ]; then
    TARGETS="$*"
else
    TARGETS=$(cat "$BUILD/targets/targets.txt")
fi
mkdir -p "$BUILD/artifacts" "$BUILD/logs"

run_one() {
    local t=$1 corpus="$BUILD/corpus/$t" seeds="$SRC/fuzz/corpus/$t"
    local args=(-max_total_time="$SECONDS_EACH" -timeout=20 -rss_limit_mb=2048
        -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t-")
    mkdir -p "$corpus"
    [ -f "$SRC/fuzz/dict/$t.dict" ] && args+=(-dict="$SRC/fuzz/dict/$t.dict")
    [ -d "$seeds" ] || seeds=
    # Each target makes its own root (ZOKFW_ROOT) below its scratch directory.
    local scratch="$BUILD/scratch/$t"
    rm -rf "$scratch"
    mkdir -p "$scratch"
    local r=0
    ZOKFW_FUZZ_SCRATCH="$scratch" ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$BUILD/targets/fuzz_$t" "${args[@]}" "$corpus" $seeds >"$BUILD/logs/$t.log" 2>&1 || r=$?
    rm -rf "$scratch"
    return $r
}

status=0
declare -A rc
running=()
for t in $TARGETS; do
    if [ ! -x "$BUILD/targets/fuzz_$t" ]; then
        echo "fuzz: no target $t" >&2
        status=1
        continue
    fi
    run_one "$t" &
    running+=("$!:$t")
    if [ ${#running[@]} -ge "$FUZZ_JOBS" ]; then
        entry=${running[0]}
        running=("${running[@]:1}")
        wait "${entry%%:*}" && rc[${entry#*:}]=0 || rc[${entry#*:}]=$?
    fi
done
for entry in "${running[@]}"; do
    wait "${entry%%:*}" && rc[${entry#*:}]=0 || rc[${entry#*:}]=$?
done

# One line per target: executions, coverage (edges) and features reached,
# corpus size, and the verdict.
printf '%-18s %12s %8s %8s %8s  %s\n' target executions cov ft corpus result
for t in $TARGETS; do
    [ -n "${rc[$t]+x}" ] || continue
    log="$BUILD/logs/$t.log"
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
    last=$(grep -E '^#[0-9]+' "$log" | grep -E ' cov: ' | tail -n1 || true)
    cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
    ft=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
    corp=$(echo "$last" | sed -n 's/.* corp: \([0-9]*\).*/\1/p')
    if [ "${rc[$t]}" -eq 0 ]; then
        verdict=ok
    else
        verdict="FINDING (exit ${rc[$t]}, see $log)"
        status=1
    fi
    printf '%-18s %12s %8s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$verdict"
done
exit $status
