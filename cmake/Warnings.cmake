# SPDX-License-Identifier: MIT
# Warnings for the project's own targets only: third-party sources (googletest) build with their own
# flags, so a new compiler's new warning there cannot break a packager's build. -Werror only with
# PATCH_WERROR=ON, which the presets and CI set.

option(PATCH_WERROR "Treat warnings in the project's own code as errors" OFF)

function(patch_target_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # GCC 12 at -O2 and -O3 warns falsely about std::string's own copies (-Wrestrict, GCC bug 105651).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(PATCH_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
