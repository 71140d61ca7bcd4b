# SPDX-License-Identifier: MIT
# The hardening a tool that runs as root ships with: the stack protector and stack clash protection,
# the C library's and the C++ library's checked interfaces, position-independent executables, and a
# read-only relocation table bound at start (full RELRO), with a stack that is not executable. On by
# default; a distribution whose build adds its own flags (Debian's dpkg-buildflags, Yocto's security
# flags) may switch it off with -DPATCH_HARDENING=OFF. scripts/check-hardening.sh checks the binaries.

option(PATCH_HARDENING "Build with fortify, the stack protector, PIE and full RELRO" ON)

if(PATCH_HARDENING)
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong)
  check_cxx_compiler_flag(-fstack-clash-protection PATCH_HAVE_STACK_CLASH_PROTECTION)
  if(PATCH_HAVE_STACK_CLASH_PROTECTION)
    add_compile_options(-fstack-clash-protection)
  endif()
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
  # Fortify works only where the compiler optimises, and the sanitizers bring checks of their own.
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)
endif()
