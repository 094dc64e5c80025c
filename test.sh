#!/usr/bin/env bash
# Builds the test configurations and runs every test:
#   build/test  - everything (engine, core, editor, host) under AddressSanitizer + UBSan
#   build/tsan  - the engine and core tests (threads of host, message loop, audio,
#                 workers, watcher) under ThreadSanitizer
#   build/fuzz  - libFuzzer targets (clang), each run for a bounded time
# and, when ../shared/tools exists, the VST3 validator and pluginval on the built plug-ins.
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
cmake --build build/tsan -j"$jobs" --target engine_tests engine_thread_start_tests core_tests core_realtime_tests

echo "== Fuzz build"
CC=clang CXX=clang++ configure build/fuzz -DQM_BUILD_FUZZERS=ON
cmake --build build/fuzz -j"$jobs" --target qm_fuzzers

echo "== Tests (ASan/UBSan)"
xvfb-run -a -s "-screen 0 1024x768x24" ctest --test-dir build/test --output-on-failure -j"$(( jobs > 4 ? 4 : jobs ))"

# The standard conformance checkers, when the prebuilt tools are there (CI has them; a
# user's machine may not). They load the ASan tree's plug-ins, so the sanitizers watch the
# plug-ins under a real host's stress; a Release tree of its own would cost about six
# minutes more of building on two cores, for about two minutes less of checking.
checkers=../shared/tools
if [ -d "$checkers" ]; then
    echo "== Conformance checkers (VST3 validator, pluginval)"
    artefacts=build/test/Quillmere_artefacts/RelWithDebInfo
    out=build/checkers
    rm -rf "$out" && mkdir -p "$out/home"
    # The checkers are not sanitized: the ASan runtime has to be loaded before anything else.
    # The private home keeps the plug-ins' logs and their folder scan out of the user's.
    checker_env=(env HOME="$PWD/$out/home" LD_PRELOAD="$(gcc -print-file-name=libasan.so)"
                 ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1)

    # Allowed by name, and only this one: the plug-in's single program has an empty name by
    # design, which the validator counts as a failure. The failures are the ERROR lines of
    # the tests that end in "[XXXXXXX Failed]".
    allowed_failure="Programlist 000->Program 000: has no name!!!"
    "${checker_env[@]}" "$checkers/validator" -e "$artefacts/VST3/Quillmere.vst3" > "$out/validator.log" 2>&1 || true
    result=$(grep -E "^Result: [0-9]+ tests passed, [0-9]+ tests failed" "$out/validator.log" || true)
    failures=$(awk '/^\[/ && !/^\[(Succeeded|XXXXXXX Failed)\]/ { errors = "" }
                    /^ERROR: / { errors = errors substr($0, 8) "\n" }
                    /^\[XXXXXXX Failed\]/ { printf "%s", (errors == "" ? "(a failure without an ERROR line)\n" : errors) }' \
               "$out/validator.log")
    if [[ "$result" != *", 1 tests failed" ]] || [ "$failures" != "$allowed_failure" ]; then
        tail -n 40 "$out/validator.log"
        echo "validator: ${result:-no result line}; failures other than the allowed one:"
        echo "$failures"
        exit 1
    fi
    echo "validator: $result (the allowed one: $failures)"

    for plugin in "$artefacts/VST3/Quillmere.vst3" "$artefacts/VST/Quillmere.so"; do
        log="$out/pluginval-$(basename "$plugin").log"
        # Judged by pluginval's own verdict: xvfb-run's exit status also reflects its clean-up.
        xvfb-run -a -s "-screen 0 1024x768x24" "${checker_env[@]}" "$checkers/pluginval" \
            --strictness-level 10 --validate-in-process --output-dir "$out" --validate "$plugin" > "$log" 2>&1 || true
        if ! grep -q "^SUCCESS" "$log" || grep -q -F "*** FAILED" "$log"; then
            grep -B 20 -E "\*\*\* FAILED|Timeout" "$log" | tail -n 60 || tail -n 60 "$log"
            echo "pluginval: $(basename "$plugin") FAILED (log: $log)"
            exit 1
        fi
        echo "pluginval: $(basename "$plugin") SUCCESS"
    done
else
    echo "== Conformance checkers: skipped ($checkers not found)"
fi

echo "== Tests (TSan, engine and core)"
ctest --test-dir build/tsan --output-on-failure -j"$(( jobs > 4 ? 4 : jobs ))" -L '^(engine|core)$'

echo "== Fuzzing (${fuzz_seconds}s per target)"
for name in LoadFromFileFuzz StateFuzz; do
    fuzzer=build/fuzz/tests/fuzz/$name
    [ -x "$fuzzer" ] || { echo "$fuzzer was not built"; exit 1; }
    seeds="${fuzzer%Fuzz}Corpus"   # written by the build where a target has seeds
    mkdir -p "$fuzzer.corpus" "$seeds"
    "$fuzzer" "$fuzzer.corpus" "$seeds" -max_total_time="$fuzz_seconds" -malloc_limit_mb=512 \
        -print_final_stats=1 > "$fuzzer.log" 2>&1 \
        || { tail -n 40 "$fuzzer.log"; exit 1; }
    grep -E "stat::number_of_executed_units|Done" "$fuzzer.log" | sed "s|^|$name: |"
done
echo "All test configurations passed."
