# Debian packages each job needs; sourced by the scripts.
# shellcheck disable=SC2034
# k2780-logstat reads compressed logs with zlib, liblzma and libzstd.
BUILD_PACKAGES=(cmake make g++ libbcm2835-dev nlohmann-json3-dev zlib1g-dev liblzma-dev
    libzstd-dev)
# xmllint (libxml2-utils) checks k2780-logstat's JUnit results against their schema;
# sigrok-cli decodes the simulation's captures.
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" googletest libgtest-dev util-linux valgrind
    chromium libpng-dev openssh-server openssh-client libxml2-utils sigrok-cli)
# The Pi's architecture: cross compiler, its libraries, qemu-user to run them.
AARCH64_PACKAGES=(g++-aarch64-linux-gnu qemu-user-static libbcm2835-dev:arm64 libc6:arm64
    libstdc++6:arm64 libgtest-dev:arm64 zlib1g-dev:arm64 liblzma-dev:arm64 libzstd-dev:arm64)
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
RELEASE_PACKAGES=(dpkg-dev lintian gzip binutils)
# The release's tests of its packages: the arm64 programs on the virtual Pi
# (vpi/test-package.sh builds its tests), k2780-sim-link as installed, the
# arm64 programs in a k2780-link run over ssh (linktool/test-package.sh).
PACKAGE_TEST_PACKAGES=(googletest libgtest-dev util-linux qemu-user-static openssh-server
    openssh-client)
