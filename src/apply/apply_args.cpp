#include "apply/apply_args.h"

#include <cstring>

#include "common/whole_number.h"

namespace {

ApplyArgs usage_error(std::string error) {
  ApplyArgs args;
  args.action = ApplyAction::usage_error;
  args.error = std::move(error);
  return args;
}

}  // namespace

ApplyArgs parse_apply_args(int argc, const char* const* argv, const char* status_fd_env) {
  ApplyArgs args;
  const char* status_fd_text = nullptr;
  const char* status_fd_source = "--status-fd";
  bool options_done = false;
  bool have_package = false;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (options_done || word[0] != '-' || word[1] == '\0') {
      if (!have_package) args.package = word;
      have_package = true;
    } else if (strcmp(word, "--") == 0) {
      options_done = true;
    } else if (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0) {
      args.action = ApplyAction::help;
      return args;
    } else if (strcmp(word, "--version") == 0) {
      args.action = ApplyAction::version;
      return args;
    } else if (strcmp(word, "--status-fd") == 0) {
      if (i + 1 >= argc) return usage_error("--status-fd needs a descriptor number");
      status_fd_text = argv[++i];
    } else if (strncmp(word, "--status-fd=", 12) == 0) {
      status_fd_text = word + 12;
    } else {
      return usage_error("unknown option '" + std::string(word) + "'");
    }
  }
  if (status_fd_text == nullptr && status_fd_env != nullptr) {
    status_fd_text = status_fd_env;
    status_fd_source = "PATCH_APPLY_STATUS_FD";
  }
  if (status_fd_text != nullptr && !parse_whole_number(status_fd_text, args.status_fd)) {
    return usage_error(std::string(status_fd_source) + " needs a descriptor number, not '" + status_fd_text + "'");
  }
  if (!have_package) return usage_error("missing package directory");
  args.action = ApplyAction::apply;
  return args;
}

void print_apply_usage(FILE* out) {
  fputs("usage: patch_apply [--status-fd N] [--] <package-dir>\n"
        "       patch_apply --help | --version\n",
        out);
}

void print_apply_help(FILE* out) {
  print_apply_usage(out);
  fputs("\n"
        "Installs the patch package <package-dir>: decrypts every file below <package-dir>/patch_data in\n"
        "place (AES-256-CBC, the key and IV this tool was built with), runs <package-dir>/patch_data/patch\n"
        "with /bin/sh, and removes the package. The entry is not run when any file could not be decrypted.\n"
        "\n"
        "  --status-fd N   write one line per event to descriptor N (also PATCH_APPLY_STATUS_FD=N):\n"
        "                  file <path> ok|failed|skipped, entry <status>, removed ok|failed, done <status>\n"
        "  --              every word after it is the package path, one beginning with '-' too\n"
        "  -h, --help      show this help and exit\n"
        "  --version       show the version and the key id of this build and exit\n"
        "\n"
        "Exit status:\n"
        "  0    the sequence ran and everything in it worked as far as the tool can see\n"
        "       (the entry's own status goes to the status line)\n"
        "  1    the patch entry was not run: not decrypted, files that failed, or another user could\n"
        "       change it (the package is still removed)\n"
        "  2    wrong usage\n"
        "  3    not a package (no directory, or no patch_data in it): nothing was run or removed\n"
        "  4    the signature or the manifest does not hold: nothing was decrypted or run (the\n"
        "       package is still removed)\n"
        "  255  the key material could not be built\n"
        "\n"
        "See patch_apply(1).\n",
        out);
}
