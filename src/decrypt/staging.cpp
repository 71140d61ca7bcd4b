#include "decrypt/staging.h"

void Staging::add(const FileId& dir_id, StagedFile file) {
  const std::string name = file.name;
  temp_names_.insert({dir_id, file.temp.name()});
  files_.insert_or_assign({dir_id, name}, std::move(file));
}

std::optional<StagedFile> Staging::take(const FileId& dir_id, const std::string& name) {
  const auto found = files_.find({dir_id, name});
  if (found == files_.end()) return std::nullopt;
  std::optional<StagedFile> file(std::move(found->second));
  files_.erase(found);
  return file;
}

bool Staging::holds_temp(const FileId& dir_id, const std::string& name) const {
  return temp_names_.count({dir_id, name}) != 0;
}
