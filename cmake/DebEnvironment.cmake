# SPDX-License-Identifier: MIT
# Read by cpack before it makes the packages (CPACK_PROJECT_CONFIG_FILE, set in cmake/Packaging.cmake).
# In a cross build, dpkg-shlibdeps (which CPack runs for the Depends field) must look at the target
# architecture's libraries and their shlibs/symbols files, not at the build machine's: it takes the
# architecture from DEB_HOST_ARCH, as in a Debian cross build.
if(CPACK_PATCH_DEB_HOST_ARCH)
  set(ENV{DEB_HOST_ARCH} "${CPACK_PATCH_DEB_HOST_ARCH}")
endif()
