#include "common/messages.h"
#include "pack/pack_crypto.h"

#include <openssl/err.h>

#include <cstdio>

#include "crypto/crypto_setup.h"
#include "crypto/key_material.h"

int start_pack_crypto() {
  if (load_process_key_material() != 0) {
    fputs("patch_pack: cannot build the key material (out of memory)\n", stderr);
    return -1;
  }
  crypto_init();
  print_configuration_errors(direct_messages());
  return 0;
}
