// SPDX-License-Identifier: MIT
// patch_pack: makes packages for patch_apply and checks them.

#include <cstdio>
#include <string>
#include <vector>

#include "common/heap.h"
#include "common/signals.h"
#include "crypto/crypto_setup.h"
#include "crypto/key_id.h"
#include "crypto/key_material.h"
#include "pack/pack_args.h"
#include "pack/pack_crypto.h"
#include "pack/pack_package.h"
#include "pack/verify_package.h"
#include "sign/public_key.h"

namespace {

// Carries out the one action the command line asks for and turns its outcome into the exit status.
// Help, version and wrong usage are answered directly, while packing and verifying share the
// crypto set-up before them and the cleanup after them.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;  // refused, failed, or a package that does not verify
constexpr int exit_usage = 2;

}  // namespace

int main(int argc, char** argv) {
  bound_heap();
  install_signal_handling(SignalTool::packer);
  const PackArgs args = parse_pack_args(argc, argv);
  switch (args.action) {
    case PackAction::help:
      print_pack_help(stdout);
      return exit_ok;
    case PackAction::version:
      // The key material is loaded before process_key_id is asked for the id. This path does not
      // go through start_pack_crypto, so it has no cleanup to do.
      if (load_process_key_material() != 0) {
        fputs("patch_pack: cannot build the key material (out of memory)\n", stderr);
        return exit_failed;
      }
      printf("patch_pack %s\nkey id: %s\n", PATCH_PACK_VERSION, process_key_id().c_str());
      // The line is left out when no key is built in; one key prints "id", two print "ids".
      if (const std::vector<PublicKey> keys = built_in_verify_keys(); !keys.empty()) {
        printf("signatures: --verify requires them, public key id%s %s\n", keys.size() == 1 ? "" : "s",
               public_key_ids(keys, " ").c_str());
      }
      if (built_with_development_key) puts(development_key_line);
      return exit_ok;
    case PackAction::usage_error:
      // The message, usage and hint all go to standard error, so standard output stays empty on
      // wrong usage.
      fprintf(stderr, "patch_pack: %s\n", args.error.c_str());
      print_pack_usage(stderr);
      fputs("Try 'patch_pack --help' for more information.\n", stderr);
      return exit_usage;
    case PackAction::verify:
    case PackAction::pack: {
      if (start_pack_crypto() != 0) return exit_failed;
      int result = 0;
      if (args.action == PackAction::pack) {
        // An empty oldest_installer stands for the oldest there is, so the first entry of
        // installer_limits must stay the oldest.
        result = pack_package(args.source, args.package, args.force, args.sign_key, args.version,
                              args.oldest_installer.empty() ? installer_limits[0].since : args.oldest_installer);
      } else {
        // The signature is checked against --key, else against the keys built in, if any.
        std::vector<PublicKey> keys = built_in_verify_keys();
        if (!args.verify_key.empty()) {
          std::string error;
          PublicKey key;
          if (!load_public_key(args.verify_key.c_str(), key, &error)) {
            fprintf(stderr, "patch_pack: --key: %s\n", error.c_str());
            // This return bypasses the shared cleanup below, so it does its own.
            crypto_cleanup();
            return exit_failed;
          }
          // Replaces the list instead of adding to it: with two keys built in, --key leaves just
          // the one given.
          keys.assign(1, key);
        }
        result = verify_package(args.package, keys);
      }
      crypto_cleanup();
      return result == 0 ? exit_ok : exit_failed;
    }
  }
  // Every case above returns, so only a value that is no enumerator gets here, and it counts as a
  // failure.
  return exit_failed;
}
