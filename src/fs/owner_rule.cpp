// SPDX-License-Identifier: MIT
#include "fs/owner_rule.h"

#include <sys/stat.h>

#include <fcntl.h>


#include "fs/ancestry.h"
#include "fs/beneath.h"
#include "fs/path_text.h"
#include "fs/tree_walk.h"

namespace {

// Decides whether other users could alter a tree or the directories above it. The visitor applies
// the per-entry rule during a walk and stops at the first entry that breaks it or cannot be read,
// leaving its path in the offender field. The tree check tests the starting directory first, then
// walks, and takes an empty offender as success. The ancestor check climbs towards the root
// instead and applies a different test to each directory.
class OwnerRuleCheck : public TreeVisitor {
 public:
  std::string offender;

  WalkStep visit(const WalkEntry& entry, UniqueFd&) override {
    if (!keeps_owner_rule(entry.st)) return stop(entry.path);
    return S_ISDIR(entry.st.st_mode) ? WalkStep::descend : WalkStep::next;
  }
  // What cannot be examined or listed cannot be shown to be nobody else's: it is the offender, whatever
  // the reason, and nothing is decrypted.
  void cannot_examine(const std::string& path, int) override { stop(path); }
  void cannot_open(const std::string& path, int) override { stop(path); }
  void listing_incomplete(const std::string& path, int) override { stop(path); }

 private:
  WalkStep stop(const std::string& path) {
    // The first path recorded stays, even if another report follows.
    if (offender.empty()) offender = path;
    return WalkStep::stop;
  }
};

}  // namespace

bool keeps_owner_rule(const struct stat& st) {
  if (!trusted_owner(st)) return false;
  return S_ISLNK(st.st_mode) || !others_may_write(st);
}

bool tree_keeps_owner_rule(int dir_fd, const std::string& path, std::string* offender) {
  struct stat st {};
  // The starting directory is tested through its own descriptor, before anything below it is
  // walked.
  if (fstat(dir_fd, &st) != 0 || !keeps_owner_rule(st)) {
    *offender = path;
    return false;
  }
  OwnerRuleCheck check;
  walk_tree(dir_fd, path, WalkOptions{}, check);
  *offender = check.offender;
  return offender->empty();
}

bool ancestors_keep_owner_rule(int dir_fd, std::string* offender) {
  struct stat start {};
  if (fstat(dir_fd, &start) != 0) {
    *offender = "a directory above it";
    return false;
  }
  const FileId self = file_id_of(start);
  // Text left by the caller would otherwise pass for an offender found here and hide the fallback
  // below.
  offender->clear();
  const Climb climb = climb_to_root(dir_fd, [&](const struct stat& st, int fd) {
    // The starting directory passes whatever its mode, because the question is about those above
    // it.
    if (file_id_of(st) == self || dir_out_of_others_reach(st)) return true;
    int err = 0;
    // A failed lookup leaves the text empty, and the general wording below then takes its place.
    if (!kernel_path_of(fd, *offender, &err)) offender->clear();
    return false;
  });
  // Only a climb that got to the root counts as success; any other result is a refusal, even with
  // no directory named.
  if (climb == Climb::reached_root) return true;
  if (offender->empty()) *offender = "a directory above it";
  return false;
}
