// SPDX-License-Identifier: MIT
// patch_apply: installs an encrypted patch package.
//
// The run is a sequence of phases, each given what it needs and returning what the next needs:
// open the package -> open the state directory and take its lock (progress/state_dir.h) -> read the
// journal of the install at that path and decide what is left to do (progress/journal.h) -> check the
// package (apply/package_check.h) -> decrypt its tree (decrypt/tree_decrypt.h) -> run the patch entry
// (entry/run_entry.h) -> flush -> remove the package -> record the outcome (progress/history.h). Each
// phase prints nothing; the messages are worded here and in apply/run_report.h. A phase that ends the
// run returns how it ended (apply/outcome_word.h): its exit status and its word, told once, at the end.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apply/apply_args.h"
#include "apply/exit_status.h"
#include "apply/outcome_word.h"
#include "apply/package.h"
#include "apply/package_check.h"
#include "apply/run_log.h"
#include "apply/run_report.h"
#include "apply/status_line.h"
#include "common/heap.h"
#include "common/messages.h"
#include "common/signals.h"
#include "common/worker_pool.h"
#include "crypto/crypto_setup.h"
#include "crypto/key_id.h"
#include "crypto/key_material.h"
#include "decrypt/staging.h"
#include "decrypt/tree_decrypt.h"
#include "entry/run_entry.h"
#include "fs/beneath.h"
#include "fs/owner_rule.h"
#include "fs/patch_tree.h"
#include "fs/path_text.h"
#include "progress/history.h"
#include "progress/journal.h"
#include "progress/state_dir.h"
#include "sign/public_key.h"

namespace {

int usage_error(const std::string& error, StatusLine& status) {
  fprintf(stderr, "patch_apply: %s\n", error.c_str());
  print_apply_usage(stderr);
  fputs("Try 'patch_apply --help' for more information.\n", stderr);
  status.done({exit_usage, OutcomeWord::usage});
  return exit_usage;
}

void print_version() {
  printf("patch_apply %s\nkey id: %s\n", PATCH_APPLY_VERSION, process_key_id().c_str());
  const std::vector<PublicKey> keys = built_in_verify_keys();
  if (keys.empty()) {
    puts("signatures: not required (a signed package is checked against its manifest)");
  } else {
    printf("signatures: required, public key id%s %s\n", keys.size() == 1 ? "" : "s",
           public_key_ids(keys, " ").c_str());
  }
  if (built_with_development_key) puts(development_key_line);
}

// The run ends here and the package stays as it is: `why` on stderr, and `outcome`.
RunOutcome keep_with(const std::string& why, RunOutcome outcome) {
  fflush(stdout);
  fprintf(stderr, "%s\n", why.c_str());
  return outcome;
}

// A fault of the system stopped the run: the package stays as it is for the same command. With
// `entry_said`, the status line said already how the entry ended.
RunOutcome keep_package(const std::string& path, int err, StatusLine& status, bool entry_said = false) {
  if (!entry_said) status.entry("not-run");
  return keep_with(path + " could not be written: " + errno_text(err) +
                       "; the package is kept: run the same command again to finish",
                   {exit_kept, fault_word(err)});
}

RunOutcome keep_package(const SystemFault& fault, StatusLine& status) {
  if (fault.short_of > 0) {
    status.entry("not-run");
    return keep_with(fault.path + " has no room for a copy, and root decrypts no file where it is: free " +
                         std::to_string(fault.short_of) + " bytes on its file system; the package is kept",
                     {exit_kept, fault_word(fault.err)});
  }
  return keep_package(fault.path, fault.err, status);
}

// The run refuses to go on with a package it keeps as it is, for the reason `word` names.
RunOutcome refuse_and_keep(const std::string& why, OutcomeWord word) {
  return keep_with(why, {exit_entry_not_run, word});
}

// The device's state for the package at one path: its directory and lock, the journal as it was found,
// and the journal this run writes.
struct DeviceState {
  StateDir dir;  // not open for a check on a device that has none yet
  InstallLock lock;
  std::string package_path;  // absolute, as the journal knows it
  std::string version;       // what the package says it is (or its install did), once known: for
                             // the syslog line
  std::string journal_name;
  JournalState found;  // what the journal said when the run began (its plaintexts once the package's
                       // signed files are read)
  std::string nonce;   // the marker of the package this run installs
  Journal journal;     // open once this run writes it (never for a check)
  std::string journal_path() const { return dir.path + "/" + journal_name; }
};

// What the check and the decryption leave for the entry.
struct Decrypted {
  bool refused = false;  // the check refused the package: nothing was decrypted
  OutcomeWord refused_for = OutcomeWord::manifest;  // refused: why
  std::string version;   // what the package says of itself
  DecryptResult result;
};

// Check and decryption, with the workers they share; the result holds nothing of them. With `check_only`
// nothing is written: every file is decrypted into nowhere.
Decrypted check_and_decrypt(const Package& pkg, DeviceState& state, const ApplyArgs& args, int jobs,
                            StatusLine& status) {
  const bool check_only = args.action == ApplyAction::check;
  Decrypted decrypted;
  const std::string tree_path = pkg.path + "/patch_data";
  Staging staging;
  int err = 0;
  const char* what = nullptr;
  if (!check_only && !staging.open(pkg.dir.get(), &err, &what)) {
    decrypted.result.fault.note(pkg.path + "/" + what, err);
    return decrypted;
  }
  // The install goes on: the files are as whole as ever while the system runs, but a crash or power cut
  // may leave the overlay's upper layer as anything.
  if (staging.mount().volatile_overlay) {
    fprintf(stderr, "patch_apply: warning: %s is on an overlay mounted volatile: no flush makes what is installed "
            "survive a crash or power cut\n", pkg.path.c_str());
  }
  // The workers exist for the check and the decryption only: the patch entry starts from a
  // single-threaded process.
  const std::unique_ptr<WorkerPool> pool(jobs > 1 ? new WorkerPool(jobs) : nullptr);
  const JournalState* recorded = state.found.present ? &state.found : nullptr;
  status.phase("check");
  CheckOptions options;
  options.min_version = args.min_version;
  // The signed files first, their text read and let go: the journal's plaintexts take their room after.
  PackageManifest manifest = read_package_manifest(pkg.dir.get(), built_in_verify_keys());
  std::string problem;
  if (recorded != nullptr && !load_journal_plaintexts(state.dir.fd.get(), state.journal_name, state.found, &problem)) {
    decrypted.result.fault.note(state.journal_path(), EIO);
    return decrypted;
  }
  // The check tells the totals (the start line) before its work, and how far that is.
  RunReport report(status);
  CheckedPackage checked = check_package(pkg, std::move(manifest), recorded, check_only ? nullptr : &staging,
                                         pool.get(), options, &report);
  if (checked.fault) {
    // The system failed while the tree was checked: nothing is refused or decrypted, the package is kept.
    decrypted.result.fault = checked.fault;
    return decrypted;
  }
  decrypted.version = checked.version;
  decrypted.refused = checked.verdict == ManifestVerdict::refused;
  if (decrypted.refused) {
    fflush(stdout);
    if (!checked.wrong_key.empty()) {
      fprintf(stderr, "Package %s was made for key %s; this installer has key %s\n", pkg.path.c_str(),
              checked.wrong_key.c_str(), process_key_id().c_str());
    } else {
      fprintf(stderr, "Refusing package %s: %s\n", pkg.path.c_str(), checked.refusal.c_str());
    }
    decrypted.refused_for = checked.refused_for;
    if (!checked.refused_path.empty()) {
      status.file(checked.refused_path, "failed", outcome_word_text(checked.refused_for));
    }
    return decrypted;
  }
  if (checked.foreign_manifest) {
    // Not a failure, and a successful run prints nothing on standard output: a note on standard error.
    fflush(stdout);
    fprintf(stderr,
            "%s/manifest has no manifest.sig: it is not a signed manifest of this installer's, and is left alone\n",
            pkg.path.c_str());
  }
  if (checked.tree_state == PatchTree::outside) {
    printf("Skipping %s: link leads outside the package\n", tree_path.c_str());
    return decrypted;
  }
  // Room for the journal's lines, before anything is exchanged: a line a file and a few more.
  constexpr unsigned long long line_room = 256;
  if (!check_only && !state.journal.reserve((static_cast<unsigned long long>(checked.files) + 8) * line_room, &err)) {
    decrypted.result.fault.note(state.journal_path(), err);
    return decrypted;
  }
  if (checked.tree_state == PatchTree::opened) {
    status.phase("decrypt");
    DecryptPlan plan;
    plan.package_path = pkg.path;
    plan.signed_files = checked.verdict == ManifestVerdict::verified ? &checked.signed_files : nullptr;
    plan.progress = recorded;
    plan.journal = check_only ? nullptr : &state.journal;
    plan.journal_path = state.journal_path();
    decrypted.result = decrypt_tree(std::move(checked.tree), tree_path, plan, staging, pool.get(), report);
  }
  if (!decrypted.result.tree && !decrypted.result.fault) fprintf(stderr, "Can't open %s\n", tree_path.c_str());
  return decrypted;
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

// The word of an entry that ended so ("exit 0", "signal 9", "" when it did not start).
OutcomeWord entry_word(const std::string& end) { return end == "exit 0" ? OutcomeWord::installed : OutcomeWord::entry; }

// The outcome of an entry that ended so: 6 for a failed one with --entry-status.
RunOutcome entry_outcome(const ApplyArgs& args, const std::string& end) {
  if (!args.entry_status || end == "exit 0") return {exit_done, entry_word(end)};
  fflush(stdout);
  fprintf(stderr, "the patch entry failed: %s\n", end.empty() ? "it could not be started" : end.c_str());
  return {exit_entry_failed, OutcomeWord::entry};
}

// Runs the patch entry, or says why not, with the journal around it (a check only says whether it
// would run). Returns the outcome, and how the entry ended in `end`.
RunOutcome run_entry(const Package& pkg, const DecryptResult& decrypted, const std::string& version,
                     const ApplyArgs& args, EntryLauncher& launcher, DeviceState& state, StatusLine& status,
                     std::string& end) {
  const bool check_only = args.action == ApplyAction::check;
  const char* not_running = check_only ? "the patch entry would not be run" : "not running the patch entry";
  const std::string entry_path = pkg.path + "/patch_data/patch";
  const EntryVerdict verdict = vet_patch_entry(pkg.path, decrypted);
  OutcomeWord not_run = OutcomeWord::files;
  switch (verdict) {
    case EntryVerdict::handed_to_shell:
      break;
    case EntryVerdict::files_failed:
      fprintf(stderr, "%s; %s\n", failed_count(decrypted).c_str(), not_running);
      break;
    case EntryVerdict::not_decrypted:
      fprintf(stderr, "Patch entry %s was not decrypted; %s\n", entry_path.c_str(),
              check_only ? "it would not be run" : "not running it");
      not_run = OutcomeWord::not_decrypted;
      break;
    case EntryVerdict::untrusted:
      fprintf(stderr, "Patch entry %s could be changed by another user; %s\n", entry_path.c_str(),
              check_only ? "it would not be run" : "not running it");
      not_run = OutcomeWord::entry_untrusted;
      break;
  }
  if (verdict != EntryVerdict::handed_to_shell) {
    if (!check_only) status.entry(EntryReport{}.describe());
    return {exit_entry_not_run, not_run};
  }
  if (check_only) {
    printf("%s: every file decrypts; the patch entry would be run\n", pkg.path.c_str());
    return {exit_done, OutcomeWord::checked};
  }
  // The files' new names are on disk (one flush of their file system) before the journal says the
  // entry starts (one flush of the journal).
  status.phase("entry");
  int err = 0;
  if (syncfs(pkg.dir.get()) != 0) return keep_package(pkg.path, errno, status);
  if (!state.journal.append({Journal::version_line(version), Journal::entry_started_line()}, &err)) {
    return keep_package(state.journal_path(), err, status);
  }
  const EntryHeartbeat heartbeat = [&status](long long seconds) { status.entry_running(seconds); };
  const EntryReport entry = run_patch_entry(launcher, pkg.path, &heartbeat);
  if (entry.stopped_by != 0) {
    // SIGTERM or SIGHUP came while the entry ran and was passed on to it: the run ends by it now that
    // the entry has ended, whatever its status. The journal says the entry started and not that it
    // ended, as after a run killed while its entry ran: the package is kept, and the same command runs
    // the entry again (an entry must be safe to run twice). Nothing is flushed or recorded.
    end = entry_end(entry);
    status.entry(entry.describe(), end);
    return {exit_signal_base + entry.stopped_by, OutcomeWord::signal};
  }
  // What the entry did (it may have written anywhere) is on disk before the journal says it ended.
  status.phase("flush");
  sync();
  end = entry_end(entry);
  status.entry(entry.describe(), end);
  // sync() reports nothing: the package's own file system is asked again, which says whether what was
  // written there since the last flush reached the disk. Where it did not (an I/O error, a file system
  // shut down), the journal does not say the entry ended, and the same command runs it again.
  if (syncfs(pkg.dir.get()) != 0) {
    const int flush_err = errno;
    return keep_with(pkg.path + " could not be flushed after the patch entry: " + errno_text(flush_err) +
                         "; the package is kept: run the same command again to finish",
                     {exit_kept, fault_word(flush_err)});
  }
  // A journal that cannot say the entry ended keeps the package: the same command runs the entry again
  // (as it must be able to), rather than finding no package and an entry that never ended.
  if (!state.journal.append({Journal::entry_done_line(entry.wait_status)}, &err)) {
    return keep_package(state.journal_path(), err, status, true);
  }
  return entry_outcome(args, end);
}

// The removal, made durable, so that a package that went does not come back. A package the entry moved
// away or renamed is left alone. The files go on `jobs` workers, started for the removal alone.
void remove(Package& pkg, int jobs, StatusLine& status) {
  status.phase("remove");
  if (pkg.dir && !pkg.protected_name && !package_in_place(pkg)) {
    printf("%s was moved away by the patch entry; it is left where it went\n", pkg.path.c_str());
    status.removed("moved");
    return;
  }
  const std::unique_ptr<WorkerPool> pool(jobs > 1 ? new WorkerPool(jobs) : nullptr);
  const RemovalReport removal = remove_package(pkg, pool.get());
  if (pkg.dir) syncfs(pkg.dir.get());
  if (removal.failed)
    fprintf(stderr, "%s\n", removal_failed_text(removal.path, removal.err).c_str());
  status.removed(removal.failed ? "failed" : "ok");
}

// The install at the path is over: its outcome is kept, then its journal goes. Neither failure changes
// the exit status (the package is gone already); each is named.
void record_end(DeviceState& state, int exit_status, const std::string& end, const std::string& version) {
  Outcome outcome;
  outcome.exit_status = exit_status;
  outcome.entry = end.empty() ? "not-run" : end;
  for (char& c : outcome.entry) {
    if (c == ' ') c = ':';
  }
  outcome.version = version;
  outcome.key_id = process_key_id();
  outcome.time = static_cast<long long>(time(nullptr));
  outcome.nonce = state.nonce;
  outcome.path = state.package_path;
  int err = 0;
  if (!record_outcome(state.dir.fd.get(), outcome, &err)) {
    fprintf(stderr, "patch_apply: warning: the outcome could not be kept in %s/%s %s\n", state.dir.path.c_str(),
            history_name, errno_text(err).c_str());
  }
  const bool removed = state.journal.is_open() ? state.journal.remove(&err)
                                               : Journal::drop(state.dir.fd.get(), state.journal_name, &err);
  if (!removed) {
    fprintf(stderr, "patch_apply: warning: the journal %s could not be removed %s\n", state.journal_path().c_str(),
            errno_text(err).c_str());
  }
}

// What the journal of an ended install says of its entry.
EntryReport journalled_entry(const JournalState& journal) {
  EntryReport report;
  report.run = report.started = true;
  report.wait_status = journal.entry_wait_status;
  return report;
}

// No package at the path: what was installed there last, and whether that is what the caller expects.
RunOutcome not_a_package(const ApplyArgs& args, const DeviceState& state, const History& history, int err,
                         StatusLine& status) {
  const Outcome* last = history.last_at(state.package_path);
  if (last != nullptr) status.last_installed(last->version, last->seq, last->exit_status);
  if (last != nullptr && !args.expect_version.empty() && last->version == args.expect_version &&
      last->exit_status == exit_done) {
    return {exit_done, OutcomeWord::already_installed};
  }
  fprintf(stderr, "Can't open %s/patch_data\n", args.package.c_str());
  fprintf(stderr, "%s/patch_data: %s\n", args.package.c_str(), errno_text(err).c_str());
  fprintf(stderr, "%s is not a package; nothing was run or removed\n",
          args.package.empty() ? "''" : args.package.c_str());
  if (last != nullptr) {
    char when[32] = "";
    const time_t at = static_cast<time_t>(last->time);
    struct tm utc {};
    if (gmtime_r(&at, &utc) != nullptr) strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
    fprintf(stderr, "The last install at %s was install %lld of this device, at %s: version %s, exit status %d\n",
            state.package_path.c_str(), last->seq, when, last->version.empty() ? "(none given)" : last->version.c_str(),
            last->exit_status);
  }
  return {exit_not_a_package, OutcomeWord::not_a_package};
}

// The absolute path the journal knows the package by: the directory holding it as the kernel names it
// (links and ".." resolved) and its name, else the path made absolute as written.
std::string identity_path(const std::string& given, const Package& pkg) {
  std::string parent;
  int err = 0;
  if (pkg.parent && !pkg.name.empty() && pkg.name != "." && pkg.name != ".." &&
      kernel_path_of(pkg.parent.get(), parent, &err) && !parent.empty() && parent[0] == '/' &&
      parent.find(" (deleted)") == std::string::npos) {
    return parent == "/" ? "/" + pkg.name : parent + "/" + pkg.name;
  }
  char* cwd = getcwd(nullptr, 0);
  const std::string path = lexically_absolute(given, cwd != nullptr ? cwd : "/");
  free(cwd);
  return path;
}

// Opens the state directory and takes its lock (an install makes the directory when it is missing; a
// check only reads one that is there). Returns nothing when the run goes on, else how it ended.
std::optional<RunOutcome> take_state(const ApplyArgs& args, DeviceState& state) {
  const bool check_only = args.action == ApplyAction::check;
  const StateDirChoice choice =
      choose_state_dir(args.state_dir, getenv("PATCH_APPLY_STATE_DIR"), getenv("XDG_STATE_HOME"), getenv("HOME"),
                       geteuid() == 0, PATCH_STATE_DIR_DEFAULT);
  std::string offender;
  int err = 0;
  switch (open_state_dir(choice, !check_only, state.dir, &offender, &err)) {
    case StateDirOpen::opened:
      break;
    case StateDirOpen::missing:
      return std::nullopt;
    case StateDirOpen::refused:
      return refuse_and_keep("The state directory " + choice.path +
                                 " could be changed by another user, or is not "
                                 "this user's directory (" +
                                 offender + "); nothing was done",
                             OutcomeWord::owner);
    case StateDirOpen::fault:
      return keep_with("The state directory " + choice.path + " cannot be used " + errno_text(err) +
                           "; nothing was done: run the same command again once it can",
                       {exit_kept, fault_word(err)});
  }
  if (state.dir.in_memory && !check_only) {
    fprintf(stderr,
            "patch_apply: warning: the state directory %s is on %s: an install cut short by a power loss cannot be "
            "finished from it\n",
            state.dir.path.c_str(), state.dir.fs_name);
  }
  std::string holder;
  switch (state.lock.take(state.dir.fd.get(), !check_only, &holder, &err)) {
    case InstallLock::Taken::taken:
      if (!check_only) state.lock.announce(state.package_path);
      return std::nullopt;
    case InstallLock::Taken::no_lock:
      return std::nullopt;
    case InstallLock::Taken::held:
      return refuse_and_keep(args.package + " is left as it is: another run is installing " +
                                 (holder.empty() ? std::string("a package") : holder) + " (" + state.dir.path +
                                 "/lock)",
                             OutcomeWord::locked);
    case InstallLock::Taken::fault:
      break;
  }
  return keep_with("The lock " + state.dir.path + "/lock cannot be taken " + errno_text(err) +
                       "; nothing was done: run the same command again",
                   {exit_kept, fault_word(err)});
}

// A package carrying a marker that no journal of this device vouches for: installed afresh only when its
// manifest verifies with every file its ciphertext (nothing of it was exchanged), the marker then
// replaced. Returns nothing when the run goes on, else how it ended.
std::optional<RunOutcome> vouch_for_unknown_marker(Package& pkg, const ApplyArgs& args, StatusLine& status) {
  crypto_init();
  CheckOptions options;
  options.min_version = args.min_version;
  const CheckedPackage checked =
      check_package(pkg, read_package_manifest(pkg.dir.get(), built_in_verify_keys()), nullptr, nullptr, nullptr, options);
  crypto_cleanup();
  if (checked.fault) return keep_package(checked.fault, status);
  if (checked.verdict != ManifestVerdict::verified) {
    if (!checked.refused_path.empty()) {
      status.file(checked.refused_path, "failed", outcome_word_text(checked.refused_for));
    }
    return refuse_and_keep("Package " + pkg.path + " was begun by an install this device has no journal of (" +
                               pkg.path + "/" + marker_name +
                               "); it is kept: 'patch_apply --forget' lets the next run install it afresh",
                           OutcomeWord::state);
  }
  int err = 0;
  if (args.action != ApplyAction::check && !remove_marker(pkg.dir.get(), &err)) {
    return keep_package(pkg.path + "/" + marker_name, err, status);
  }
  return std::nullopt;
}

// The outcome of an install an earlier run ended, as the history keeps it (its entry "exit:0", ...).
RunOutcome ended_outcome(const Outcome& ended) {
  if (ended.exit_status == exit_done) {
    return {exit_done, ended.entry == "exit:0" ? OutcomeWord::installed : OutcomeWord::entry};
  }
  if (ended.exit_status == exit_entry_failed) return {exit_entry_failed, OutcomeWord::entry};
  return {ended.exit_status, OutcomeWord::ended};
}

// The whole sequence on an opened package, or the check of it. Returns how it ended.
RunOutcome install(Package& pkg, bool is_pkg, int not_pkg_err, const ApplyArgs& args, int jobs,
                   EntryLauncher& launcher, DeviceState& state, StatusLine& status) {
  const bool check_only = args.action == ApplyAction::check;
  std::string problem;
  if (state.dir.fd && !load_journal(state.dir.fd.get(), state.journal_name, state.found, &problem, false)) {
    return refuse_and_keep("The journal " + state.journal_path() + " " + problem + "; the package is kept",
                           OutcomeWord::state);
  }
  struct stat st {};
  if (is_pkg && fstatat(pkg.dir.get(), earlier_record_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return refuse_and_keep("Package " + pkg.path + " holds " + earlier_record_name +
                               ", the record of an installer of an earlier format, which this one does not believe; "
                               "it is kept: finish it with that installer, or remove the record",
                           OutcomeWord::state);
  }
  std::string nonce;
  int err = 0;
  const MarkerState marker = pkg.dir ? read_marker(pkg.dir.get(), nonce, &err) : MarkerState::none;
  // The outcomes of ended installs only inform: one that cannot be read is none.
  History history;
  if (state.dir.fd && !load_history(state.dir.fd.get(), history, &problem)) history = History{};
  // A package whose install ended, left where it was (its removal failed), by its marker.
  const Outcome* ended = marker == MarkerState::found ? history.with_nonce(nonce) : nullptr;
  const std::string ended_nonce = ended != nullptr ? ended->nonce : std::string();
  state.nonce = state.found.nonce;
  ResumeAction action = decide_resume(state.found, is_pkg, marker, nonce, ended_nonce);
  if (action == ResumeAction::outcome_then_fresh) {
    // The journal's install ended; another package is at the path now and installs as itself.
    if (!check_only) {
      const std::string end = entry_end(journalled_entry(state.found));
      record_end(state, entry_outcome(args, end).exit_status, end, state.found.version);
    }
    state.found = JournalState{};
    state.nonce.clear();
    action = decide_resume(state.found, is_pkg, marker, nonce, "");
  }
  switch (action) {
    case ResumeAction::removal_left:
      // Its install ended (install `ended->seq`); the package stayed: its removal again.
      fprintf(stderr, "%s the interrupted install of %s\n", check_only ? "Checking" : "Finishing", pkg.path.c_str());
      status.resume();
      state.version = ended->version;
      if (!check_only) remove(pkg, jobs, status);
      return ended_outcome(*ended);
    case ResumeAction::finish_removal: {
      // All that is left is the removal.
      fprintf(stderr, "%s the interrupted install of %s\n", check_only ? "Checking" : "Finishing", pkg.path.c_str());
      status.resume();
      state.version = state.found.version;
      const EntryReport entry = journalled_entry(state.found);
      const std::string end = entry_end(entry);
      status.entry(entry.describe(), end);
      if (check_only) return {exit_done, entry_word(end)};
      if (is_pkg || (pkg.dir && marker == MarkerState::found)) {
        remove(pkg, jobs, status);
      } else {
        // Gone, or the package's own empty directory left: it goes if it is still empty.
        status.phase("remove");
        if (pkg.dir && !pkg.protected_name) unlinkat(pkg.parent.get(), pkg.name.c_str(), AT_REMOVEDIR);
        status.removed("ok");
      }
      const RunOutcome outcome = entry_outcome(args, end);
      record_end(state, outcome.exit_status, end, state.found.version);
      return outcome;
    }
    case ResumeAction::entry_in_flight:
      return refuse_and_keep("The install at " + state.found.path +
                                 " was cut short while its patch entry ran, and the package there is no longer "
                                 "that one; it is kept: 'patch_apply --forget " +
                                 args.package + "' drops that install's journal",
                             OutcomeWord::state);
    case ResumeAction::stale:
      if (!check_only && !Journal::drop(state.dir.fd.get(), state.journal_name, &err)) {
        return keep_package(state.journal_path(), err, status);
      }
      state.found = JournalState{};
      break;
    default:
      break;
  }
  if (!is_pkg) {
    if (const Outcome* last = history.last_at(state.package_path)) state.version = last->version;
    return not_a_package(args, state, history, not_pkg_err, status);
  }
  // As root, what is run and installed must be nobody else's: the whole package, and the way to it.
  std::string offender;
  if (geteuid() == 0 && (!ancestors_keep_owner_rule(pkg.dir.get(), &offender) ||
                         !tree_keeps_owner_rule(pkg.dir.get(), without_trailing_slashes(pkg.path), &offender))) {
    fprintf(stderr, "Package %s could be changed by another user (%s); nothing was decrypted\n", pkg.path.c_str(),
            offender.c_str());
    return {exit_entry_not_run, OutcomeWord::owner};
  }
  if (action == ResumeAction::unknown_marker) {
    if (const std::optional<RunOutcome> refused = vouch_for_unknown_marker(pkg, args, status)) return *refused;
  }
  if (action == ResumeAction::resume) {
    fprintf(stderr, "%s the interrupted install of %s\n", check_only ? "Checking" : "Resuming", pkg.path.c_str());
    status.resume();
    if (!check_only &&
        !state.journal.open_existing(state.dir.fd.get(), state.journal_name, state.found.whole_length, &err)) {
      return keep_package(state.journal_path(), err, status);
    }
  } else if (!check_only) {
    // The journal first, then the marker it names: a run cut between the two finds no marker, and
    // starts afresh.
    struct stat dir_st {};
    fstat(pkg.dir.get(), &dir_st);
    nonce = new_nonce();
    state.nonce = nonce;
    // A journal file cut short before its package line was whole says nothing: it is made anew.
    if (!Journal::drop(state.dir.fd.get(), state.journal_name, &err)) {
      return keep_package(state.journal_path(), err, status);
    }
    if (!state.journal.create(state.dir.fd.get(), state.journal_name,
                              Journal::package_line(nonce, static_cast<unsigned long long>(dir_st.st_dev),
                                                    static_cast<unsigned long long>(dir_st.st_ino), state.package_path),
                              &err)) {
      return keep_package(state.journal_path(), err, status);
    }
    if (!create_marker(pkg.dir.get(), nonce, &err)) {
      // The journal stays: a marker whose flush failed may still be on disk, and the journal vouches
      // for it. One found there already is another's.
      if (err != EEXIST) return keep_package(pkg.path + "/" + marker_name, err, status);
      Journal::drop(state.dir.fd.get(), state.journal_name, &err);
      return refuse_and_keep("Package " + pkg.path + " was changed while it was opened", OutcomeWord::changed);
    }
  }
  crypto_init();
  Decrypted decrypted = check_and_decrypt(pkg, state, args, jobs, status);
  crypto_cleanup();
  state.version = decrypted.version;
  if (decrypted.result.fault) return keep_package(decrypted.result.fault, status);
  RunOutcome outcome{exit_manifest_refused, decrypted.refused_for};
  std::string end;
  if (decrypted.refused) {
    // Nothing was decrypted or run; the package goes, as any package does.
    if (!check_only) status.entry("not-run");
  } else {
    outcome = run_entry(pkg, decrypted.result, decrypted.version, args, launcher, state, status, end);
    if (outcome.exit_status == exit_kept || outcome.word == OutcomeWord::signal) return outcome;
  }
  if (check_only) return outcome;
  remove(pkg, jobs, status);
  // A package that stays (its removal failed or was refused) keeps its marker: the history knows it, and
  // the same command tries the removal again.
  record_end(state, outcome.exit_status, end, decrypted.version);
  return outcome;
}

// --forget: the journal of the install at the path goes, and so does the package's marker, so that the
// next run installs the package afresh (taking every file for its ciphertext).
RunOutcome forget(Package& pkg, DeviceState& state, StatusLine& status) {
  std::string problem;
  int err = 0;
  JournalState found;
  const bool readable = load_journal(state.dir.fd.get(), state.journal_name, found, &problem, false);
  std::string nonce;
  const bool marked = pkg.dir && read_marker(pkg.dir.get(), nonce, &err) == MarkerState::found;
  if (readable && !found.present && !marked) {
    fprintf(stderr, "Nothing is known of an install at %s\n", state.package_path.c_str());
    return {exit_not_a_package, OutcomeWord::unknown};
  }
  if (!Journal::drop(state.dir.fd.get(), state.journal_name, &err) || (marked && !remove_marker(pkg.dir.get(), &err))) {
    return keep_package(state.journal_path(), err, status);
  }
  if (marked) fsync(pkg.dir.get());
  fprintf(stderr, "The interrupted install at %s is forgotten: the next run installs the package there afresh\n",
          state.package_path.c_str());
  return {exit_done, OutcomeWord::forgotten};
}

}  // namespace

int main(int argc, char** argv) {
  bound_heap();
  install_signal_handling(SignalTool::installer);
  const ApplyArgs args = parse_apply_args(argc, argv, getenv("PATCH_APPLY_STATUS_FD"));
  StatusLine status;
  switch (args.action) {
    case ApplyAction::help:
      print_apply_help(stdout);
      return exit_done;
    case ApplyAction::version:
      if (load_process_key_material() != 0) return exit_no_key_material;
      print_version();
      return exit_done;
    case ApplyAction::usage_error:
      // A status descriptor named before the mistake hears of it too.
      if (args.status_fd >= 0) status.take(args.status_fd);
      return usage_error(args.error, status);
    case ApplyAction::apply:
    case ApplyAction::check:
    case ApplyAction::forget:
      break;
  }
  // What the caller's environment or trailing words held that is not used: named, and the run goes on.
  std::vector<std::string> warnings = args.warnings;
  std::string jobs_warning;
  const int jobs = worker_count(getenv("PATCH_APPLY_JOBS"), &jobs_warning);
  if (!jobs_warning.empty()) warnings.push_back(jobs_warning);
  if (args.status_fd >= 0 && !status.take(args.status_fd)) {
    if (!args.status_fd_from_env) {
      return usage_error("status descriptor " + std::to_string(args.status_fd) + " is not open", status);
    }
    warnings.push_back("PATCH_APPLY_STATUS_FD=" + std::to_string(args.status_fd) +
                       " is not an open descriptor; it is ignored");
  } else if (args.status_fd >= 0 && args.status_fd <= 2 && args.action == ApplyAction::apply) {
    static const char* const standard_names[] = {"standard input", "standard output", "standard error"};
    warnings.push_back("status descriptor " + std::to_string(args.status_fd) + " is also the patch entry's " +
                       standard_names[args.status_fd] + ": what the entry writes there comes between the status lines");
  }
  for (const std::string& warning : warnings) fprintf(stderr, "patch_apply: warning: %s\n", warning.c_str());

  // The process that will become the entry's shell, forked now, while there is no thread.
  EntryLauncher launcher;
  int err = 0;
  RunOutcome outcome{exit_no_key_material, OutcomeWord::key_material};
  const bool launched = args.action != ApplyAction::apply || launcher.start(&err);
  if (!launched) {
    fprintf(stderr, "patch_apply: no process for the patch entry: %s; nothing was done: run the same command again\n",
            errno_text(err).c_str());
    outcome = {exit_kept, fault_word(err)};
  }
  const bool keyed = launched && load_process_key_material() == 0;
  // A file, a mistyped path, an empty argument: not a package, unless the journal says its install is
  // to be finished there. (Looked at also when the run cannot start, for the removed line.)
  Package pkg;
  const bool opened = open_package(args.package.c_str(), pkg, &err);
  const bool is_pkg = opened && is_package(pkg, &err);
  // For the syslog line: the package's absolute path and the version the run knows of it.
  std::string logged_path;
  std::string logged_version;
  if (keyed) {
    DeviceState state;
    state.package_path = identity_path(args.package, pkg);
    state.journal_name = journal_name_for(state.package_path);
    if (const std::optional<RunOutcome> stopped = take_state(args, state)) {
      outcome = *stopped;
    } else if (args.action == ApplyAction::forget) {
      outcome = state.dir.fd ? forget(pkg, state, status) : RunOutcome{exit_not_a_package, OutcomeWord::unknown};
    } else {
      outcome = install(pkg, is_pkg, err, args, jobs, launcher, state, status);
    }
    if (outcome.word == OutcomeWord::signal) {
      // A signal passed on to the entry ends the run once the entry has: its done line, with the lock
      // still held, and the process ends by the signal. No removed line: the package stays as the
      // journal leaves it; no syslog line (a signal ends the run).
      status.done(outcome);
      end_by_signal(outcome.exit_status - exit_signal_base);
    }
    logged_version = state.version;
    logged_path = state.package_path;
  }
  // Every run past the usage check says once what became of the package: one that was not removed is
  // kept, or was not there.
  if (!status.removal_told()) status.removed(is_pkg ? "kept" : "none");
  status.done(outcome);
  if (args.log_to_syslog) log_run(logged_path.empty() ? args.package : logged_path, outcome, logged_version);
  return outcome.exit_status;
}
