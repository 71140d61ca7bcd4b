// SPDX-License-Identifier: MIT
#include "pack/destination.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "test_util/scoped_temp_dir.h"

namespace {

// Runs check_destination, create_temp_package and place_package against real files and directories
// in a temporary directory. The fixture makes a small source tree and holds its descriptor open,
// because the check compares the destination with that open directory. Tests that build a package
// call the three functions in this order, since the Destination filled by the check is input to
// the other two. The results are then read back with stat and access, by path, independently of
// the descriptors the functions hold.
class PackDestinationCheck : public ::testing::Test {
 protected:
  PackDestinationCheck() {
    mkdir(dir_.file("src").c_str(), 0755);
    mkdir(dir_.file("src/sub").c_str(), 0755);
    // Opened only after the mkdir calls above, since the directory must exist by then.
    source_.reset(open(dir_.file("src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  int check(const std::string& package, bool force, Destination& dest) {
    return check_destination(package, source_.get(), dir_.file("src"), force, dest);
  }
  // check_destination's result and the state it found, or -1 on a refusal.
  int state_of(const std::string& package, bool force) {
    Destination dest;
    // The enumerators count up from 0, so -1 cannot be mistaken for a state.
    if (check(package, force, dest) != 0) return -1;
    return static_cast<int>(dest.state);
  }
  // Members are destroyed in reverse order, so source_ closes its descriptor before dir_ is
  // destroyed; keep dir_ declared first.
  ScopedTempDir dir_;
  UniqueFd source_;
};

TEST_F(PackDestinationCheck, TellsApartWhatIsThereAndRefusesWhatMustNotBeReplaced) {
  const int absent = static_cast<int>(DestinationState::absent);
  const int empty = static_cast<int>(DestinationState::empty_dir);
  const int occupied = static_cast<int>(DestinationState::occupied);
  mkdir(dir_.file("empty").c_str(), 0755);
  mkdir(dir_.file("full").c_str(), 0755);
  std::ofstream(dir_.file("full/x")) << "x";
  std::ofstream(dir_.file("file")) << "x";
  // Link texts are relative to the directory holding the link, so these two lead to the fixture's
  // own "empty" and "src/sub".
  ASSERT_EQ(symlink("empty", dir_.file("link_to_empty").c_str()), 0);
  ASSERT_EQ(symlink("src/sub", dir_.file("link_into_src").c_str()), 0);

  EXPECT_EQ(state_of(dir_.file("new"), false), absent);
  // "new" is still absent here because the check before it created nothing.
  EXPECT_EQ(state_of(dir_.file("new") + "//", false), absent);
  EXPECT_EQ(state_of(dir_.file("empty"), false), empty);
  EXPECT_EQ(state_of(dir_.file("full"), false), -1);
  EXPECT_EQ(state_of(dir_.file("full"), true), occupied);
  EXPECT_EQ(state_of(dir_.file("file"), false), -1);
  EXPECT_EQ(state_of(dir_.file("file"), true), occupied);
  // A link is not an empty directory, whatever it leads to; --force replaces the link itself.
  EXPECT_EQ(state_of(dir_.file("link_to_empty"), false), -1);
  EXPECT_EQ(state_of(dir_.file("link_into_src"), true), occupied);
  // Inside the source, directly or through a link in the path; the source inside the destination.
  EXPECT_EQ(state_of(dir_.file("src/pkg"), false), -1);
  EXPECT_EQ(state_of(dir_.file("link_into_src/pkg"), false), -1);
  // With force set, the content of src cannot be the reason for the refusal; only its being the
  // source can.
  EXPECT_EQ(state_of(dir_.file("src"), true), -1);
  EXPECT_EQ(state_of(dir_.path(), true), -1);
  // A destination that names no entry of its own, or whose directory does not exist.
  EXPECT_EQ(state_of(dir_.file("empty/."), false), -1);
  EXPECT_EQ(state_of(dir_.file("empty/.."), true), -1);
  EXPECT_EQ(state_of("/", true), -1);
  EXPECT_EQ(state_of(dir_.file("missing/pkg"), false), -1);
}

TEST_F(PackDestinationCheck, TheTemporaryDirectoryIsBesideTheDestinationAndTakesTheUmask) {
  Destination dest;
  ASSERT_EQ(check(dir_.file("pkg/"), false, dest), 0);
  // The umask belongs to the whole process, so it is put back before the first assertion that
  // could leave the test.
  const mode_t old_mask = umask(027);
  TempPackage temp;
  const int created = create_temp_package(dest, temp);
  umask(old_mask);
  ASSERT_EQ(created, 0);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(temp.path.rfind(dir_.file("pkg.tmp."), 0), 0U) << temp.path;
  const std::string temp_path = temp.path;
  struct stat status {};
  ASSERT_EQ(stat(temp_path.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // 0777 less 027 is 0750; the mask 07777 also requires the set-id and sticky bits to be clear.
  EXPECT_EQ(status.st_mode & 07777, 0750U);

  ASSERT_EQ(place_package(temp, dest), 0);
  EXPECT_EQ(access(temp_path.c_str(), F_OK), -1);
  ASSERT_EQ(stat(dir_.file("pkg").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
}

TEST_F(PackDestinationCheck, ReplacingSwapsInTheNewTreeAndRemovesTheOldOne) {
  mkdir(dir_.file("pkg").c_str(), 0755);
  std::ofstream(dir_.file("pkg/old")) << "old";
  Destination dest;
  ASSERT_EQ(check(dir_.file("pkg"), true, dest), 0);
  TempPackage temp;
  ASSERT_EQ(create_temp_package(dest, temp), 0);
  // Copied because place_package takes temp by non-const reference and may change it.
  const std::string temp_path = temp.path;
  std::ofstream(temp_path + "/new") << "new";
  ASSERT_EQ(place_package(temp, dest), 0);
  EXPECT_EQ(access(dir_.file("pkg/new").c_str(), F_OK), 0);
  EXPECT_EQ(access(dir_.file("pkg/old").c_str(), F_OK), -1);
  // After an exchange the old tree has the temporary name, so this shows that it was removed and
  // not just moved aside.
  EXPECT_EQ(access(temp_path.c_str(), F_OK), -1);
}

// However long the destination's name, the temporary one beside it stays a valid name.
TEST_F(PackDestinationCheck, TheTemporaryNameFitsWithinNameMax) {
  const std::string longest(NAME_MAX, 'p');
  Destination dest;
  ASSERT_EQ(check(dir_.file(longest), false, dest), 0);
  TempPackage temp;
  ASSERT_EQ(create_temp_package(dest, temp), 0);
  EXPECT_LE(temp.name.size(), static_cast<size_t>(NAME_MAX));
  // ".tmp." and six random characters take 11 bytes: with a NAME_MAX of 255, 244 characters of the
  // name are kept and the result is exactly 255 long.
  EXPECT_EQ(temp.name.rfind(longest.substr(0, NAME_MAX - 11) + ".tmp.", 0), 0U) << temp.name;
  ASSERT_EQ(place_package(temp, dest), 0);
  struct stat status {};
  EXPECT_EQ(stat(dir_.file(longest).c_str(), &status), 0);
}

}  // namespace
