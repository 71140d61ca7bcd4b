// SPDX-License-Identifier: MIT
#include "common/system_fault.h"

#include <cerrno>

bool is_fault_errno(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EIO:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EFBIG:  // the file-size limit the caller set
      return true;
    default:
      return false;
  }
}
