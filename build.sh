#!/usr/bin/env bash
# Installs what Quillmere needs on Debian 12, builds both plug-ins (Release) and the
# benchmark, and installs Quillmere.vst3 into ~/.vst3 and Quillmere.so into ~/.vst.
set -euo pipefail
cd "$(dirname "$0")"

. ./cmake/packages.sh
qm_install_packages "${QM_BUILD_PACKAGES[@]}"

jobs=$(nproc)
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DQM_BUILD_TESTS=OFF -DQM_BUILD_BENCH=ON -DQM_LTO=ON
cmake --build build/release -j"$jobs"

artefacts=build/release/Quillmere_artefacts/Release
mkdir -p "$HOME/.vst3" "$HOME/.vst"
rm -rf "$HOME/.vst3/Quillmere.vst3"
cp -R "$artefacts/VST3/Quillmere.vst3" "$HOME/.vst3/"
cp "$artefacts/VST/Quillmere.so" "$HOME/.vst/Quillmere.so"
echo "Installed $HOME/.vst3/Quillmere.vst3 and $HOME/.vst/Quillmere.so"
