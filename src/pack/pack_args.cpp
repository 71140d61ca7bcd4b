// SPDX-License-Identifier: MIT
#include "pack/pack_args.h"

#include <vector>

#include "common/args.h"
#include "sign/metadata.h"

namespace {

// Turns the command line into a PackArgs in two steps. A loop over the scanned words gathers
// flags, values and operands in locals; the combination is judged only after the last word, so an
// option counts the same before or after the operands. Help, version and a bad word end the loop
// at once with a fresh PackArgs, so nothing gathered before them shows in the result. Parsing
// prints nothing: an error travels as text, without the program's name, for the caller to show.
PackArgs usage_error(std::string error) {
  PackArgs args;
  args.action = PackAction::usage_error;
  args.error = std::move(error);
  return args;
}

}  // namespace

// A repeated option keeps its last value, because each one overwrites its local. Of several
// mistakes only the first one met is reported.
PackArgs parse_pack_args(int argc, const char* const* argv) {
  // These ids tie the table to the switch below; an option added to the table needs its own case
  // there, or it is taken for a key file option.
  enum { help, version, force_option, verify_option, sign, key, package_version, oldest_installer };
  static const std::vector<OptionSpec> options = {
      {"--help", help, false},           {"-h", help, false},          {"--version", version, false},
      {"--force", force_option, false},  {"--verify", verify_option, false},
      {"--sign", sign, true},            {"--key", key, true},         {"--package-version", package_version, true},
      {"--oldest-installer", oldest_installer, true}};
  bool force = false;
  bool verify = false;
  std::string sign_key;
  std::string verify_key;
  std::string version_text;
  std::string oldest_text;
  std::vector<std::string> operands;
  for (const ArgWord& word : scan_args(argc, argv, options)) {
    switch (word.kind) {
      case ArgWord::Kind::operand:
        operands.push_back(word.text);
        // Goes on to the next word, while the break for an option leaves only this inner switch
        // and reaches the one on word.id.
        continue;
      case ArgWord::Kind::unknown:
        return usage_error("unknown option '" + word.text + "'");
      case ArgWord::Kind::missing_value:
        // Of the four options that take a value, two want a version; the other two, --sign and
        // --key, want a key file.
        return usage_error(word.text + (word.id == package_version || word.id == oldest_installer ? " needs a version"
                                                                                                 : " needs a key file"));
      case ArgWord::Kind::option:
        break;
    }
    switch (word.id) {
      case help:
      case version: {
        PackArgs args;
        args.action = word.id == help ? PackAction::help : PackAction::version;
        return args;
      }
      case force_option:
        force = true;
        break;
      case verify_option:
        verify = true;
        break;
      case package_version:
      case oldest_installer: {
        const bool package = word.id == package_version;
        // Checked while the word is at hand, so the message can quote the value and a bad version
        // is reported before any wrong combination.
        if (!valid_package_version(word.value)) {
          return usage_error(std::string(package ? "--package-version" : "--oldest-installer") +
                             " needs a version (a digit, then letters, digits and .+~:-), not '" + word.value + "'");
        }
        (package ? version_text : oldest_text) = word.value;
        break;
      }
      // Only sign and key get here, as every other id has a case above.
      default:
        // From here on an empty string means that the option was not given, so an empty value has
        // to be refused: otherwise --sign with "" would go on to make an unsigned package.
        if (word.value.empty()) return usage_error(word.text + " needs a key file");
        (word.id == sign ? sign_key : verify_key) = word.value;
        break;
    }
  }

  // The action starts as usage_error and changes only after the checks of its own branch have
  // passed.
  PackArgs args;
  args.force = force;
  args.sign_key = sign_key;
  args.verify_key = verify_key;
  args.version = version_text;
  args.oldest_installer = oldest_text;
  if (verify) {
    // Options that do not fit are reported before the operands are counted: "--verify --force"
    // alone complains about --force, not about the absent directory.
    if (force) return usage_error("--force cannot be used with --verify");
    if (!sign_key.empty()) return usage_error("--sign cannot be used with --verify");
    if (!version_text.empty()) return usage_error("--package-version cannot be used with --verify");
    if (!oldest_text.empty()) return usage_error("--oldest-installer cannot be used with --verify");
    if (operands.empty()) return usage_error("--verify needs a package directory");
    // Names the first operand too many: for "--verify a b" that is b.
    if (operands.size() > 1) return usage_error("unexpected operand '" + operands[1] + "'");
    args.action = PackAction::verify;
    args.package = operands[0];
    return args;
  }
  // Comes before the operand count too, so "--key k" alone gets this message and not the one about
  // missing directories.
  if (!verify_key.empty()) return usage_error("--key goes with --verify");
  if (operands.empty()) return usage_error("missing source and package directories");
  if (operands.size() == 1) return usage_error("missing package directory after '" + operands[0] + "'");
  if (operands.size() > 2) return usage_error("unexpected operand '" + operands[2] + "'");
  args.action = PackAction::pack;
  args.source = operands[0];
  args.package = operands[1];
  return args;
}

void print_pack_usage(FILE* out) {
  // The stream is the caller's choice because this text is both the head of the help on standard
  // output and part of an error on standard error.
  fputs("usage: patch_pack [--force] [--sign <key.pem>] [--package-version V] [--oldest-installer V] <source-dir> "
        "<package-dir>\n"
        "       patch_pack --verify [--key <pub.pem>] <package-dir>\n",
        out);
}

void print_pack_help(FILE* out) {
  print_pack_usage(out);
  // The pieces join into one string, and fputs does no formatting, so a percent sign needs no
  // doubling. The default version and the size limits are plain text here, so a change to the
  // installer limits has to be repeated by hand.
  fputs("\n"
        "Makes <package-dir>/patch_data, a package for patch_apply, from the plaintext tree <source-dir>:\n"
        "every regular file encrypted on its own (AES-256-CBC, PKCS#7 padding, the key and IV this tool\n"
        "was built with), directories, permission bits and links inside the tree kept. <source-dir> must\n"
        "hold the patch entry, a regular file named 'patch'. Nothing is created when the source is refused.\n"
        "\n"
        "  --force      replace <package-dir> when it exists and is not an empty directory\n"
        "  --sign <key.pem>\n"
        "               sign the package: write <package-dir>/manifest (sha256sum's format, over the\n"
        "               metadata and the ciphertext files) and manifest.sig (its Ed25519 signature by\n"
        "               <key.pem>); a source with links cannot be signed\n"
        "  --package-version V\n"
        "               the package's version in its metadata (signed with --sign), for patch_apply\n"
        "               --min-version\n"
        "  --oldest-installer V\n"
        "               the oldest patch_apply the package must install with (default 1.0.0, what\n"
        "               devices in the field may still run): a package whose manifest or metadata that\n"
        "               version would not read (1.0.0: 10 MiB, 16 MiB; 1.1.0: 64 MiB each) is refused\n"
        "  --verify     check, without writing, that every file below <package-dir>/patch_data decrypts\n"
        "               with valid padding and that the patch entry is there; list each bad file. A\n"
        "               manifest is checked against the files, and its signature against the public key\n"
        "               of --key <pub.pem> or, without it, the one built in (then one is required)\n"
        "  -h, --help   show this help and exit\n"
        "  --version    show the version and the key id of this build and exit\n"
        "\n"
        "Exit status: 0 done (--verify: all good), 1 refused or failed (--verify: something is bad),\n"
        "2 wrong usage.\n"
        "See patch_pack(1) and patch_apply(1).\n",
        out);
}
