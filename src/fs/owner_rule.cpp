#include "fs/owner_rule.h"

#include <sys/stat.h>

#include "fs/beneath.h"
#include "fs/tree_walk.h"

namespace {

class OwnerRuleCheck : public TreeVisitor {
 public:
  std::string offender;

  WalkStep visit(const WalkEntry& entry, UniqueFd&) override {
    if (!keeps_owner_rule(entry.st)) return stop(entry.path);
    return S_ISDIR(entry.st.st_mode) ? WalkStep::descend : WalkStep::next;
  }
  void cannot_examine(const std::string& path, int) override { stop(path); }
  void cannot_open(const std::string& path, int) override { stop(path); }
  void listing_incomplete(const std::string& path, int) override { stop(path); }

 private:
  WalkStep stop(const std::string& path) {
    if (offender.empty()) offender = path;
    return WalkStep::stop;
  }
};

}  // namespace

bool keeps_owner_rule(const struct stat& st) {
  if (!trusted_owner(st)) return false;
  if (S_ISLNK(st.st_mode)) return true;
  return (st.st_mode & S_IWOTH) == 0 && ((st.st_mode & S_IWGRP) == 0 || st.st_gid == 0);
}

bool tree_keeps_owner_rule(int dir_fd, const std::string& path, std::string* offender) {
  struct stat st {};
  if (fstat(dir_fd, &st) != 0 || !keeps_owner_rule(st)) {
    *offender = path;
    return false;
  }
  OwnerRuleCheck check;
  walk_tree(dir_fd, path, WalkOptions{}, check);
  *offender = check.offender;
  return offender->empty();
}
