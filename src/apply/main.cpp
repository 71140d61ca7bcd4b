// SPDX-License-Identifier: MIT
// patch_apply: installs an encrypted patch package.
//
// The run is a sequence of phases, each given what it needs and returning what the next needs:
// open the package -> take it (one run at a time) and read the record of an interrupted install ->
// check it (apply/package_check.h) -> decrypt its tree (decrypt/tree_decrypt.h) -> run the patch entry
// (entry/run_entry.h) -> flush -> remove the package. Each phase prints nothing; the messages are worded
// here and in apply/run_report.h.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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
#include "decrypt/staging.h"
#include "decrypt/tree_decrypt.h"
#include "decrypt/worker_pool.h"
#include "entry/run_entry.h"
#include "fs/beneath.h"
#include "fs/owner_rule.h"
#include "fs/patch_tree.h"
#include "fs/path_text.h"
#include "progress/progress_record.h"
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
  const std::vector<PublicKey> keys = built_in_verify_keys();
  if (keys.empty()) {
    puts("signatures: not required (a signed package is checked against its manifest)");
    return;
  }
  printf("signatures: required, public key id%s %s\n", keys.size() == 1 ? "" : "s",
         public_key_ids(keys, " ").c_str());
}

// A fault of the system stopped the run: the package stays as it is for the same command.
int keep_package(const std::string& path, int err, StatusLine& status) {
  fflush(stdout);
  fprintf(stderr, "%s could not be written: %s; the package is kept: run the same command again to finish\n",
          path.c_str(), errno_text(err).c_str());
  status.entry("not-run");
  status.removed("kept");
  return exit_kept;
}

// What the check and the decryption leave for the entry.
struct Decrypted {
  bool refused = false;  // the check refused the package: nothing was decrypted
  DecryptResult result;
};

// Check and decryption, with the workers they share; the result holds nothing of them. With `check_only`
// nothing is written: every file is decrypted into nowhere.
Decrypted check_and_decrypt(const Package& pkg, const ProgressState& progress, const ApplyArgs& args, int jobs,
                            StatusLine& status) {
  const bool check_only = args.action == ApplyAction::check;
  Decrypted decrypted;
  const std::string tree_path = pkg.path + "/patch_data";
  Staging staging;
  int err = 0;
  const char* what = nullptr;
  if (!check_only && !staging.open(pkg.dir.get(), &err, &what)) {
    decrypted.result.fault = true;
    decrypted.result.fault_path = pkg.path + "/" + what;
    decrypted.result.fault_err = err;
    return decrypted;
  }
  // The workers exist for the check and the decryption only: the patch entry starts from a
  // single-threaded process.
  const std::unique_ptr<WorkerPool> pool(jobs > 1 ? new WorkerPool(jobs) : nullptr);
  const ProgressState* recorded = progress.present ? &progress : nullptr;
  status.phase("check");
  CheckOptions options;
  options.min_version = args.min_version;
  CheckedPackage checked = check_package(pkg, recorded, &staging, pool.get(), options);
  decrypted.refused = checked.verdict == ManifestVerdict::refused;
  if (decrypted.refused) {
    fflush(stdout);
    if (!checked.wrong_key.empty()) {
      fprintf(stderr, "Package %s was made for key %s; this installer has key %s\n", pkg.path.c_str(),
              checked.wrong_key.c_str(), process_key_id().c_str());
    } else {
      fprintf(stderr, "Refusing package %s: %s\n", pkg.path.c_str(), checked.refusal.c_str());
    }
    return decrypted;
  }
  status.start(checked.files, checked.bytes, checked.is_signed, process_key_id());
  if (checked.foreign_manifest) {
    printf("%s/manifest has no manifest.sig: it is not a signed manifest of this installer's, and is left alone\n",
           pkg.path.c_str());
  }
  if (checked.tree_state == PatchTree::outside) {
    printf("Skipping %s: link leads outside the package\n", tree_path.c_str());
    return decrypted;
  }
  if (checked.tree_state == PatchTree::opened) {
    status.phase("decrypt");
    RunReport report(status);
    DecryptPlan plan;
    plan.package_path = pkg.path;
    plan.manifest = checked.verdict == ManifestVerdict::verified ? &checked.hashes : nullptr;
    plan.metadata = checked.verdict == ManifestVerdict::verified ? &checked.metadata : nullptr;
    plan.progress = recorded;
    decrypted.result = decrypt_tree(std::move(checked.tree), tree_path, plan, staging, pool.get(), report);
  }
  if (!decrypted.result.tree && !decrypted.result.fault) fprintf(stderr, "Can't open %s\n", tree_path.c_str());
  return decrypted;
}

// An install whose record says every file holds its plaintext: the tree as it is, and its entry as
// decrypted.
DecryptResult already_decrypted(const Package& pkg) {
  DecryptResult result;
  int err = 0;
  if (open_patch_tree(pkg.dir.get(), true, result.tree, err) != PatchTree::opened) {
    result.tree.reset();
    return result;
  }
  BeneathRoot root;
  if (make_beneath_root(result.tree.get(), true, root)) {
    const BeneathTarget entry = resolve_beneath(root, "patch");
    if (entry.found()) result.decrypted.insert(file_id_of(entry.st));
  }
  return result;
}

// How many of the package failed, for the line that says the entry is not run.
std::string failed_count(const DecryptResult& decrypted) {
  const int files = decrypted.failures - decrypted.failed_dirs;
  std::string text = std::to_string(files) + (files == 1 ? " file" : " files");
  if (decrypted.failed_dirs == 0) return text + " of the package could not be decrypted";
  if (files == 0) {
    return std::to_string(decrypted.failed_dirs) + (decrypted.failed_dirs == 1 ? " directory" : " directories") +
           " of the package could not be opened";
  }
  return text + " of the package could not be decrypted and " + std::to_string(decrypted.failed_dirs) +
         (decrypted.failed_dirs == 1 ? " directory" : " directories") + " could not be opened";
}

// How the entry ended, for the status line: "exit <n>" or "signal <n>" (a shell reports a signal that
// ended its command as 128 + n), or "" when it did not run.
std::string entry_end(const EntryReport& report) {
  if (!report.started) return "";
  if (WIFSIGNALED(report.wait_status)) return "signal " + std::to_string(WTERMSIG(report.wait_status));
  const int code = WEXITSTATUS(report.wait_status);
  if (code > 128 && code < 128 + 65) return "signal " + std::to_string(code - 128);
  return "exit " + std::to_string(code);
}

// Runs the patch entry, or says why not, with the record of it around it (a check only says whether it
// would run). Returns the exit status.
int run_entry(const Package& pkg, const DecryptResult& decrypted, const ApplyArgs& args, EntryLauncher& launcher,
              ProgressRecord& record, StatusLine& status) {
  const bool check_only = args.action == ApplyAction::check;
  const char* not_running = check_only ? "the patch entry would not be run" : "not running the patch entry";
  const std::string entry_path = pkg.path + "/patch_data/patch";
  const EntryVerdict verdict = vet_patch_entry(pkg.path, decrypted);
  switch (verdict) {
    case EntryVerdict::handed_to_shell:
      break;
    case EntryVerdict::files_failed:
      fprintf(stderr, "%s; %s\n", failed_count(decrypted).c_str(), not_running);
      break;
    case EntryVerdict::not_decrypted:
      fprintf(stderr, "Patch entry %s was not decrypted; %s\n", entry_path.c_str(),
              check_only ? "it would not be run" : "not running it");
      break;
    case EntryVerdict::untrusted:
      fprintf(stderr, "Patch entry %s could be changed by another user; %s\n", entry_path.c_str(),
              check_only ? "it would not be run" : "not running it");
      break;
  }
  if (verdict != EntryVerdict::handed_to_shell) {
    if (!check_only) status.entry(EntryReport{}.describe());
    return exit_entry_not_run;
  }
  if (check_only) {
    printf("%s: every file decrypts; the patch entry would be run\n", pkg.path.c_str());
    return exit_done;
  }
  // The files' new names, and the record that says the entry starts, are on disk before it does: one
  // flush of the file system.
  status.phase("entry");
  int err = 0;
  if ((!record.is_open() && !record.open(pkg.dir.get(), &err)) ||
      !record.append({ProgressRecord::entry_started_line()}, &err, false) || syncfs(pkg.dir.get()) != 0) {
    if (err == 0) err = errno;
    return keep_package(pkg.path + "/" + progress_record_name, err, status);
  }
  record.flushed();
  const EntryReport entry = run_patch_entry(launcher, pkg.path);
  // What the entry did (it may have written anywhere) is on disk before the record says it ended; a
  // record that cannot say so costs at most a second run of the entry.
  status.phase("flush");
  sync();
  record.append({ProgressRecord::entry_done_line(entry.wait_status)}, &err);
  const std::string end = entry_end(entry);
  status.entry(entry.describe(), end);
  if (args.entry_status && end != "exit 0") {
    fflush(stdout);
    fprintf(stderr, "the patch entry failed: %s\n", end.empty() ? "it could not be started" : end.c_str());
    return exit_entry_failed;
  }
  return exit_done;
}

// The removal, made durable, so that a package that went does not come back. A package the entry moved
// away or renamed is left alone.
void remove(Package& pkg, StatusLine& status) {
  status.phase("remove");
  if (pkg.dir && !pkg.protected_name && !package_in_place(pkg)) {
    printf("%s was moved away by the patch entry; it is left where it went\n", pkg.path.c_str());
    status.removed("moved");
    return;
  }
  const RemovalReport removal = remove_package(pkg);
  if (pkg.dir) syncfs(pkg.dir.get());
  if (removal.failed) fprintf(stderr, "Unable to remove %s %s\n", removal.path.c_str(), errno_text(removal.err).c_str());
  status.removed(removal.failed ? "failed" : "ok");
}

// The whole sequence on an opened package, or the check of it. Returns the exit status.
int install(Package& pkg, const ApplyArgs& args, int jobs, EntryLauncher& launcher, StatusLine& status) {
  const bool check_only = args.action == ApplyAction::check;
  // One run per package at a time; the lock goes with the descriptor at exit.
  if (flock(pkg.dir.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    fprintf(stderr, "%s is being installed by another run\n", pkg.path.c_str());
    return exit_entry_not_run;
  }
  // As root, what is run and installed must be nobody else's: the whole package, and the way to it.
  std::string offender;
  if (geteuid() == 0 && (!ancestors_keep_owner_rule(pkg.dir.get(), &offender) ||
                         !tree_keeps_owner_rule(pkg.dir.get(), without_trailing_slashes(pkg.path), &offender))) {
    fprintf(stderr, "Package %s could be changed by another user (%s); nothing was decrypted\n", pkg.path.c_str(),
            offender.c_str());
    return exit_entry_not_run;
  }
  ProgressState progress;
  std::string record_error;
  if (!read_progress(pkg.dir.get(), progress, &record_error)) {
    fprintf(stderr, "The record %s/%s %s; the package is kept\n", pkg.path.c_str(), progress_record_name,
            record_error.c_str());
    return exit_entry_not_run;
  }
  if (progress.present) {
    fprintf(stderr, "%s the interrupted install of %s\n", check_only ? "Checking" : "Resuming", pkg.path.c_str());
    status.resume();
  }
  ProgressRecord record;
  if (progress.entry_done) {
    // All that is left is the removal.
    if (check_only) return exit_done;
    EntryReport report;
    report.run = report.started = true;
    report.wait_status = progress.entry_wait_status;
    status.entry(report.describe(), entry_end(report));
    remove(pkg, status);
    return exit_done;
  }
  Decrypted decrypted;
  if (progress.entry_started) {
    decrypted.result = already_decrypted(pkg);
  } else {
    crypto_init();
    decrypted = check_and_decrypt(pkg, progress, args, jobs, status);
    crypto_cleanup();
  }
  if (decrypted.result.fault) return keep_package(decrypted.result.fault_path, decrypted.result.fault_err, status);
  int exit_status = exit_manifest_refused;
  if (decrypted.refused) {
    // Nothing was decrypted or run; the package goes, as any package does.
    if (!check_only) status.entry("not-run");
  } else {
    exit_status = run_entry(pkg, decrypted.result, args, launcher, record, status);
    if (exit_status == exit_kept) return exit_status;
  }
  if (!check_only) remove(pkg, status);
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
    case ApplyAction::check:
      break;
  }
  // What the caller's environment or trailing words held that is not used: named, and the run goes on.
  std::vector<std::string> warnings = args.warnings;
  std::string jobs_warning;
  const int jobs = worker_count(getenv("PATCH_APPLY_JOBS"), &jobs_warning);
  if (!jobs_warning.empty()) warnings.push_back(jobs_warning);
  StatusLine status;
  if (args.status_fd >= 0 && !status.take(args.status_fd)) {
    if (!args.status_fd_from_env) {
      return usage_error("status descriptor " + std::to_string(args.status_fd) + " is not open");
    }
    warnings.push_back("PATCH_APPLY_STATUS_FD=" + std::to_string(args.status_fd) +
                       " is not an open descriptor; it is ignored");
  }
  for (const std::string& warning : warnings) fprintf(stderr, "patch_apply: warning: %s\n", warning.c_str());

  // The process that will become the entry's shell, forked now, while there is no thread.
  EntryLauncher launcher;
  int err = 0;
  if (args.action == ApplyAction::apply && !launcher.start(&err)) {
    fprintf(stderr, "patch_apply: no process for the patch entry: %s; nothing was done: run the same command again\n",
            errno_text(err).c_str());
    status.done(exit_kept);
    return exit_kept;
  }
  int exit_status = exit_no_key_material;
  Package pkg;
  if (load_process_key_material() != 0) {
    // Nothing else happens.
  } else if (!open_package(args.package.c_str(), pkg, &err) || !is_package(pkg, &err)) {
    // A file, a mistyped path, an empty argument: nothing is run and nothing is removed.
    fprintf(stderr, "Can't open %s/patch_data\n", args.package.c_str());
    fprintf(stderr, "%s/patch_data: %s\n", args.package.c_str(), errno_text(err).c_str());
    fprintf(stderr, "%s is not a package; nothing was run or removed\n",
            args.package.empty() ? "''" : args.package.c_str());
    exit_status = exit_not_a_package;
  } else {
    exit_status = install(pkg, args, jobs, launcher, status);
  }
  status.done(exit_status);
  return exit_status;
}
