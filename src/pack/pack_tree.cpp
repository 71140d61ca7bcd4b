#include "pack/pack_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/crypto_setup.h"
#include "crypto/handles.h"
#include "crypto/stream_cipher.h"
#include "crypto/temp_file.h"
#include "pack/tree_path.h"

namespace {

int fail(const std::string& path, const char* what) {
  fprintf(stderr, "patch_pack: %s: %s\n", path.c_str(), what);
  return -1;
}

int fail_errno(const std::string& path, const char* what, int err) {
  fprintf(stderr, "patch_pack: %s: %s (%d:%s)\n", path.c_str(), what, err, strerror(err));
  return -1;
}

int encrypt_file(const std::string& source, const std::string& target) {
  // O_NOFOLLOW | O_NONBLOCK: a file swapped for a link or a named pipe since the check is refused, not
  // followed or waited on.
  UniqueFd in(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return fail_errno(source, "cannot read", errno);
  struct stat status {};
  if (fstat(in.get(), &status) != 0) return fail_errno(source, "cannot examine", errno);
  if (!S_ISREG(status.st_mode)) return fail(source, "changed while packing: no longer a regular file");

  EVP_CIPHER_CTX* ctx = file_cipher(1);
  if (ctx == nullptr) return fail(source, "cannot set up the cipher");
  TempFile temp;
  if (create_temp_beside(target, target.c_str(), temp) != 0) return fail(source, "cannot create its encrypted file");
  if (run_cipher_stream(ctx, in.get(), temp.fd.get()) != 0) {
    return fail(source, "cannot encrypt");
  }
  if (fchmod(temp.fd.get(), status.st_mode & 07777) != 0) {
    return fail_errno(target, "cannot set the mode", errno);
  }
  if (temp.fd.close_checked() != 0) return fail_errno(target, "cannot write", errno);
  if (commit_temp(temp, target, target.c_str()) != 0) return fail(source, "cannot put its encrypted file in place");
  return 0;
}

int copy_link(const std::string& source, const SourceEntry& entry, const std::string& target) {
  std::vector<char> text(entry.link_text.size() + 2);
  const ssize_t got = readlink(source.c_str(), text.data(), text.size());
  if (got < 0 || entry.link_text.compare(0, std::string::npos, text.data(), static_cast<size_t>(got)) != 0) {
    return fail(source, "changed while packing: no longer the link that was checked");
  }
  if (symlink(entry.link_text.c_str(), target.c_str()) != 0) return fail_errno(target, "cannot create link", errno);
  return 0;
}

}  // namespace

int write_package_tree(const SourceTree& tree, const std::string& tree_dir) {
  for (const SourceEntry& entry : tree.entries) {
    const std::string source = join_tree_path(tree.root, entry.rel);
    const std::string target = join_tree_path(tree_dir, entry.rel);
    if (S_ISDIR(entry.mode)) {
      // Owner-only until its entries are written; the source's mode comes last.
      if (mkdir(target.c_str(), 0700) != 0) return fail_errno(target, "cannot create directory", errno);
    } else if (S_ISLNK(entry.mode)) {
      if (copy_link(source, entry, target) != 0) return -1;
    } else if (encrypt_file(source, target) != 0) {
      return -1;
    }
  }
  // Children before parents: a read-only directory is finished before it turns read-only.
  for (auto entry = tree.entries.rbegin(); entry != tree.entries.rend(); ++entry) {
    if (!S_ISDIR(entry->mode)) continue;
    const std::string target = join_tree_path(tree_dir, entry->rel);
    if (chmod(target.c_str(), entry->mode & 07777) != 0) return fail_errno(target, "cannot set the mode", errno);
  }
  return 0;
}
