// SPDX-License-Identifier: MIT
#pragma once

// Whether one file is a whole package ciphertext, without writing its plaintext anywhere.

#include <string>

// Checks the open regular file `fd`, `size` bytes long according to fstat, under the run's key and IV:
// its length must be a non-zero multiple of the AES block and its last block must decrypt to valid
// PKCS#7 padding (a wrong key almost always shows as bad padding). Reads the file chunk by chunk to its
// end. Returns 0, or -1 with `reason` set ("length 17 is not a multiple of 16", "bad padding or wrong
// key", "cannot read (5:Input/output error)", ...). The crypto library's errors are cleared, not
// printed: the reason says it in one line.
int check_ciphertext(int fd, long long size, std::string& reason);
