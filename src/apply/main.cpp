// patch_apply: installs an encrypted patch package.
//
// The run is a sequence of phases, each given what it needs and returning what the next needs:
// open the package -> check it (apply/package_check.h) -> decrypt its tree (decrypt/tree_decrypt.h) ->
// run the patch entry (entry/run_entry.h) -> remove the package. Each phase prints nothing; the
// messages are worded here and in apply/run_report.h.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "apply/apply_args.h"
#include "apply/exit_status.h"
#include "apply/package.h"
#include "apply/package_check.h"
#include "apply/run_report.h"
#include "apply/status_line.h"
#include "common/messages.h"
#include "common/signals.h"
#include "crypto/crypto_setup.h"
#include "crypto/key_id.h"
#include "crypto/key_material.h"
#include "decrypt/tree_decrypt.h"
#include "decrypt/worker_pool.h"
#include "entry/run_entry.h"
#include "sign/public_key.h"

namespace {

int usage_error(const std::string& error) {
  fprintf(stderr, "patch_apply: %s\n", error.c_str());
  print_apply_usage(stderr);
  fputs("Try 'patch_apply --help' for more information.\n", stderr);
  return exit_usage;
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

// Check and decryption, with the workers they share; the result holds nothing of them. `refused` says
// whether the check refused the package (then nothing was decrypted).
DecryptResult check_and_decrypt(const Package& pkg, int jobs, StatusLine& status, bool& refused) {
  // The workers exist for the check and the decryption only: the patch entry starts from a
  // single-threaded process.
  const std::unique_ptr<WorkerPool> pool(jobs > 1 ? new WorkerPool(jobs) : nullptr);
  CheckedPackage checked = check_package(pkg, pool.get());
  refused = checked.verdict == ManifestVerdict::refused;
  const std::string tree_path = pkg.path + "/patch_data";
  if (refused) {
    fflush(stdout);
    fprintf(stderr, "Refusing package %s: %s\n", pkg.path.c_str(), checked.refusal.c_str());
    return DecryptResult{};
  }
  if (checked.tree_state == PatchTree::outside) {
    printf("Skipping %s: link leads outside the package\n", tree_path.c_str());
    return DecryptResult{};
  }
  DecryptResult decrypted;
  if (checked.tree_state == PatchTree::opened) {
    RunReport report(status);
    decrypted = decrypt_tree(std::move(checked.tree), tree_path,
                             checked.verdict == ManifestVerdict::verified ? &checked.hashes : nullptr, checked.staged,
                             pool.get(), report);
  }
  if (!decrypted.tree) fprintf(stderr, "Can't open %s\n", tree_path.c_str());
  return decrypted;
}

// Runs the patch entry, or says why not. Returns the exit status.
int run_entry(const Package& pkg, const DecryptResult& decrypted, StatusLine& status) {
  const EntryOutcome entry = run_patch_entry(pkg.path, decrypted);
  const std::string entry_path = pkg.path + "/patch_data/patch";
  switch (entry.verdict) {
    case EntryVerdict::handed_to_shell:
      break;
    case EntryVerdict::files_failed:
      fprintf(stderr, "%d files of the package could not be decrypted; not running the patch entry\n",
              decrypted.failures);
      break;
    case EntryVerdict::not_decrypted:
      fprintf(stderr, "Patch entry %s was not decrypted; not running it\n", entry_path.c_str());
      break;
    case EntryVerdict::untrusted:
      fprintf(stderr, "Patch entry %s could be changed by another user; not running it\n", entry_path.c_str());
      break;
  }
  status.entry(entry.report.describe());
  return entry.verdict == EntryVerdict::handed_to_shell ? exit_done : exit_entry_not_run;
}

// The whole sequence on an opened package; one way out. Returns the exit status.
int install(Package& pkg, int jobs, StatusLine& status) {
  crypto_init();
  bool refused = false;
  const DecryptResult decrypted = check_and_decrypt(pkg, jobs, status, refused);
  crypto_cleanup();
  int exit_status = exit_manifest_refused;
  if (refused) {
    // Nothing was decrypted or run; the package goes, as any package does.
    status.entry("not-run");
  } else {
    exit_status = run_entry(pkg, decrypted, status);
  }
  const RemovalReport removal = remove_package(pkg);
  if (removal.failed) fprintf(stderr, "Unable to remove %s %s\n", removal.path.c_str(), errno_text(removal.err).c_str());
  status.removed(!removal.failed);
  return exit_status;
}

}  // namespace

int main(int argc, char** argv) {
  install_signal_handling(SignalTool::installer);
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
  const int jobs = worker_count(getenv("PATCH_APPLY_JOBS"), &jobs_error);
  if (jobs < 1) return usage_error(jobs_error);
  StatusLine status;
  if (args.status_fd >= 0 && !status.take(args.status_fd)) {
    return usage_error("status descriptor " + std::to_string(args.status_fd) + " is not open");
  }

  int exit_status = exit_no_key_material;
  Package pkg;
  if (load_process_key_material() != 0) {
    // Nothing else happens.
  } else if (!open_package(args.package.c_str(), pkg) || !is_package(pkg)) {
    // A file, a mistyped path, an empty argument: nothing is run and nothing is removed.
    fprintf(stderr, "Can't open %s/patch_data\n", args.package.c_str());
    fprintf(stderr, "%s is not a package; nothing was run or removed\n",
            args.package.empty() ? "''" : args.package.c_str());
    exit_status = exit_not_a_package;
  } else {
    exit_status = install(pkg, jobs, status);
  }
  status.done(exit_status);
  return exit_status;
}
