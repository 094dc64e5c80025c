#!/usr/bin/env bash
# Regenerates doc/window.png, the README's picture of the plug-in window: the editor tests
# render the window with a matrix loaded on a virtual X server (Screenshot test), and the
# picture is reduced to a small palette PNG.
set -euo pipefail
cd "$(dirname "$0")/.."

. ./cmake/packages.sh
qm_install_packages "${QM_BUILD_PACKAGES[@]}" "${QM_TEST_PACKAGES[@]}"

# The tree test.sh builds, configured the same way, so that each reuses the other's work.
build=build/test
mkdir -p build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_BUILD_TESTS=ON \
      -DQM_SANITIZE=address,undefined > "$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" --target editor_tests

picture="$build/editor-screenshot.png"
rm -f "$picture"
ASAN_OPTIONS=detect_leaks=0 xvfb-run -a -s "-screen 0 1024x768x24" \
    "$build/tests/editor/editor_tests" --gtest_filter=Screenshot.RendersTheGradientAndTheControls
# 128 colours without dithering keep the gradient smooth and the file at about 20 KB.
convert "$picture" -strip +dither -colors 128 PNG8:doc/window.png
echo "Wrote doc/window.png ($(stat -c %s doc/window.png) bytes)"
