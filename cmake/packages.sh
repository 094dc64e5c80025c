# Debian packages of the build and of the tests, shared by build.sh and test.sh.
QM_BUILD_PACKAGES=(
    build-essential cmake ninja-build pkg-config ccache
    juce-modules-source fst-dev libsndfile1-dev libfftw3-dev
    libbenchmark-dev libzita-convolver-dev
    fonts-dejavu-core fonts-liberation2
)
QM_TEST_PACKAGES=(
    googletest libgtest-dev libgmock-dev
    clang libclang-rt-dev
    xvfb xauth x11-apps imagemagick
    sox   # the README's recipe for matrix files is run by a test
    # runtime of the prebuilt VST3 validator and pluginval (../shared/tools)
    libasound2 libfreetype6 libpng16-16 libjpeg62-turbo libflac12 libvorbisenc2
    libvorbisfile3 libogg0 libbrotli1 zlib1g
)

qm_install_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}
