/*
 * Runs one install from start to finish: key material first, then decryption, whose WalkState
 * tells run_patch_entry whether the entry's plaintext was written by this run; the package is
 * removed whatever the entry step returned.
 */
#include <cstdio>

#include "app/patch_apply.h"
#include "crypto/crypto_setup.h"
#include "crypto/key_material.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: patch_apply <package-dir>\n", stderr);
    return exit_usage;
  }
  const char* package_path = argv[1];

  if (load_process_key_material() != 0) return exit_no_key_material;

  ignore_sigpipe_for_run();
  crypto_init();
  WalkState state;
  decrypt_package_tree(package_path, state);
  crypto_cleanup();
  const int entry_result = run_patch_entry(package_path, state);
  remove_package_dir(package_path);
  return entry_result == 0 ? exit_done : exit_entry_not_decrypted;
}
