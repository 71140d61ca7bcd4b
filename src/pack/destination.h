// SPDX-License-Identifier: MIT
#pragma once

// Where the package goes: the destination's refusals, the temporary directory the package is built in
// (beside the destination, so that the final rename stays on one file system), and the move into place.
// The destination's directory is opened once; everything after is relative to it.

#include <string>

#include "fs/file_id.h"
#include "fs/unique_fd.h"

enum class DestinationState {
  absent,     // nothing there: the package is renamed to it
  empty_dir,  // an empty directory: the package replaces it with a plain rename
  occupied,   // anything else (only with --force): swapped for the package, then removed
};

struct Destination {
  std::string path;  // as given, without trailing slashes
  UniqueFd parent;   // the directory it goes into
  std::string name;  // its name there
  DestinationState state = DestinationState::absent;
};

// Checks that `package` can take the package built from the source directory open at `source_fd`
// (shown as `source_path`): it must end in a name (not ".", ".." or "/"), its directory must exist, it
// must not lie inside the source tree, and unless `force` it must be absent or an empty directory; with
// `force` the source must not lie inside it. Prints the refusal as "patch_pack: ..." on standard error
// and returns -1, or fills `dest` and returns 0. Creates nothing.
int check_destination(const std::string& package, int source_fd, const std::string& source_path, bool force,
                      Destination& dest);

struct TempPackage {
  std::string name;  // in the destination's directory: "<destination name>.tmp.XXXXXX", within NAME_MAX
  std::string path;  // for messages
  UniqueFd dir;
  FileId id;
};

// Creates the temporary package directory beside the destination, mode 0777 less the umask. Returns 0,
// or -1 after printing why.
int create_temp_package(const Destination& dest, TempPackage& temp);

// Moves the finished package to the destination: a rename, or for an occupied one an atomic exchange
// followed by the removal of the old content (remove then rename where the file system cannot
// exchange). Returns 0, or -1 after printing why; on -1 the temporary directory is gone too, except
// when it holds an old destination that could not be removed completely (the message says so).
int place_package(TempPackage& temp, const Destination& dest);

// Removes the temporary package directory and everything in it (only while it is the one created).
void discard_temp_package(TempPackage& temp, const Destination& dest);
