# Unit tests (GoogleTest, built from the distribution's sources so that cross and sanitizer builds use
# the same flags) and black-box tests (bats, running the built binaries), all under ctest.

set(GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory("${GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)

include(GoogleTest)
add_executable(unit_tests
  src/crypto/key_material_test.cpp
  src/crypto/temp_file_test.cpp
)
target_link_libraries(unit_tests PRIVATE patch_core GTest::gtest_main)
target_compile_definitions(unit_tests PRIVATE
  TEST_KEY_HEX="${PATCH_KEY_HEX}" TEST_IV_HEX="${PATCH_IV_HEX}")
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 60)

# Black-box tests: each .bats file is one ctest test. PATCH_RUNNER lets them run cross-built binaries
# under an emulator.
find_program(BATS_EXECUTABLE bats REQUIRED)
string(REPLACE ";" " " test_runner "${CMAKE_CROSSCOMPILING_EMULATOR}")
file(GLOB blackbox_tests CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/*.bats")
foreach(test_file IN LISTS blackbox_tests)
  get_filename_component(test_name "${test_file}" NAME_WE)
  add_test(NAME blackbox.${test_name} COMMAND "${BATS_EXECUTABLE}" "${test_file}")
  set_tests_properties(blackbox.${test_name} PROPERTIES ENVIRONMENT
    "PATCH_APPLY=$<TARGET_FILE:patch_apply>;PATCH_KEY_HEX=${PATCH_KEY_HEX};PATCH_IV_HEX=${PATCH_IV_HEX};PATCH_RUNNER=${test_runner}")
endforeach()
