# SPDX-License-Identifier: MIT
# The package key and IV of a build. A device build reads them from two files, at configure time:
#   -DPATCH_KEY_FILE=/secure/patch-key.hex   64 hex digits (openssl rand -hex 32)
#   -DPATCH_IV_FILE=/secure/patch-iv.hex     32 hex digits (openssl rand -hex 16)
# Only the paths are kept in the CMake cache and show in a build system's variables and logs; the hex is
# read into plain variables and leaves the configure step only as the position tables of
# generated/key_tables.h (cmake/KeyTables.cmake), that is in the binaries. A change of either file
# configures again. PATCH_KEY_HEX and PATCH_IV_HEX give the same values on the command line instead
# (where they stay in the cache); without either, the build has the development values below, and says
# so at configure, in --version and in its Debian packages' descriptions.

set(patch_development_key "9f8121c2baa1dd80b2b8fa8b613170ffe857a8c5ddf32d4c407dc8cd3019707e")
set(patch_development_iv "cf04653f4b67207bd5dd1f614af9c4ac")

# Sets `out_var` to the hex that `file` holds (surrounding white space dropped). Stops on a file that
# cannot be read or does not hold `expected_len` hex digits, without showing what it holds; warns when
# users other than its owner can read it.
function(patch_read_key_file out_var file expected_len setting)
  if(NOT IS_ABSOLUTE "${file}")
    message(FATAL_ERROR "${setting} must be an absolute path, got '${file}'")
  endif()
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "${setting}: ${file} is not a file")
  endif()
  file(READ "${file}" text)
  string(STRIP "${text}" text)
  string(LENGTH "${text}" len)
  if(NOT len EQUAL expected_len OR NOT text MATCHES "^[0-9a-fA-F]+$")
    math(EXPR bytes "${expected_len} / 2")
    message(FATAL_ERROR "${setting}: ${file} must hold exactly ${expected_len} hexadecimal digits "
                        "(it holds ${len} characters; make it with: openssl rand -hex ${bytes})")
  endif()
  find_program(PATCH_STAT_TOOL stat)
  if(PATCH_STAT_TOOL)
    execute_process(COMMAND "${PATCH_STAT_TOOL}" -L -c %a "${file}" OUTPUT_VARIABLE mode
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result ERROR_QUIET)
    if(result EQUAL 0 AND mode MATCHES "([0-7])([0-7])$")
      math(EXPR others_read "(${CMAKE_MATCH_1} | ${CMAKE_MATCH_2}) & 4")
      if(others_read)
        message(WARNING "${setting}: ${file} can be read by users other than its owner (mode ${mode}); "
                        "the key material is secret: chmod 600 it")
      endif()
    endif()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# PATCH_KEY_HEX from PATCH_KEY_FILE, or the cache setting of that name; the same for the IV.
macro(patch_key_setting hex_var file_var expected_len development_value what)
  set(${file_var} "" CACHE FILEPATH "File holding the ${what} of the packages, ${expected_len} hex digits (read at configure time)")
  if(${file_var})
    if(DEFINED CACHE{${hex_var}})
      message(FATAL_ERROR "${hex_var} and ${file_var} are both set: give one (-U${hex_var} drops the other)")
    endif()
    patch_read_key_file(${hex_var} "${${file_var}}" ${expected_len} ${file_var})
  else()
    set(${hex_var} "${development_value}" CACHE STRING "The ${what} of the packages, ${expected_len} hex digits")
  endif()
endmacro()

patch_key_setting(PATCH_KEY_HEX PATCH_KEY_FILE 64 "${patch_development_key}" "AES-256 key")
patch_key_setting(PATCH_IV_HEX PATCH_IV_FILE 32 "${patch_development_iv}" "AES-CBC IV")

# Either half of the development values makes a build that no device should carry.
string(TOLOWER "${PATCH_KEY_HEX}" patch_key_lower)
string(TOLOWER "${PATCH_IV_HEX}" patch_iv_lower)
if(patch_key_lower STREQUAL patch_development_key OR patch_iv_lower STREQUAL patch_development_iv)
  set(PATCH_DEVELOPMENT_KEY ON)
  message(WARNING "\n  *** This build has the DEVELOPMENT key and IV of the source, known to anyone ***\n"
                  "  Its packages are for tests only. A device build sets PATCH_KEY_FILE and PATCH_IV_FILE\n"
                  "  (README: \"Setting the key for a device build\").")
else()
  set(PATCH_DEVELOPMENT_KEY OFF)
endif()
