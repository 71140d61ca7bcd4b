#pragma once

// Where the package goes: the destination's refusals, the temporary directory the package is built in
// (beside the destination, so that the final rename stays on one file system), and the move into place.

#include <string>

enum class DestinationState {
  absent,     // nothing there: the package is renamed to it
  empty_dir,  // an empty directory: the package replaces it with a plain rename
  occupied,   // anything else (only with --force): swapped for the package, then removed
};

struct Destination {
  std::string path;  // as given, without trailing slashes
  DestinationState state = DestinationState::absent;
};

// Checks that `package` can take the package built from `source_root` (an existing directory): it must
// end in a name (not ".", ".." or "/"), its directory must exist, it must not lie inside the source
// tree, and unless `force` it must be absent or an empty directory; with `force` the source must not lie
// inside it. Prints the refusal as "patch_pack: ..." on standard error and returns -1, or fills `dest`
// and returns 0. Creates nothing.
int check_destination(const std::string& package, const std::string& source_root, bool force,
                      Destination& dest);

// Creates the directory "<dest>.tmp.XXXXXX" exclusively, mode 0777 less the umask. Returns 0 and its
// path, or -1 after printing why.
int create_temp_package(const Destination& dest, std::string& temp_path);

// Moves the finished package at `temp_path` to the destination: a rename, or for an occupied one an
// atomic exchange followed by the removal of the old content (remove then rename where the file system
// cannot exchange). Returns 0, or -1 after printing why; on -1 the temporary directory is gone too,
// except when it holds an old destination that could not be removed completely (the message says so).
int place_package(const std::string& temp_path, const Destination& dest);

// The last component of `path` (which has no trailing slashes).
std::string last_component(const std::string& path);
