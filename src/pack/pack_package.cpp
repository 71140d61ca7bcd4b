#include "pack/pack_package.h"

#include "pack/build_guard.h"
#include "pack/destination.h"
#include "pack/pack_tree.h"
#include "pack/source_check.h"

int pack_package(const std::string& source, const std::string& package, bool force) {
  SourceTree tree;
  if (check_source_tree(source, tree) != 0) return -1;
  Destination dest;
  if (check_destination(package, tree.root_fd.get(), tree.root, force, dest) != 0) return -1;

  // From here on a signal cannot leave the temporary directory behind.
  BuildGuard guard;
  start_build_guard(guard);
  TempPackage temp;
  int result = create_temp_package(dest, temp);
  if (result == 0) {
    result = run_guarded_child(guard, [&] { return write_package_tree(tree, temp.dir.get(), temp.path + "/patch_data"); });
    if (result == 0 && !stop_signal_arrived(guard)) {
      result = place_package(temp, dest);  // removes the temporary directory itself on failure
    } else {
      discard_temp_package(temp, dest);
      result = -1;
    }
  }
  end_build_guard(guard);
  return result;
}
