# Debian packages each job needs; sourced by the scripts.
# shellcheck disable=SC2034
BUILD_PACKAGES=(cmake make g++ libbcm2835-dev nlohmann-json3-dev)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" googletest libgtest-dev nlohmann-json3-dev util-linux)
