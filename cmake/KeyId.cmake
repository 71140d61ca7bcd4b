# SPDX-License-Identifier: MIT
# The key id of a build: the first 8 bytes of SHA-256 over the raw key bytes followed by the raw IV
# bytes, in lower-case hex. It names the key material without showing it, so that a device's installer
# and a build host's packer can be matched (`--version` of either prints the same id, computed at run
# time). Here it is computed with the openssl command line tool for the configure step's report and the
# package names and descriptions.
#   printf '<key hex><iv hex>' | xxd -r -p | openssl dgst -sha256     gives the same digest by hand.
# A public key's id (PATCH_VERIFY_KEY) is the same digest over its 32 raw bytes.

# The first 8 bytes of SHA-256 over the bytes that `hex` spells, in lower-case hex.
function(patch_digest_id out_var hex)
  string(TOLOWER "${hex}" hex)
  # printf(1) writes each byte from an octal escape, so no byte of the key needs to survive CMake.
  set(escaped "")
  string(LENGTH "${hex}" len)
  math(EXPR last "${len} - 2")
  foreach(pos RANGE 0 ${last} 2)
    string(SUBSTRING "${hex}" ${pos} 2 pair)
    math(EXPR value "0x${pair}")
    math(EXPR d1 "${value} / 64")
    math(EXPR d2 "(${value} / 8) % 8")
    math(EXPR d3 "${value} % 8")
    string(APPEND escaped "\\${d1}${d2}${d3}")
  endforeach()
  find_program(PATCH_OPENSSL_TOOL openssl REQUIRED)
  find_program(PATCH_PRINTF_TOOL printf REQUIRED)
  execute_process(
    COMMAND "${PATCH_PRINTF_TOOL}" "${escaped}"
    COMMAND "${PATCH_OPENSSL_TOOL}" dgst -sha256 -r
    OUTPUT_VARIABLE digest RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0 OR NOT digest MATCHES "^([0-9a-f]+)")
    message(FATAL_ERROR "cannot compute a key id with ${PATCH_OPENSSL_TOOL}: ${error}")
  endif()
  string(SUBSTRING "${CMAKE_MATCH_1}" 0 16 id)
  set(${out_var} "${id}" PARENT_SCOPE)
endfunction()

function(patch_compute_key_id out_var)
  patch_digest_id(id "${PATCH_KEY_HEX}${PATCH_IV_HEX}")
  set(${out_var} "${id}" PARENT_SCOPE)
endfunction()

# The ids of the public keys in PATCH_VERIFY_KEY (a path, or a list of them), as `--version` prints
# them; empty when signatures are not required. patch_read_verify_key is in cmake/VerifyKey.cmake.
function(patch_compute_public_key_ids out_var)
  set(ids "")
  foreach(key_file IN LISTS PATCH_VERIFY_KEY)
    patch_read_verify_key("${key_file}" key_hex)
    patch_digest_id(id "${key_hex}")
    list(APPEND ids "${id}")
  endforeach()
  set(${out_var} "${ids}" PARENT_SCOPE)
endfunction()

# Sets PATCH_KEY_ID and PATCH_PUBLIC_KEY_IDS and reports them in the configure step's output, so that the
# person building a device's installer or a packer sees which key material went in.
function(patch_report_keys)
  patch_compute_key_id(key_id)
  patch_compute_public_key_ids(public_ids)
  if(PATCH_KEY_FILE OR PATCH_IV_FILE)
    set(source "PATCH_KEY_FILE and PATCH_IV_FILE")
    if(NOT PATCH_KEY_FILE)
      set(source "PATCH_KEY_HEX and PATCH_IV_FILE")
    elseif(NOT PATCH_IV_FILE)
      set(source "PATCH_KEY_FILE and PATCH_IV_HEX")
    endif()
  else()
    set(source "PATCH_KEY_HEX and PATCH_IV_HEX")
  endif()
  message(STATUS "Key id: ${key_id} (from ${source}; `--version` of both tools prints it)")
  if(public_ids)
    list(JOIN public_ids ", " shown)
    message(STATUS "Signatures: required, public key id ${shown} (PATCH_VERIFY_KEY)")
  else()
    message(STATUS "Signatures: not required (PATCH_VERIFY_KEY is empty)")
  endif()
  set(PATCH_KEY_ID "${key_id}" PARENT_SCOPE)
  set(PATCH_PUBLIC_KEY_IDS "${public_ids}" PARENT_SCOPE)
endfunction()
