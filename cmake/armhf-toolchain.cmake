# Cross build for the field target, 32-bit ARM Linux (armhf), on a Debian host with the
# multiarch packages that `scripts/install-deps.sh armhf` installs. `make test-armhf` uses it:
#   cmake -S . -B build-armhf --toolchain cmake/armhf-toolchain.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Debian's multiarch layout: the armhf libraries and their CMake package files live under
# /usr/lib/arm-linux-gnueabihf, which find_package and find_library search through this.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# GCC notes on ARM that the passing of some std:: types changed in GCC 7.1: everything
# here is built by one compiler, so the notes only hide real messages.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# No find root: the host's own tree (/usr) is searched as it is. The armhf libraries are
# told apart by CMAKE_LIBRARY_ARCHITECTURE, and the header-only packages (nlohmann-json,
# CLI11) are found through their CMake files in the host's /usr/share/cmake.

# pkg-config must read the armhf .pc files only: by default it would find the host's
# lmdb.pc first and link the x86-64 library. /usr/share/pkgconfig holds the
# architecture-independent ones.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# ARM programs run on the host through qemu-user: the tests (CTest and gtest discovery
# use this), the programs the tests start themselves (see cmake/KivRun.cmake), `make demo`
# and `make bench`. `-L /` loads the armhf libraries that Debian's multiarch packages put
# under /usr/lib/arm-linux-gnueabihf; the cross toolchain's own copy under
# /usr/arm-linux-gnueabihf is another libc revision and crashes threaded programs.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm -L /)
