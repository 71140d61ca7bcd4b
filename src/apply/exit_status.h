// SPDX-License-Identifier: MIT
#pragma once

// Exit statuses of patch_apply.

constexpr int exit_done = 0;               // the sequence ran and everything in it worked
constexpr int exit_entry_not_run = 1;      // the patch entry was not run (not decrypted, files that
                                           // failed, or changeable by another user)
constexpr int exit_usage = 2;              // wrong usage
constexpr int exit_not_a_package = 3;      // no directory, or no patch_data in it: nothing run or removed
constexpr int exit_manifest_refused = 4;   // signature or manifest check failed: nothing decrypted or run
constexpr int exit_kept = 5;               // a fault of the system (no space, read-only, I/O error, ...)
                                           // stopped the run: the package is kept for the same command
constexpr int exit_entry_failed = 6;       // --entry-status: the patch entry ran and failed
constexpr int exit_no_key_material = 255;  // the key material could not be built
constexpr int exit_signal_base = 128;      // a terminating signal n ended the run: 128 + n, as a
                                           // shell shows it (the process dies by the signal)
