# SPDX-License-Identifier: MIT
# The settings of a device's build, for both of its tools (the installer cross-built for the device and
# the packer built for the build host), read as an initial cache:
#   cmake -S . -B build-device -C packaging/device-options.cmake -DPATCH_KEY_FILE=... -DPATCH_IV_FILE=...
# The Yocto recipe, the Buildroot package, the Debian packages (scripts/package.sh) and the README's
# device build all start from this file, so what they build cannot drift apart. Each value is a default:
# a -D setting on the command line, or the build system's own (Buildroot and Yocto set
# CMAKE_BUILD_TYPE), takes precedence. The key material is not set here: it is the device family's own
# (PATCH_KEY_FILE, PATCH_IV_FILE, PATCH_VERIFY_KEY; README "Setting the key for a device build").

# What ships: optimised, with no tests (no GoogleTest, bats or Python in the build).
set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type")
set(PATCH_BUILD_TESTS OFF CACHE BOOL "Build the tests")
# Warnings never fail a packager's build; the project's own CI sets PATCH_WERROR=ON.
set(PATCH_WERROR OFF CACHE BOOL "Warnings in the project's own code fail the build")
# Fortify, stack protector, stack clash protection, full RELRO, PIE (cmake/Hardening.cmake). A
# distribution whose compiler adds the same flags may set it OFF.
set(PATCH_HARDENING ON CACHE BOOL "Harden the binaries as a root tool ships")
# The installer's journal, lock and outcomes: persistent, writable, shared by both slots of an A/B
# system. Set it to a directory on the data partition where /var is in the slot or on tmpfs.
set(PATCH_STATE_DIR "/var/lib/patch_apply" CACHE PATH "The installer's state directory for root")
