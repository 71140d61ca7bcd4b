# The key id of a build: the first 8 bytes of SHA-256 over the raw key bytes followed by the raw IV
# bytes, in lower-case hex. It names the key material without showing it, so that a device's installer
# and a build host's packer can be matched (`--version` of either prints the same id, computed at run
# time). Here it is computed with the openssl command line tool for the package descriptions.
#   printf '<key hex><iv hex>' | xxd -r -p | openssl dgst -sha256     gives the same digest by hand.

function(patch_compute_key_id out_var)
  string(TOLOWER "${PATCH_KEY_HEX}${PATCH_IV_HEX}" hex)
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
    message(FATAL_ERROR "cannot compute the key id with ${PATCH_OPENSSL_TOOL}: ${error}")
  endif()
  string(SUBSTRING "${CMAKE_MATCH_1}" 0 16 id)
  set(${out_var} "${id}" PARENT_SCOPE)
endfunction()
