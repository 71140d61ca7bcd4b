# SPDX-License-Identifier: MIT
# Unit tests (GoogleTest, built from the distribution's sources so that cross and sanitizer builds use
# the same flags) and black-box tests (bats, running the built binaries), all under ctest.

# A native build with the distribution's flags may link the distribution's built GoogleTest instead
# (the default preset and each build of scripts/build-matrix.sh do: GoogleTest's own compile is not
# this project's to check, and is the largest one).
option(PATCH_SYSTEM_GTEST "Link the installed GoogleTest library instead of building it from GTEST_SOURCE_DIR" OFF)
if(PATCH_SYSTEM_GTEST)
  find_package(GTest REQUIRED)
else()
  set(GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory("${GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()

include(GoogleTest)
add_executable(unit_tests
  src/crypto/key_material_test.cpp
  src/crypto/siphash_test.cpp
  src/fs/temp_file_test.cpp
  src/fs/tree_removal_test.cpp
  src/fs/full_io_test.cpp
  src/fs/file_handle_test.cpp
  src/fs/tree_walk_test.cpp
  src/fs/beneath_test.cpp
  src/fs/path_text_test.cpp
  src/decrypt/decrypt_queue_test.cpp
  src/decrypt/file_id_set_test.cpp
  src/entry/entry_guard_test.cpp
  src/entry/entry_launcher_test.cpp
  src/apply/apply_args_test.cpp
  src/apply/outcome_word_test.cpp
  src/apply/run_log_test.cpp
  src/apply/status_line_test.cpp
  src/pack/pack_args_test.cpp
  src/sign/manifest_test.cpp
  src/sign/metadata_test.cpp
  src/sign/path_table_test.cpp
  src/sign/package_manifest_test.cpp
  src/pack/link_resolve_test.cpp
  src/pack/destination_test.cpp
  src/pack/ciphertext_check_test.cpp
  src/progress/journal_test.cpp
  src/progress/plain_records_test.cpp
  src/progress/history_test.cpp
  src/progress/state_dir_test.cpp
)
target_link_libraries(unit_tests PRIVATE patch_apply_core patch_pack_core patch_verify_key GTest::gtest_main)
patch_target_warnings(unit_tests)
target_compile_definitions(unit_tests PRIVATE
  TEST_KEY_HEX="${PATCH_KEY_HEX}" TEST_IV_HEX="${PATCH_IV_HEX}")
gtest_discover_tests(unit_tests DISCOVERY_TIMEOUT 60)

# The same installer and packer with two test public keys built in (a package signed by either one
# passes), for the signed-package tests. The key pairs are made here with the openssl tool, once per
# build directory; the shipped tools never see them.
set(test_keys "${CMAKE_BINARY_DIR}/test-keys")
foreach(suffix "" 2)
  if(NOT EXISTS "${test_keys}/verify${suffix}.pem")
    file(MAKE_DIRECTORY "${test_keys}")
    execute_process(COMMAND "${PATCH_OPENSSL_TOOL}" genpkey -algorithm ed25519 -out "${test_keys}/sign${suffix}.pem"
                    RESULT_VARIABLE made_private)
    execute_process(COMMAND "${PATCH_OPENSSL_TOOL}" pkey -in "${test_keys}/sign${suffix}.pem" -pubout
                            -out "${test_keys}/verify${suffix}.pem"
                    RESULT_VARIABLE made_public)
    if(NOT made_private EQUAL 0 OR NOT made_public EQUAL 0)
      message(FATAL_ERROR "cannot make the test signing key with ${PATCH_OPENSSL_TOOL}")
    endif()
  endif()
endforeach()
patch_verify_key_library(patch_verify_key_test "${test_keys}/verify.pem;${test_keys}/verify2.pem")
add_executable(patch_apply_signed src/apply/main.cpp)
target_link_libraries(patch_apply_signed PRIVATE patch_apply_core patch_verify_key_test)
target_compile_definitions(patch_apply_signed PRIVATE PATCH_APPLY_VERSION="${PROJECT_VERSION}")
add_executable(patch_pack_signed src/pack/pack_main.cpp)
target_link_libraries(patch_pack_signed PRIVATE patch_pack_core patch_verify_key_test)
target_compile_definitions(patch_pack_signed PRIVATE PATCH_PACK_VERSION="${PROJECT_VERSION}")
patch_target_warnings(patch_apply_signed)
patch_target_warnings(patch_pack_signed)

# The race shim: an LD_PRELOAD library only the black-box tests load (tests/shim/race_shim.cpp).
add_library(race_shim MODULE tests/shim/race_shim.cpp)
target_link_libraries(race_shim PRIVATE ${CMAKE_DL_LIBS})
patch_target_warnings(race_shim)
# The crash shim: kills the tool right before the k-th write, exchange, removal, flush or spawn.
add_library(crash_shim MODULE tests/shim/crash_shim.cpp)
target_link_libraries(crash_shim PRIVATE ${CMAKE_DL_LIBS})
patch_target_warnings(crash_shim)
# The listing shim: makes the k-th listing of a directory break off part-way with an errno.
add_library(listing_shim MODULE tests/shim/listing_shim.cpp)
target_link_libraries(listing_shim PRIVATE ${CMAKE_DL_LIBS})
patch_target_warnings(listing_shim)
# The syslog shim: takes the place of syslog(3), writing each message to a file the test names.
add_library(syslog_shim MODULE tests/shim/syslog_shim.cpp)
patch_target_warnings(syslog_shim)

# The floor of a durable decryption of one file (bench/floor.sh): built with the tests, for every
# target the tests run on.
add_executable(decrypt_floor bench/decrypt_floor.cpp)
target_link_libraries(decrypt_floor PRIVATE OpenSSL::Crypto)
patch_target_warnings(decrypt_floor)

# Black-box tests: each .bats file is one ctest test. PATCH_RUNNER is put in front of every run of the
# binaries: the emulator of a cross build, or a checker such as valgrind (PATCH_TEST_RUNNER).
find_program(BATS_EXECUTABLE bats REQUIRED)
string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
set(PATCH_TEST_RUNNER "${emulator}" CACHE STRING "Command put in front of the binaries in black-box runs")
set(test_env "PATCH_APPLY=$<TARGET_FILE:patch_apply>;PATCH_PACK=$<TARGET_FILE:patch_pack>"
             "PATCH_KEY_HEX=${PATCH_KEY_HEX};PATCH_IV_HEX=${PATCH_IV_HEX}"
             "RACE_SHIM=$<TARGET_FILE:race_shim>;CRASH_SHIM=$<TARGET_FILE:crash_shim>"
             "LISTING_SHIM=$<TARGET_FILE:listing_shim>;SYSLOG_SHIM=$<TARGET_FILE:syslog_shim>"
             "PATCH_APPLY_SIGNED=$<TARGET_FILE:patch_apply_signed>;PATCH_PACK_SIGNED=$<TARGET_FILE:patch_pack_signed>"
             "TEST_SIGN_KEY=${test_keys}/sign.pem;TEST_VERIFY_KEY=${test_keys}/verify.pem"
             "TEST_SIGN_KEY2=${test_keys}/sign2.pem;TEST_VERIFY_KEY2=${test_keys}/verify2.pem")
# Without a runner set here, one given to ctest in the environment is used: scripts/valgrind.sh runs
# this build's suite with PATCH_RUNNER=valgrind... instead of configuring a build of its own.
if(PATCH_TEST_RUNNER)
  list(APPEND test_env "PATCH_RUNNER=${PATCH_TEST_RUNNER}")
endif()
file(GLOB blackbox_tests CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/*.bats")
foreach(test_file IN LISTS blackbox_tests)
  get_filename_component(test_name "${test_file}" NAME_WE)
  add_test(NAME blackbox.${test_name} COMMAND "${BATS_EXECUTABLE}" "${test_file}")
  set_tests_properties(blackbox.${test_name} PROPERTIES ENVIRONMENT "${test_env}")
endforeach()

# The emulator of a cross build (scripts/qemu-run.sh): a run that ends is not held up, one that hangs is
# ended at its time limit with its command named.
if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "qemu-run\\.sh")
  add_test(NAME emulator.qemu_run COMMAND "${BATS_EXECUTABLE}" "${CMAKE_SOURCE_DIR}/tests/emulator/qemu_run.bats")
  set_tests_properties(emulator.qemu_run PROPERTIES ENVIRONMENT "${test_env}")
endif()

# Robustness: random trees replayable from a printed seed, and injected faults. More seeds on demand:
# ROBUSTNESS_SEEDS=200 ctest -R robustness (read when the test runs, for both tree tests), or run the
# scripts under tests/robustness/ directly.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(robustness_dir "${CMAKE_SOURCE_DIR}/tests/robustness")
# Python by path, not the Python3::Interpreter target: ctest would prepend the cross emulator to a target.
add_test(NAME robustness.random_trees
  COMMAND "${Python3_EXECUTABLE}" "${robustness_dir}/random_trees.py" --default-seeds 12)
add_test(NAME robustness.random_trees_unprivileged
  COMMAND "${Python3_EXECUTABLE}" "${robustness_dir}/random_trees.py" --unprivileged --default-seeds 4)
add_test(NAME robustness.faults COMMAND "${Python3_EXECUTABLE}" "${robustness_dir}/faults.py")
# Power cuts on a loop ext4 (root only; skipped where no loop device can be had). More cuts on demand:
# POWER_CUTS=100 ctest -R power_cut.
add_test(NAME robustness.power_cut COMMAND "${Python3_EXECUTABLE}" "${robustness_dir}/power_cut.py")
set_tests_properties(robustness.random_trees robustness.random_trees_unprivileged robustness.faults
  robustness.power_cut PROPERTIES TIMEOUT 1200 ENVIRONMENT "${test_env}")
