#include <cstdio>

#include "apply/exit_status.h"
#include "apply/package.h"
#include "apply/patch_entry.h"
#include "apply/run_signals.h"
#include "apply/tree_walk.h"
#include "crypto/crypto_setup.h"
#include "crypto/key_material.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: patch_apply <package-dir>\n", stderr);
    return exit_usage;
  }
  const char* package_path = argv[1];

  if (load_process_key_material() != 0) return exit_no_key_material;

  ignore_signals_for_run();
  crypto_init();
  Package pkg;
  open_package(package_path, pkg);  // a package that cannot be opened: the walk says so
  WalkState state;
  decrypt_package_tree(pkg, state);
  crypto_cleanup();
  const int entry_result = run_patch_entry(pkg, state);
  remove_package(pkg);
  return entry_result == 0 ? exit_done : exit_entry_not_run;
}
