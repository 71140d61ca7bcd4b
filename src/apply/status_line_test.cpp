// SPDX-License-Identifier: MIT
#include "apply/status_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util/scoped_temp_dir.h"

namespace {

// The lines a StatusLine wrote to a file.
std::vector<std::string> lines_of(const std::string& path) {
  // Reads through a second open of the path while the fixture's descriptor is still open; this
  // works because lines go out with write(2), with no buffer left to flush.
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Keeps only the words made of digits alone, so a path that holds digits is passed over: "progress
// pkg/patch_data/file\x203 41943 4194304" gives {41943, 4194304}, and the first number is how far
// the step is.
std::vector<long long> numbers_in(const std::string& line) {
  std::istringstream words(line);
  std::vector<long long> numbers;
  for (std::string word; words >> word;) {
    if (!word.empty() && word.find_first_not_of("0123456789") == std::string::npos) numbers.push_back(std::stoll(word));
  }
  return numbers;
}

// Gives each test a status stream on a file of its own. `dir_` must stay declared before `path_`,
// whose initializer reads it. The checks in the constructor are EXPECT because ASSERT returns from
// the function, which a constructor does not allow.
class StatusLineProgress : public ::testing::Test {
 protected:
  StatusLineProgress() : path_(dir_.path() + "/status") {
    fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_TRUE(status_.take(fd_));
  }
  ~StatusLineProgress() override { close(fd_); }

  ScopedTempDir dir_;
  std::string path_;
  int fd_ = -1;
  StatusLine status_;
};

TEST_F(StatusLineProgress, LinesFromManyThreadsAreWholeAndTheBytesNeverGoBack) {
  constexpr int threads = 8;
  constexpr long long per_thread = 20000;
  constexpr long long file_size = 4 * 1024 * 1024;
  // 8 * 20000 bytes over 2 passes make a total of 320000, and the workers' 160000 calls of
  // work_done(2) add up to just that, so the last bytes line has to show the total.
  status_.start(threads, per_thread * threads, true, "0123456789abcdef", 2);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([this, t] {
      const std::string path = "pkg/patch_data/file " + std::to_string(t);
      for (long long i = 1; i <= per_thread; ++i) {
        status_.work_done(2);
        // Multiplying before dividing makes the last call land exactly on `file_size`; the
        // product, up to 4194304 * 20000, needs the 64 bits.
        status_.progress(path, file_size * i / per_thread, file_size);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();

  const std::vector<std::string> lines = lines_of(path_);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "start 8 160000 signed 0123456789abcdef");
  EXPECT_EQ(lines[1], "bytes 0 320000");
  const std::regex bytes_line("bytes [0-9]+ 320000");
  // The path's space is written as a backslash and x20, which keeps it one word; the four
  // backslashes here become two in the regex, matching one.
  const std::regex progress_line("progress pkg/patch_data/file\\\\x20[0-7] [0-9]+ 4194304");
  long long done = 0;
  std::map<std::string, long long> file_done;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::vector<long long> numbers = numbers_in(line);
    if (std::regex_match(line, bytes_line)) {
      EXPECT_GE(numbers[0], done) << line;
      done = numbers[0];
    } else {
      ASSERT_TRUE(std::regex_match(line, progress_line)) << "not a whole line: " << line;
      // sizeof counts the terminating null, so 9 is where the path begins, past the space after
      // "progress"; the search finds the space that ends the path.
      const std::string file = line.substr(0, line.find(' ', sizeof "progress"));
      // One thread reports each file, so its numbers may only grow; a file not seen yet starts
      // from the 0 the map inserts.
      EXPECT_GE(numbers[0], file_done[file]) << line;
      file_done[file] = numbers[0];
    }
  }
  EXPECT_EQ(done, 320000);
  // Every file's step reached its end, told once a percent at most (a second may add one).
  EXPECT_EQ(file_done.size(), static_cast<size_t>(threads));
  for (const auto& [file, last] : file_done) EXPECT_EQ(last, file_size) << file;
}

TEST_F(StatusLineProgress, BytesAtMostEveryPercentOrSecondAndHeldAtTheTotal) {
  const auto began = std::chrono::steady_clock::now();
  status_.start(3, 1000, false, "0123456789abcdef");
  // 200 bytes more than the total, so that the last line shows whether done is held at 1000.
  for (int i = 0; i < 1200; ++i) status_.work_done(1);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  const std::vector<std::string> lines = lines_of(path_);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "bytes 1000 1000");
  // The start line, done 0, one a percent, and one a second at most.
  EXPECT_LE(static_cast<long long>(lines.size()), 2 + 100 + seconds.count() + 1);
}

TEST_F(StatusLineProgress, AStepThatBeginsAgainIsFollowedFromItsBeginning) {
  constexpr long long size = 100 * 1024 * 1024;
  for (int pass = 0; pass < 2; ++pass) {
    // A step of 524288 is half a percent and divides `size` evenly, so each pass ends exactly on
    // it; the next pass's 0 is lower than the last done and so begins a new step.
    for (long long done = 0; done <= size; done += size / 200) status_.progress("pkg/patch_data/big", done, size);
  }
  long long ends = 0;
  for (const std::string& line : lines_of(path_)) {
    if (line == "progress pkg/patch_data/big " + std::to_string(size) + " " + std::to_string(size)) ++ends;
  }
  EXPECT_EQ(ends, 2);
}

}  // namespace
