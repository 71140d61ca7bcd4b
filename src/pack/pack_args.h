// SPDX-License-Identifier: MIT
#pragma once

// The packer's command line: what to do, and the usage and help texts.

#include <cstdio>
#include <string>

enum class PackAction { pack, verify, help, version, usage_error };

struct PackArgs {
  PackAction action = PackAction::usage_error;
  bool force = false;    // pack: replace an existing destination
  std::string source;    // pack: the plaintext tree
  std::string package;   // pack: the destination; verify: the package to check
  std::string sign_key;  // pack: --sign, the Ed25519 private key (PEM) that signs the manifest
  std::string version;   // pack: --package-version, the package's version in its metadata
  std::string oldest_installer;  // pack: --oldest-installer, the oldest patch_apply the package must
                                 // install with ("" for the oldest there is)
  std::string verify_key;  // verify: --key, the Ed25519 public key (PEM) the signature must verify with
  std::string error;     // usage_error: what is wrong, for the message
};

// Reads `patch_pack [--force] [--sign <key.pem>] [--package-version V] [--oldest-installer V]
// <source-dir> <package-dir>`,
// `patch_pack --verify [--key <pub.pem>] <package-dir>`, `--help` / `-h` and `--version`
// (`--sign=<key.pem>` and `--key=<pub.pem>` too). Options may stand anywhere before "--", after which every word is
// an operand. The first of --help, --version or an unknown option decides.
PackArgs parse_pack_args(int argc, const char* const* argv);

// The two-line usage text.
void print_pack_usage(FILE* out);

// The --help text.
void print_pack_help(FILE* out);
