#include "pack/link_resolve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <deque>
#include <vector>

#include "pack/tree_path.h"

namespace {

// The kernel's limit on links followed in one lookup.
constexpr int max_links = 40;

std::vector<std::string> split_components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string join_components(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

// Reads a link's text; -1 with errno set on failure.
int read_link_text(const std::string& path, std::string& text) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t got = readlink(path.c_str(), buffer.data(), buffer.size());
    if (got < 0) return -1;
    if (static_cast<size_t>(got) < buffer.size()) {
      text.assign(buffer.data(), static_cast<size_t>(got));
      return 0;
    }
    buffer.resize(buffer.size() * 2);
  }
}

LinkResolution verdict(LinkVerdict v, int error = 0) {
  LinkResolution r;
  r.verdict = v;
  r.error = error;
  return r;
}

// Puts the components of a link's text in front of what is still to be resolved.
void prepend_text(const std::string& text, std::deque<std::string>& pending) {
  const std::vector<std::string> parts = split_components(text);
  pending.insert(pending.begin(), parts.begin(), parts.end());
  // A trailing slash demands a directory: keep it as an empty component.
  if (!text.empty() && text.back() == '/') pending.insert(pending.begin() + static_cast<std::ptrdiff_t>(parts.size()), "");
}

}  // namespace

LinkResolution resolve_link_in_tree(const std::string& root, const std::string& link_rel) {
  std::string text;
  if (read_link_text(join_tree_path(root, link_rel), text) != 0) {
    return verdict(errno == ENOENT ? LinkVerdict::missing : LinkVerdict::unreadable, errno);
  }
  if (text.empty()) return verdict(LinkVerdict::missing, ENOENT);
  if (text[0] == '/') return verdict(LinkVerdict::absolute);

  // `stack` only ever holds real directories (links are replaced by their text), so ".." is the
  // physical parent, as for the kernel.
  std::vector<std::string> stack = split_components(link_rel);
  if (!stack.empty()) stack.pop_back();  // the link's own name
  std::deque<std::string> pending;
  prepend_text(text, pending);
  int links = 1;

  while (!pending.empty()) {
    const std::string part = pending.front();
    pending.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (stack.empty()) return verdict(LinkVerdict::outside);
      stack.pop_back();
      continue;
    }
    stack.push_back(part);
    const std::string path = join_tree_path(root, join_components(stack));
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
      const int err = errno;
      return verdict(err == ENOENT || err == ENOTDIR ? LinkVerdict::missing : LinkVerdict::unreadable, err);
    }
    if (S_ISLNK(status.st_mode)) {
      if (++links > max_links) return verdict(LinkVerdict::loop, ELOOP);
      if (read_link_text(path, text) != 0) return verdict(LinkVerdict::unreadable, errno);
      if (text.empty()) return verdict(LinkVerdict::missing, ENOENT);
      if (text[0] == '/') return verdict(LinkVerdict::absolute);
      stack.pop_back();
      prepend_text(text, pending);
      continue;
    }
    // Anything but a directory ends the lookup: more components after it (even "." or a trailing
    // slash) fail with ENOTDIR.
    if (!pending.empty() && !S_ISDIR(status.st_mode)) return verdict(LinkVerdict::missing, ENOTDIR);
  }
  LinkResolution inside = verdict(LinkVerdict::inside);
  inside.target = join_components(stack);
  return inside;
}

std::string describe_link_problem(const LinkResolution& resolution, const char* tree) {
  switch (resolution.verdict) {
    case LinkVerdict::inside:
      return "link stays inside " + std::string(tree);
    case LinkVerdict::outside:
      return "link leads outside " + std::string(tree);
    case LinkVerdict::absolute:
      return "absolute link: only a relative link stays inside " + std::string(tree);
    case LinkVerdict::missing:
      return "link leads nowhere (" + std::to_string(resolution.error) + ":" + strerror(resolution.error) + ")";
    case LinkVerdict::loop:
      return "too many levels of symbolic links";
    case LinkVerdict::unreadable:
      return "cannot follow link (" + std::to_string(resolution.error) + ":" + strerror(resolution.error) + ")";
  }
  return "link cannot be followed";
}
