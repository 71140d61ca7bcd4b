// patch_pack: makes packages for patch_apply and checks them.

#include <cstdio>

#include "crypto/crypto_setup.h"
#include "crypto/key_id.h"
#include "crypto/key_material.h"
#include "pack/pack_args.h"
#include "pack/pack_crypto.h"
#include "pack/pack_package.h"
#include "pack/verify_package.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;  // refused, failed, or a package that does not verify
constexpr int exit_usage = 2;

}  // namespace

int main(int argc, char** argv) {
  const PackArgs args = parse_pack_args(argc, argv);
  switch (args.action) {
    case PackAction::help:
      print_pack_help(stdout);
      return exit_ok;
    case PackAction::version:
      if (load_process_key_material() != 0) {
        fputs("patch_pack: cannot build the key material (out of memory)\n", stderr);
        return exit_failed;
      }
      printf("patch_pack %s\nkey id: %s\n", PATCH_PACK_VERSION, process_key_id().c_str());
      return exit_ok;
    case PackAction::usage_error:
      fprintf(stderr, "patch_pack: %s\n", args.error.c_str());
      print_pack_usage(stderr);
      fputs("Try 'patch_pack --help' for more information.\n", stderr);
      return exit_usage;
    case PackAction::verify:
    case PackAction::pack: {
      if (start_pack_crypto() != 0) return exit_failed;
      const int result = args.action == PackAction::verify
                             ? verify_package(args.package)
                             : pack_package(args.source, args.package, args.force);
      crypto_cleanup();
      return result == 0 ? exit_ok : exit_failed;
    }
  }
  return exit_failed;
}
