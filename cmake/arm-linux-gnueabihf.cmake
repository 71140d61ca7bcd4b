# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM (armhf) with Debian's cross compiler and the multiarch armhf libraries
# (scripts/install-deps.sh armhf installs both). Tests run the binaries under qemu-user.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Libraries come from the cross toolchain's own tree and from the multiarch packages (libssl-dev:armhf:
# /usr/lib/arm-linux-gnueabihf/libcrypto.so, headers in /usr/include plus
# /usr/include/arm-linux-gnueabihf/openssl/opensslconf.h). "/" with the library architecture below
# reaches the multiarch dirs; host programs (bats, openssl) are still found on the host.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# FindOpenSSL asks pkg-config first; the host's .pc files would point it at the x86-64 libcrypto.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# ctest, gtest_discover_tests and the black-box tests (through PATCH_RUNNER) run armhf binaries with this:
# qemu-arm through scripts/qemu-run.sh, which bounds each run (QEMU_RUN_TIMEOUT, default 300 s) and names
# the command of a run that hangs.
# "-L /" (no prefix, also overriding QEMU_LD_PREFIX): loader and libc come from libc6:armhf, the same
# release as libssl3:armhf. Not "-L /usr/arm-linux-gnueabihf": that takes the cross tree's older loader
# but still the newer libc from /lib/arm-linux-gnueabihf, and the mix crashes forked children (SIGSEGV).
get_filename_component(patch_qemu_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/qemu-run.sh" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${patch_qemu_run}" -L /)
