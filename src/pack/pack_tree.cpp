// SPDX-License-Identifier: MIT
#include "pack/pack_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/messages.h"
#include "crypto/crypto_setup.h"
#include "crypto/stream_cipher.h"
#include "fs/file_id.h"
#include "fs/path_text.h"
#include "fs/temp_file.h"
#include "fs/tree_walk.h"
#include "fs/unique_fd.h"

namespace {

// Encrypts an already checked source tree into a new package tree. A second walk over the source
// drives a visitor that matches what it meets, position by position, against the recorded list and
// mirrors it below a directory held open by descriptor. Entering a directory creates and opens its
// counterpart, leaving it sets the mode and steps back to the parent, and files and links are made
// in between. Modes, ciphertext sizes and, on request, hashes are collected on the way. The first
// failure sets a flag that turns later callbacks into no-ops, and it is read once the walk has
// returned.
int fail(const std::string& path, const char* what) {
  fprintf(stderr, "patch_pack: %s: %s\n", path.c_str(), what);
  return -1;
}

// `err` is passed in by value, so what the printing calls do to errno cannot change the reported
// cause.
int fail_errno(const std::string& path, const char* what, int err) {
  fprintf(stderr, "patch_pack: %s: %s %s\n", path.c_str(), what, errno_text(err).c_str());
  return -1;
}

// The library's own lines, after the errors of its configuration file if they have not come out yet.
void print_library_errors(const std::string& library_errors) {
  fputs(library_error_lines(library_errors).c_str(), stderr);
}

// Why the cipher stream stopped, in the words the installer uses for the same failures.
void print_cipher_failure(const CipherResult& result) {
  switch (result.step) {
    case CipherResult::Step::done:
      break;
    case CipherResult::Step::read:
      fprintf(stderr, "%s\n", read_failed_text(result.err).c_str());
      break;
    case CipherResult::Step::write:
      fprintf(stderr, "%s\n", write_failed_text(result.err).c_str());
      break;
    case CipherResult::Step::memory:
      fprintf(stderr, "%s\n", insufficient_memory_text);
      break;
    case CipherResult::Step::library:
      print_library_errors(result.library_errors);
      break;
  }
}

// A directory of the new tree: created by this run, empty, not a link.
int make_tree_dir(int parent_fd, const std::string& name, const std::string& path, UniqueFd& dir, FileId& id) {
  // Owner-only until its entries are written; the source's mode comes last.
  if (mkdirat(parent_fd, name.c_str(), 0700) != 0) return fail_errno(path, "cannot create directory", errno);
  // O_NOFOLLOW makes this fail if the name became a link after mkdirat. A real directory put there
  // instead would still open, which is why the owner is compared below.
  dir.reset(openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || fstat(dir.get(), &st) != 0) return fail_errno(path, "cannot open the directory it created", errno);
  if (st.st_uid != geteuid()) return fail(path, "changed while packing: not the directory it created");
  id = file_id_of(st);
  return 0;
}

// cur_, path_ and the last element of ids_ describe the same directory and must move together:
// enter() advances all three and leave() takes them back. dir_entries_ holds no element for the
// root, whose entry is entries[0], so inside a directory it is one shorter than ids_.
class WriteVisitor : public TreeVisitor {
 public:
  // `tree` must outlive the visitor and its entries must not be resized, since dir_entries_ keeps
  // pointers into them. `hashes` may be null, and then no digest is computed.
  WriteVisitor(const SourceTree& tree, UniqueFd root, FileId root_id, const std::string& tree_path,
               ManifestHashes* hashes, PackageMetadata& metadata)
      : tree_(tree), hashes_(hashes), metadata_(metadata), cur_(std::move(root)), path_(tree_path) {
    ids_.push_back(root_id);
  }

  bool failed = false;
  size_t next = 1;  // entries[0] is the root

  WalkStep visit(const WalkEntry& entry, UniqueFd&) override {
    if (failed) return WalkStep::stop;
    // Past the end of the list `expected` is null, so an entry added since the check is refused
    // just like one with another path or file type.
    const SourceEntry* expected = next < tree_.entries.size() ? &tree_.entries[next] : nullptr;
    if (expected == nullptr || expected->rel != entry.rel ||
        (expected->mode & S_IFMT) != (entry.st.st_mode & S_IFMT)) {
      return stop_with(fail(entry.path, "changed while packing: not what was checked"));
    }
    ++next;
    const std::string target = path_ + "/" + entry.name;
    if (S_ISDIR(entry.st.st_mode)) {
      // Kept for leave(), which needs this entry's mode after the whole subtree has been visited
      // and `next` has moved far beyond it.
      dir_entries_.push_back(expected);
      return WalkStep::descend;
    }
    if (S_ISLNK(entry.st.st_mode)) return stop_with(copy_link(entry, *expected, target));
    return stop_with(encrypt_file(entry, target));
  }

  void enter(const WalkEntry& dir, int) override {
    if (failed || dir.rel.empty()) return;
    const std::string path = path_ + "/" + dir.name;
    UniqueFd child;
    FileId id;
    // `child` stays separate from cur_ until creation has succeeded, because the parent's
    // descriptor is needed for mkdirat and openat.
    if (make_tree_dir(cur_.get(), dir.name, path, child, id) != 0) {
      failed = true;
      return;
    }
    cur_ = std::move(child);
    ids_.push_back(id);
    path_ = path;
  }

  // The mode waits until the children are written: under a source mode such as 0555, an ordinary
  // user could no longer create entries in the directory. The root gets its mode and its metadata
  // under "." but has no parent to return to, so the stacks are left alone.
  void leave(const WalkEntry& dir, int) override {
    if (failed) return;
    const SourceEntry& entry = dir.rel.empty() ? tree_.entries[0] : *dir_entries_.back();
    if (fchmod(cur_.get(), entry.mode & 07777) != 0) {
      failed = fail_errno(path_, "cannot set the mode", errno) != 0;
      return;
    }
    metadata_.entries[dir.rel.empty() ? "." : dir.rel] = EntryMetadata{true, static_cast<unsigned>(entry.mode & 07777), 0};
    if (dir.rel.empty()) return;
    dir_entries_.pop_back();
    // Back up to the parent, which must still be the directory this run created.
    ids_.pop_back();
    UniqueFd up(openat(cur_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    // Leaving a/b, ids_ held the root, a and b; after the pop its last element is a, and ".."
    // opened from b must be that same directory. If b was moved elsewhere, going on would write
    // the remaining entries outside the new tree.
    if (!up || fstat(up.get(), &st) != 0 || file_id_of(st) != ids_.back()) {
      failed = fail(path_, "changed while packing: moved away from the package") != 0;
      return;
    }
    cur_ = std::move(up);
    // Drops the last component, so "pkg/patch_data/a/b" becomes "pkg/patch_data/a". enter()
    // appended exactly one "/name", which keeps the two in step.
    path_.resize(path_.find_last_of('/'));
  }

  void cannot_examine(const std::string& path, int err) override { fail_walk(path, "cannot examine", err); }
  void cannot_open(const std::string& path, int err) override { fail_walk(path, "cannot open directory", err); }
  void listing_incomplete(const std::string& path, int err) override {
    fail_walk(path, "cannot read directory", err);
  }

 private:
  // Turns the helpers' 0 or -1 into a walk step. `failed` is set here but not cleared, so a later
  // success cannot hide an earlier failure.
  WalkStep stop_with(int result) {
    if (result != 0) failed = true;
    return failed ? WalkStep::stop : WalkStep::next;
  }
  // Prints only if nothing failed before, so the message that names the first cause is not
  // followed by its consequences.
  void fail_walk(const std::string& path, const char* what, int err) {
    if (!failed) fail_errno(path, what, err);
    failed = true;
  }

  int encrypt_file(const WalkEntry& entry, const std::string& target) {
    // O_NOFOLLOW | O_NONBLOCK: a file swapped for a link or a named pipe since the check is refused, not
    // followed or waited on.
    UniqueFd in(openat(entry.dir_fd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return fail_errno(entry.path, "cannot read", errno);
    struct stat status {};
    if (fstat(in.get(), &status) != 0) return fail_errno(entry.path, "cannot examine", errno);
    // The walk's own status may be out of date by now; this one describes the descriptor that will
    // actually be read.
    if (!S_ISREG(status.st_mode)) return fail(entry.path, "changed while packing: no longer a regular file");

    std::string library_errors;
    EVP_CIPHER_CTX* ctx = file_cipher(1, &library_errors);
    if (ctx == nullptr) {
      print_library_errors(library_errors);
      return fail(entry.path, "cannot set up the cipher");
    }
    UniqueMdCtx written;
    if (hashes_ != nullptr && !(written = new_sha256())) return fail(entry.path, "cannot set up the hash");
    TempFile temp;
    int err = 0;
    // Created in cur_ itself, so giving it the final name later is a rename within one directory.
    if (!temp.create(cur_.get(), &err)) {
      fprintf(stderr, "%s\n", open_failed_text(target, err).c_str());
      return fail(entry.path, "cannot create its encrypted file");
    }
    // With no hashes wanted, written.get() is null and the stream runs without a digest.
    const CipherResult encrypted = run_cipher_stream(ctx, in.get(), temp.fd(), StreamDigests{nullptr, written.get()});
    if (!encrypted.ok()) {
      print_cipher_failure(encrypted);
      return fail(entry.path, "cannot encrypt");
    }
    if (hashes_ != nullptr) (*hashes_)[entry.rel] = finish_hex(written.get());
    // The bits come from the fresh fstat and not from the checked entry, so the write bit for
    // others has to be removed again here: 0666 becomes 0664, and 04757 becomes 04755.
    const unsigned mode = status.st_mode & 07777 & ~static_cast<unsigned>(S_IWOTH);
    struct stat written_st {};
    // Comes after the ciphertext is written, since writing to a file can clear its set-ID bits,
    // and before commit, so that the file appears under its name with its mode already set.
    if (fchmod(temp.fd(), mode) != 0) return fail_errno(target, "cannot set the mode", errno);
    if (fstat(temp.fd(), &written_st) != 0) return fail_errno(target, "cannot examine", errno);
    // The size is that of the ciphertext, taken once writing is done. Padding always adds 1 to 16
    // bytes, so a 32-byte source gives 48 and an empty one 16.
    metadata_.entries[entry.rel] = EntryMetadata{false, mode, static_cast<long long>(written_st.st_size)};
    // A delayed write error may surface only at close, so the result is checked before the file
    // gets its final name.
    if (!temp.close(&err)) return fail_errno(target, "cannot write", err);
    if (!temp.commit(entry.name, &err)) {
      fprintf(stderr, "%s\n", rename_failed_text(target, err).c_str());
      return fail(entry.path, "cannot put its encrypted file in place");
    }
    return 0;
  }

  int copy_link(const WalkEntry& entry, const SourceEntry& expected, const std::string& target) {
    std::string text;
    int err = 0;
    // A link that can no longer be read counts as changed too, so `err` is not printed.
    if (!read_link_text(entry.dir_fd, entry.name.c_str(), text, &err) || text != expected.link_text) {
      return fail(entry.path, "changed while packing: no longer the link that was checked");
    }
    if (symlinkat(expected.link_text.c_str(), cur_.get(), entry.name.c_str()) != 0) {
      return fail_errno(target, "cannot create link", errno);
    }
    return 0;
  }

  const SourceTree& tree_;
  ManifestHashes* hashes_;
  PackageMetadata& metadata_;
  UniqueFd cur_;                                // the directory of the new tree being written
  std::vector<FileId> ids_;                     // the new tree's directories from its root down to cur_
  std::vector<const SourceEntry*> dir_entries_;  // the source directories being written, outermost first
  std::string path_;                            // cur_'s path, for messages
};

}  // namespace

int write_package_tree(const SourceTree& tree, int package_fd, const std::string& tree_path, ManifestHashes* hashes,
                       PackageMetadata& metadata) {
  UniqueFd root;
  FileId root_id;
  if (make_tree_dir(package_fd, "patch_data", tree_path, root, root_id) != 0) return -1;
  WriteVisitor writer(tree, std::move(root), root_id, tree_path, hashes, metadata);
  WalkOptions options;
  // Must match the order used by check_source_tree, because the visitor compares the two walks by
  // position.
  options.sorted = true;
  if (!walk_tree(tree.root_fd.get(), tree.root, options, writer)) return -1;
  if (writer.failed) return -1;
  // Catches entries missing from the end, which no visit() call can notice. With "", "a" and "z"
  // recorded and "z" gone, `next` stops at 2 while the list holds 3; a missing "a" would already
  // have failed when "z" came in its place.
  if (writer.next != tree.entries.size()) return fail(tree.root, "changed while packing: entries went away");
  return 0;
}
