#pragma once

// Exit statuses of patch_apply.

constexpr int exit_done = 0;               // the sequence ran
constexpr int exit_entry_not_run = 1;      // the patch entry was not run (not decrypted, or changeable)
constexpr int exit_usage = 2;              // no package path given
constexpr int exit_no_key_material = 255;  // the key material could not be built
