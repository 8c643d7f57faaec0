# Cross build for 64-bit ARM (aarch64) on a Debian 12 machine with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the libraries' arm64 multiarch packages (tools/install-deps.sh):
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=tools/aarch64-linux-gnu.cmake -DQEP_BUILD_BENCH=OFF
# CTest runs the test programs under qemu-user. The arm64 C library and loader live where the
# machine's own would (/lib/aarch64-linux-gnu), so qemu needs no QEMU_LD_PREFIX.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Only the arm64 package files (the architecture-independent ones are shared).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
find_program(QEP_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEP_QEMU_AARCH64})
