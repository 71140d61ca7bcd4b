// SPDX-License-Identifier: MIT
#pragma once

// What the decryption of a tree says about each of its entries, in the walk's order whatever the number
// of workers, for the tool to word (apply/run_report.h) and to count.

#include <string>

#include "decrypt/file_decrypt.h"
#include "decrypt/staging.h"

struct TreeEvent {
  enum class Kind {
    file,          // a regular file was decrypted, or failed: `file` says which
    not_regular,   // skipped: a named pipe, a device, a socket, or a link to one
    link_outside,  // skipped: a link leading outside the package
    link_nowhere,  // skipped: a link leading nowhere, into a loop, or that cannot be followed
    gone,          // skipped: an entry gone since its directory was listed
    unexaminable,  // failed: an entry that could not be examined (err)
    unopenable,    // failed: a directory below the root that could not be opened or listed (err)
    changed,       // failed: an entry a checked manifest does not list as a regular file
    empty,         // skipped: an empty file where no manifest lists the files: there is nothing to
                   // decrypt, and empty is what it holds; `file` has the crypto library's lines for it
    in_place,      // not an outcome: the file is decrypted where it is (`why`, `err`)
  };
  Kind kind = Kind::file;
  std::string path;  // as the tool names it: the package path, "/patch_data" and the names below
  FileResult file;   // for `file`
  int err = 0;
  DeferredFile::Why why = DeferredFile::Why::no_room;  // for `in_place`

  // Whether it keeps the patch entry from running.
  bool failed() const {
    if (kind == Kind::in_place) return false;
    return kind == Kind::file ? !file.ok()
                              : kind == Kind::unexaminable || kind == Kind::unopenable || kind == Kind::changed;
  }
};

class TreeReport {
 public:
  virtual ~TreeReport() = default;
  virtual void event(const TreeEvent& event) = 0;
  // How far the decryption of a large file is (on the thread that walks, between its events).
  virtual void progress(const std::string& /*path*/, long long /*done*/, long long /*total*/) {}
};
