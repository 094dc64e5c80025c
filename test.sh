#!/usr/bin/env bash
# Builds the test configurations and runs every test:
#   build/test  - everything (engine, core, editor, host) under AddressSanitizer + UBSan
#   build/tsan  - the engine and core tests (threads of host, message loop, audio,
#                 workers, watcher) under ThreadSanitizer
#   build/fuzz  - libFuzzer targets (clang), each run for a bounded time
set -euo pipefail
cd "$(dirname "$0")"

. ./cmake/packages.sh
qm_install_packages "${QM_BUILD_PACKAGES[@]}" "${QM_TEST_PACKAGES[@]}"

jobs=$(nproc)
fuzz_seconds=${QM_FUZZ_SECONDS:-30}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

configure() { # dir, extra cmake args...
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=ON "$@" > "$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log"; exit 1; }
}

mkdir -p build
echo "== ASan/UBSan build"
configure build/test -DQM_SANITIZE=address,undefined
cmake --build build/test -j"$jobs"

echo "== TSan build (engine, core)"
configure build/tsan -DQM_SANITIZE=thread
cmake --build build/tsan -j"$jobs" --target engine_tests core_tests core_realtime_tests

if [ -d tests/fuzz ]; then
    echo "== Fuzz build"
    CC=clang CXX=clang++ configure build/fuzz -DQM_BUILD_FUZZERS=ON
    cmake --build build/fuzz -j"$jobs" --target qm_fuzzers
fi

echo "== Tests (ASan/UBSan)"
xvfb-run -a -s "-screen 0 1024x768x24" ctest --test-dir build/test --output-on-failure -j"$(( jobs > 4 ? 4 : jobs ))"

echo "== Tests (TSan, engine and core)"
ctest --test-dir build/tsan --output-on-failure -j"$(( jobs > 4 ? 4 : jobs ))" -L '^(engine|core)$'

if [ -d tests/fuzz ]; then
    echo "== Fuzzing (${fuzz_seconds}s per target)"
    for fuzzer in build/fuzz/tests/fuzz/*Fuzz; do
        [ -x "$fuzzer" ] || continue
        seeds="${fuzzer%Fuzz}Corpus"   # written by the build where a target has seeds
        mkdir -p "$fuzzer.corpus" "$seeds"
        "$fuzzer" "$fuzzer.corpus" "$seeds" -max_total_time="$fuzz_seconds" -malloc_limit_mb=512 \
            -print_final_stats=1 > "$fuzzer.log" 2>&1 \
            || { tail -n 40 "$fuzzer.log"; exit 1; }
        grep -E "stat::number_of_executed_units|Done" "$fuzzer.log" | sed "s|^|$(basename "$fuzzer"): |"
    done
fi
echo "All test configurations passed."
