#pragma once

// Files decrypted ahead of the walk, in the same read that checked them against the manifest, so that a
// signed package's large files are read once: each plaintext waits under its temporary name, beside the
// file it will replace, until the walk reaches that file and puts it in place. A Staging owns its
// temporary files: whatever it still holds when it is cleared or destroyed is removed, and so is
// everything on a terminating signal (fs/temp_file.h). Nothing of it is in place before it is taken.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "fs/file_id.h"
#include "fs/temp_file.h"

struct StagedFile {
  std::string name;      // the file's name in its directory (the temporary file's directory)
  FileId cipher_id;      // the file as it was read
  TempFile temp;         // the whole plaintext, closed, owner and mode copied
  FileId plaintext_id;
};

class Staging {
 public:
  // At most this many files wait at once (each holds two descriptors and a temporary file's slot).
  static constexpr size_t capacity = 8;

  bool full() const { return files_.size() >= capacity; }
  bool empty() const { return files_.empty(); }

  // Keeps `file`, the plaintext of `file.name` in the directory `dir_id`.
  void add(const FileId& dir_id, StagedFile file);

  // Hands over the staged plaintext of `name` in the directory `dir_id`, if there is one.
  std::optional<StagedFile> take(const FileId& dir_id, const std::string& name);

  // Whether `name` in the directory `dir_id` is (or was) the temporary file of a staged plaintext: a
  // listing of that directory may show it beside the file, also when it was read before the file was
  // taken and put in place.
  bool holds_temp(const FileId& dir_id, const std::string& name) const;

  // Removes every temporary file still held.
  void clear() { files_.clear(); }

 private:
  std::map<std::pair<FileId, std::string>, StagedFile> files_;
  std::set<std::pair<FileId, std::string>> temp_names_;
};
