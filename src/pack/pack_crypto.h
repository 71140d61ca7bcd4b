// SPDX-License-Identifier: MIT
#pragma once

// The packer's crypto set-up: the same key material and library set-up as the installer's, so that
// what it writes is what a patch_apply of the same build reads.

// Builds the key and IV into process_key_material and runs crypto_init(). Errors the library queued
// while reading its configuration are printed now (standard error), since packing never fails the way
// decryption does and would otherwise never show them. Returns 0, or -1 after printing why.
int start_pack_crypto();
