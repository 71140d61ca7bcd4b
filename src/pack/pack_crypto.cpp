// SPDX-License-Identifier: MIT
#include "pack/pack_crypto.h"

#include <cstdio>

#include "crypto/crypto_setup.h"
#include "crypto/key_material.h"

// Builds the key material, then initialises the library; a failed build returns before
// crypto_init, and main then skips crypto_cleanup.
int start_pack_crypto() {
  if (load_process_key_material() != 0) {
    fputs("patch_pack: cannot build the key material (out of memory)\n", stderr);
    return -1;
  }
  crypto_init();
  fputs(take_configuration_errors().c_str(), stderr);
  return 0;
}
