#pragma once

// The installer's sequence: build the key material, decrypt the package's patch tree in place, run its
// patch entry, remove the package.

#include "app/package_removal.h"
#include "app/patch_entry.h"
#include "app/tree_walk.h"

// Exit statuses of patch_apply.
constexpr int exit_done = 0;
constexpr int exit_entry_not_decrypted = 1;
constexpr int exit_usage = 2;
constexpr int exit_no_key_material = 255;
