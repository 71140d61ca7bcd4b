#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "apply/apply_args.h"
#include "apply/exit_status.h"
#include "apply/manifest_check.h"
#include "apply/package.h"
#include "apply/patch_entry.h"
#include "apply/run_signals.h"
#include "apply/status_line.h"
#include "apply/tree_walk.h"
#include "apply/worker_pool.h"
#include "crypto/crypto_setup.h"
#include "crypto/key_id.h"
#include "crypto/key_material.h"
#include "sign/public_key.h"

namespace {

int usage_error(const std::string& error) {
  fprintf(stderr, "patch_apply: %s\n", error.c_str());
  print_apply_usage(stderr);
  fputs("Try 'patch_apply --help' for more information.\n", stderr);
  return exit_usage;
}

int finish(StatusLine& status, int exit_status) {
  status.done(exit_status);
  return exit_status;
}

void print_version() {
  printf("patch_apply %s\nkey id: %s\n", PATCH_APPLY_VERSION, process_key_id().c_str());
  PublicKey key;
  if (built_in_verify_key(key)) {
    printf("signatures: required, public key id %s\n", public_key_id(key).c_str());
  } else {
    puts("signatures: not required (a package with a manifest is checked against it)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const ApplyArgs args = parse_apply_args(argc, argv, getenv("PATCH_APPLY_STATUS_FD"));
  switch (args.action) {
    case ApplyAction::help:
      print_apply_help(stdout);
      return exit_done;
    case ApplyAction::version:
      if (load_process_key_material() != 0) return exit_no_key_material;
      print_version();
      return exit_done;
    case ApplyAction::usage_error:
      return usage_error(args.error);
    case ApplyAction::apply:
      break;
  }
  std::string jobs_error;
  const int jobs = worker_count(getenv("PATCH_APPLY_JOBS"), jobs_error);
  if (jobs < 1) return usage_error(jobs_error);
  StatusLine status;
  if (args.status_fd >= 0 && status.take(args.status_fd) != 0) {
    return usage_error("status descriptor " + std::to_string(args.status_fd) + " is not open");
  }
  if (load_process_key_material() != 0) return finish(status, exit_no_key_material);

  Package pkg;
  open_package(args.package.c_str(), pkg);
  if (!is_package(pkg)) {
    // A file, a mistyped path, an empty argument: nothing is run and nothing is removed.
    fprintf(stderr, "Can't open %s/patch_data\n", args.package.c_str());
    fprintf(stderr, "%s is not a package; nothing was run or removed\n",
            args.package.empty() ? "''" : args.package.c_str());
    return finish(status, exit_not_a_package);
  }

  ignore_signals_for_run();
  crypto_init();
  WalkState state;
  state.status = &status;
  {
    // The workers exist for the check and the decryption only: the patch entry starts from a
    // single-threaded process.
    std::unique_ptr<WorkerPool> pool(jobs > 1 ? new WorkerPool(jobs) : nullptr);
    ManifestHashes manifest;
    StagedFiles staged;
    const ManifestVerdict verdict = check_manifest(pkg, manifest, staged, pool.get());
    if (verdict == ManifestVerdict::refused) {
      // Nothing is decrypted or run; the package goes, as any package does.
      pool.reset();
      crypto_cleanup();
      status.entry("not-run");
      status.removed(remove_package(pkg) == 0);
      return finish(status, exit_manifest_refused);
    }
    if (verdict == ManifestVerdict::verified) {
      state.manifest = &manifest;
      state.staged = &staged;
    }
    decrypt_package_tree(pkg, state, pool.get());
    state.manifest = nullptr;
    state.staged = nullptr;
  }
  crypto_cleanup();
  EntryReport entry;
  const int entry_result = run_patch_entry(pkg, state, entry);
  status.entry(entry.describe());
  status.removed(remove_package(pkg) == 0);
  return finish(status, entry_result == 0 ? exit_done : exit_entry_not_run);
}
