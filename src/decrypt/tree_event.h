// SPDX-License-Identifier: MIT
#pragma once

// What the decryption of a tree says about each of its entries, in the walk's order whatever the number
// of workers, for the tool to word (apply/run_report.h) and to count.

#include <algorithm>
#include <string>
#include <utility>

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
  bool into_new_file = false;                          // for `in_place`: moved into a new file
                                                       // (decrypt/in_place.h)

  // Whether it keeps the patch entry from running.
  bool failed() const {
    if (kind == Kind::in_place) return false;
    return kind == Kind::file ? !file.ok()
                              : kind == Kind::unexaminable || kind == Kind::unopenable || kind == Kind::changed;
  }
};

// What a run tells of the package while it works, besides the events. The check (apply/package_check.h)
// and the decryption tell the same report. event() is called on the thread that walks; progress() and
// work_done() may be called from any thread, the workers' too, and must be safe so.
class TreeReport {
 public:
  virtual ~TreeReport() = default;
  virtual void event(const TreeEvent& event) = 0;
  // The work ahead, before any byte of it is read: `files` regular files (by their own names: a file
  // with two names counts twice, a link to a file not at all) of `bytes` bytes, each read `passes`
  // times (2: hashed in the check, then decrypted; 1: decrypted), and whether a signature was verified.
  virtual void totals(long long /*files*/, long long /*bytes*/, bool /*is_signed*/, int /*passes*/) {}
  // How far one long step on a large file is (hashing it, decrypting it, into its staged copy or where it
  // is): `done` of its `total` bytes read, from 0 again for each step. The calls of one step come from
  // one thread, in order.
  virtual void progress(const std::string& /*path*/, long long /*done*/, long long /*total*/) {}
  // `bytes` more of the package's work are finished: of the totals' bytes × passes, each byte of each
  // pass told once in a run (StepReport).
  virtual void work_done(long long /*bytes*/) {}
};

// Files from this size on are large: their steps are told with progress().
constexpr long long large_file_from = 2 * 1024 * 1024;

// One step of the work on one file, told to a report as it reads: progress() for a large file, and its
// `share` of the package's work (in bytes of the totals) by the part of the file read, what is left of
// it by finish(). A step that reads the file again (a retry) tells nothing twice.
class StepReport {
 public:
  // `size`: the bytes the step reads; `told`: of the share, what an earlier step on the file told.
  StepReport(TreeReport* report, std::string path, long long size, long long share, long long told = 0)
      : report_(report), path_(std::move(path)), size_(size), share_(share), told_(told) {}
  StepReport(const StepReport&) = delete;
  StepReport& operator=(const StepReport&) = delete;

  // The progress to hand to the reading, null when there is no report.
  const ReadProgress* progress() const { return report_ != nullptr ? &read_ : nullptr; }
  // The whole share is done (also when the step failed: the file needs no more of this pass).
  void finish() { tell(share_); }
  long long told() const { return told_; }

 private:
  void read(long long bytes_read) {
    if (size_ <= 0) return;
    if (size_ >= large_file_from) report_->progress(path_, std::min(bytes_read, size_), size_);
    tell(static_cast<long long>(static_cast<double>(share_) * static_cast<double>(std::min(bytes_read, size_)) /
                                static_cast<double>(size_)));
  }
  void tell(long long up_to) {
    if (report_ == nullptr || up_to <= told_) return;
    report_->work_done(up_to - told_);
    told_ = up_to;
  }

  TreeReport* report_;
  std::string path_;
  long long size_;
  long long share_;
  long long told_;
  const ReadProgress read_ = [this](long long bytes_read) { read(bytes_read); };
};
