// SPDX-License-Identifier: MIT
#include "apply/apply_args.h"

#include <unistd.h>

#include <vector>

#include "common/args.h"
#include "common/whole_number.h"
#include "common/worker_pool.h"
#include "sign/metadata.h"

namespace {

// `status_fd`: the status descriptor named before the mistake (-1 for none), which hears of it.
ApplyArgs usage_error(std::string error, int status_fd) {
  // Starts from a fresh ApplyArgs, so a package, warnings or options gathered before the mistake
  // do not reach the caller; only the message and the descriptor do.
  ApplyArgs args;
  args.action = ApplyAction::usage_error;
  args.error = std::move(error);
  args.status_fd = status_fd;
  return args;
}

}  // namespace

// Works through the words in order with two switches: the first sorts out operands and scan
// errors, the second acts on recognised options. The first mistake, or a help or version option,
// ends the parse at once, so `--help --bogus` asks for help while `--bogus --help` is a usage
// error. What depends on the whole command line is settled after the loop.
ApplyArgs parse_apply_args(int argc, const char* const* argv, const char* status_fd_env) {
  // These ids tie the table below to the second switch through word.id. The bool in each table row
  // says whether the option takes a value, so a case that reads word.value needs a row with true.
  enum { help, version, status_fd, check, entry_status, min_version, state_dir, expect_version, forget, to_syslog };
  static const std::vector<OptionSpec> options = {
      {"--help", help, false},        {"-h", help, false},
      {"--version", version, false},  {"--status-fd", status_fd, true},
      {"--check", check, false},      {"--entry-status", entry_status, false},
      {"--min-version", min_version, true},
      {"--state-dir", state_dir, true},
      {"--expect-version", expect_version, true},
      {"--forget", forget, false},
      {"--syslog", to_syslog, false}};
  ApplyArgs args;
  bool checking = false;
  bool forgetting = false;
  bool have_status_fd = false;
  bool have_package = false;
  for (const ArgWord& word : scan_args(argc, argv, options, true)) {
    switch (word.kind) {
      case ArgWord::Kind::operand:
        // Only the first operand names the package. Later ones are dropped, and a warning is given
        // just for those that look like a misplaced option: after "pkg", the operand "extra"
        // passes silently, "-x" is warned about, and a lone "-" is not.
        if (!have_package) {
          args.package = word.text;
          have_package = true;
        } else if (word.text.size() > 1 && word.text[0] == '-') {
          args.warnings.push_back("'" + word.text + "' after the package path is ignored");
        }
        // Goes on to the next word of the loop, past the second switch, because an operand has no
        // option id to act on.
        continue;
      case ArgWord::Kind::unknown:
        // A mistake found inside the loop returns before the environment is looked at, so only a
        // --status-fd that stood earlier on the command line can hear of it.
        return usage_error("unknown option '" + word.text + "'", args.status_fd);
      case ArgWord::Kind::missing_value:
        // The last branch serves both --min-version and --expect-version. A new option that takes
        // something other than a version needs a branch of its own here.
        return usage_error(word.text == "--status-fd"   ? "--status-fd needs a descriptor number"
                           : word.text == "--state-dir" ? "--state-dir needs a directory"
                                                        : word.text + " needs a version",
                           args.status_fd);
      case ArgWord::Kind::option:
        break;
    }
    switch (word.id) {
      case help:
      case version:
        // Returns without looking at the remaining words, so neither a package path nor valid
        // options after this one are required.
        args.action = word.id == help ? ApplyAction::help : ApplyAction::version;
        return args;
      case status_fd:
        if (!parse_whole_number(word.value.c_str(), args.status_fd)) {
          // Passes -1 and not args.status_fd: with `--status-fd 3 --status-fd x` the mistake is
          // not reported to descriptor 3 either.
          return usage_error("--status-fd needs a descriptor number, not '" + word.value + "'", -1);
        }
        // Makes the command line win: once this is set, the environment's descriptor is not even
        // parsed.
        have_status_fd = true;
        break;
      case check:
        checking = true;
        break;
      case entry_status:
        args.entry_status = true;
        break;
      case min_version:
      case expect_version:
        // Both options share one check, and word.text puts the right name in the message. The
        // conditional below picks the field to fill; a repeated option overwrites it, so
        // `--min-version 1.0 --min-version 2.0` leaves 2.0.
        if (!valid_package_version(word.value)) {
          return usage_error(word.text + " needs a version (a digit, then letters, digits and .+~:-), not '" +
                                 word.value + "'",
                             args.status_fd);
        }
        (word.id == min_version ? args.min_version : args.expect_version) = word.value;
        break;
      case state_dir:
        // A value that is present but empty, as in `--state-dir ""`, gets the same message as one
        // that is missing altogether.
        if (word.value.empty()) return usage_error("--state-dir needs a directory", args.status_fd);
        args.state_dir = word.value;
        break;
      case forget:
        // Only noted here, like checking above, so that the clash of the two is found after the
        // loop in whichever order they were given.
        forgetting = true;
        break;
      case to_syslog:
        args.log_to_syslog = true;
        break;
      default:
        break;
    }
  }
  // The environment is inherited, not chosen for this run: what is wrong there is named and ignored.
  if (!have_status_fd && status_fd_env != nullptr && *status_fd_env != '\0') {
    // Reached only without a --status-fd option and with a variable that is not empty; an empty
    // one counts as unset and gives no warning.
    if (parse_whole_number(status_fd_env, args.status_fd)) {
      args.status_fd_from_env = true;
    } else {
      // Set back to "none" explicitly, so that the result does not depend on what the failed parse
      // left in the field.
      args.status_fd = -1;
      args.warnings.push_back(std::string("PATCH_APPLY_STATUS_FD='") + status_fd_env +
                              "' is not a descriptor number; it is ignored");
    }
  }
  // These two checks come after the environment has been read, so their errors also reach a
  // descriptor named there. With `--forget --check` and no package, the missing package is what
  // gets reported.
  if (!have_package) return usage_error("missing package directory", args.status_fd);
  if (forgetting && checking) return usage_error("--forget and --check do not go together", args.status_fd);
  args.action = forgetting ? ApplyAction::forget : checking ? ApplyAction::check : ApplyAction::apply;
  return args;
}

// A usable setting wins over the processor count, and one above max_workers is lowered to it
// without a warning. "0" fails the test for at least 1, so it sets *warning and falls through to
// the processor count. The caller must pass a valid `warning` whenever `setting` is not empty; it
// is written in that case only.
int worker_count(const char* setting, std::string* warning) {
  int value = 0;
  if (setting != nullptr && *setting != '\0') {
    if (parse_whole_number(setting, value) && value >= 1) return value > max_workers ? max_workers : value;
    *warning = std::string("PATCH_APPLY_JOBS='") + setting + "' is not a whole number from 1 on; it is ignored";
  }
  // sysconf returns -1 when it cannot tell, which the next line turns into one worker. The value
  // stays a long until it has been compared with max_workers, so the cast to int cannot overflow.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) return 1;
  return online > max_workers ? max_workers : static_cast<int>(online);
}

void print_apply_usage(FILE* out) {
  fputs("usage: patch_apply [--check] [--entry-status] [--min-version V] [--expect-version V]\n"
        "                   [--state-dir DIR] [--status-fd N] [--syslog] [--] <package-dir>\n"
        "       patch_apply --forget [--state-dir DIR] [--syslog] [--] <package-dir>\n"
        "       patch_apply --help | --version\n",
        out);
}

// The text repeats by hand what parse_apply_args accepts and which exit statuses exist, so a
// change to either has to be made here too. PATCH_STATE_DIR_DEFAULT is joined in by literal
// concatenation and must therefore remain a string literal macro.
void print_apply_help(FILE* out) {
  print_apply_usage(out);
  fputs("\n"
        "Installs the patch package <package-dir>: decrypts every file below <package-dir>/patch_data in\n"
        "place (AES-256-CBC, the key and IV this tool was built with), runs <package-dir>/patch_data/patch\n"
        "with /bin/sh, and removes the package. The entry is not run when any file could not be decrypted,\n"
        "and then nothing is put in place. An install cut short is finished by the same command.\n"
        "\n"
        "  --status-fd N   write one line per event to descriptor N (also PATCH_APPLY_STATUS_FD=N): phase,\n"
        "                  start, bytes, resume, file <path> ok|failed|skipped, progress, entry <status>,\n"
        "                  removed ok|failed|kept|moved, last-installed, done <status>\n"
        "  --check         check the package without changing anything (the owner rule, the signature,\n"
        "                  that every file decrypts, the patch entry) and exit with the status the\n"
        "                  install would have\n"
        "  --entry-status  a patch entry that fails makes the exit status 6\n"
        "  --min-version V refuse a package whose version is lower than V (compared as dpkg\n"
        "                  --compare-versions does)\n"
        "  --expect-version V\n"
        "                  where no package is left at the path and the last install there had version V\n"
        "                  and ended with exit status 0, exit with 0 (an agent retrying an install it\n"
        "                  knows); the entry is not run again\n"
        "  --state-dir DIR the directory the device keeps the journal of an install, the outcomes of\n"
        "                  those that ended and the lock in (also PATCH_APPLY_STATE_DIR; default, for root,\n"
        "                  " PATCH_STATE_DIR_DEFAULT ", for another user $XDG_STATE_HOME/patch_apply)\n"
        "  --forget        drop the journal of an interrupted install at <package-dir> (and the package's\n"
        "                  marker), so that the next run installs it afresh\n"
        "  --syslog        once the run has ended, one line to syslog (as patch_apply, with the process\n"
        "                  id, facility daemon): package <path> done <status> <word> version <v>|-, at\n"
        "                  info for exit status 0, err for 5 and 255, warning otherwise; none for a run\n"
        "                  a signal ends (syslog(3) is not async-signal-safe)\n"
        "  --              the next word is the package path, one beginning with '-' too\n"
        "  -h, --help      show this help and exit\n"
        "  --version       show the version and the key id of this build and exit\n"
        "\n"
        "Exit status:\n"
        "  0    the sequence ran and everything in it worked as far as the tool can see\n"
        "       (the entry's own status goes to the status line)\n"
        "  1    the patch entry was not run: not decrypted, files that failed, or another user could\n"
        "       change it (the package is still removed); or another user could change the\n"
        "       package or the state directory, another run holds the lock, or the journal and the\n"
        "       package do not agree (the package is kept)\n"
        "  2    wrong usage\n"
        "  3    not a package (no directory, or no patch_data in it): nothing was run or removed (the\n"
        "       last install at that path, if any, is named)\n"
        "  4    the signature, the manifest or the metadata does not hold, the package was made\n"
        "       for another key or is older than --min-version: nothing was decrypted or run (the\n"
        "       package is still removed)\n"
        "  5    a fault of the system (no space, read-only, I/O error, a limit) stopped the run: the\n"
        "       package is kept; the same command finishes the install once the fault is cleared\n"
        "  6    with --entry-status: the patch entry failed (its exit status or signal on stderr)\n"
        "  255  the key material could not be built\n"
        "  128+n  the signal n (SIGTERM, SIGHUP, SIGINT, SIGQUIT) ended the run: the process ends by\n"
        "       it, after an entry that was running has ended (SIGTERM and SIGHUP are passed on to it);\n"
        "       the package is kept as the journal leaves it, and the same command finishes the install\n"
        "\n"
        "See patch_apply(1).\n",
        out);
}
