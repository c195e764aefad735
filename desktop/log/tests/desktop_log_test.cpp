// The desktop log: lines before set-up, line format, rotation, front-end
// lines and concurrent writers. The log is process-wide, so one folder serves
// every test and each test starts from an empty logs folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/log/desktop_log.hpp"

namespace desktop {
namespace {

namespace fs = std::filesystem;

// The process id in the name keeps test runs going on at the same time out of each other's folder.
// The value is static, so each call gives the same path.
fs::path data_dir() {
  static fs::path dir = fs::temp_directory_path() / ("quillary-log-test-" + std::to_string(::getpid()));
  return dir;
}
fs::path logs() { return data_dir() / "logs"; }
fs::path numbered(int n) { return logs() / ("desktop-runtime." + std::to_string(n) + ".log"); }
fs::path current() { return logs() / "desktop-runtime.log"; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Makes a file that starts with `marker` and is `size` bytes long. A longer size pads with zero
// bytes and a shorter one would cut the marker, so tests tell files apart by how they start.
void sized(const fs::path& p, uint64_t size, const std::string& marker) {
  { std::ofstream(p, std::ios::binary) << marker; }
  fs::resize_file(p, size);  // sparse: cheap even at 100 MiB
}

class DesktopLog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Before set-up a line reaches standard error only.
    write_backend_log_line("[test] before init");
    ASSERT_TRUE(init_desktop_file_logger(data_dir()));
  }
  static void TearDownTestSuite() { fs::remove_all(data_dir()); }
  // Only the files go; the folder itself must exist here, or listing it throws.
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(logs())) fs::remove(e.path());
  }
};

// The write alone must bring back both folder and file. This also leaves the folder in place for
// the next test's set-up to list.
TEST_F(DesktopLog, AFolderRemovedWhileRunningComesBackPrivate) {
  fs::remove_all(logs());
  write_backend_log_line("[test] after the folder went");
  struct stat st {};
  ASSERT_EQ(::stat(logs().c_str(), &st), 0);
  // The mask keeps the permission bits only; `st_mode` also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(current().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(slurp(current()), ::testing::HasSubstr("after the folder went"));
}

TEST_F(DesktopLog, LinesAreStampedAppendedAndPrivate) {
  write_backend_log_line("[test] one");
  // What callers pass cannot start lines of its own: control characters are escaped.
  write_backend_log_line("[test] two\r\n[2020-01-01 00:00:00.000] forged\x1b[2J");
  // Line breaks in the level are tested as well as in the message, since both end up in the same
  // line.
  write_frontend_log("info\n[2020-01-01 00:00:00.000] x", "three\nforged");
  auto text = slurp(current());
  // The pattern must match the whole file, so a fourth line or a line break left unescaped would
  // fail it. Each escaped byte shows as a backslash, x and two hex digits.
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\] \\[test\\] one\n"
                        "\\[[^]]+\\] \\[test\\] two\\\\x0d\\\\x0a\\[2020-01-01 00:00:00\\.000\\] forged\\\\x1b\\[2J\n"
                        "\\[[^]]+\\] \\[frontend/info\\\\x0a\\[2020-01-01 00:00:00\\.000\\] x\\] three\\\\x0aforged\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("before init")));
  struct stat st {};
  ASSERT_EQ(::stat(current().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(logs().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second set-up keeps the first log.
  EXPECT_TRUE(init_desktop_file_logger(data_dir() / "elsewhere"));
  EXPECT_EQ(desktop_log_path(), current());
  // A file moved away is created afresh by the next line.
  fs::remove(current());
  // No set-up call comes in between: the writer opens the file by path for each line, so the path
  // is enough to create it again.
  write_backend_log_line("[test] three");
  EXPECT_THAT(slurp(current()), ::testing::EndsWith("] [test] three\n"));
}

TEST_F(DesktopLog, RotatesOnlyAboveTheLimitAndKeepsThreeOlderFiles) {
  // A file of exactly the limit must stay, as the writer compares with "greater than".
  sized(current(), kLogRotateAbove, "exact");
  write_backend_log_line("[test] kept");
  EXPECT_EQ(fs::file_size(current()), kLogRotateAbove + slurp(current()).substr(kLogRotateAbove).size());
  EXPECT_FALSE(fs::exists(numbered(1)));

  // One byte above the limit, with all three older places taken, so the next line has to shift
  // every file and drop one.
  sized(current(), kLogRotateAbove + 1, "current");
  sized(numbered(1), 10, "one");
  sized(numbered(2), 10, "two");
  sized(numbered(3), 10, "three");
  write_backend_log_line("[test] fresh");
  EXPECT_THAT(slurp(current()), ::testing::MatchesRegex("\\[[^]]+\\] \\[test\\] fresh\n"));
  // Each marker has moved up by one place, and "three" is gone because .3 was removed first.
  EXPECT_TRUE(slurp(numbered(1)).starts_with("current"));
  EXPECT_TRUE(slurp(numbered(2)).starts_with("one"));
  EXPECT_TRUE(slurp(numbered(3)).starts_with("two"));
  // The current file and three older ones, so rotation leaves no fifth file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(logs()), fs::directory_iterator()), 4);
}

// With .2 and .3 missing, the shift must skip the gap: .1 still moves to .2 and no .3 appears.
TEST_F(DesktopLog, RotationWithOnlyTheFirstOlderFile) {
  sized(current(), kLogRotateAbove + 1, "current");
  sized(numbered(1), 10, "one");
  write_backend_log_line("[test] x");
  EXPECT_TRUE(slurp(numbered(1)).starts_with("current"));
  EXPECT_TRUE(slurp(numbered(2)).starts_with("one"));
  EXPECT_FALSE(fs::exists(numbered(3)));
}

TEST_F(DesktopLog, FrontEndLinesSkipBlankMessages) {
  write_frontend_log("warn", "   ");
  write_frontend_log("warn", "\n\t");
  // Set-up emptied the folder, so a missing file proves that neither blank message reached the
  // writer.
  EXPECT_FALSE(fs::exists(current()));
  write_frontend_log("warn", " x");
  // Two spaces stand before the x: one from the format and one from the message, which is not
  // trimmed.
  EXPECT_THAT(slurp(current()), ::testing::EndsWith("] [frontend/warn]  x\n"));
}

TEST_F(DesktopLog, ConcurrentWritersNeverInterleave) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats one letter of its own, so a line mixed from two threads would hold two
      // different letters and fail the pattern below.
      for (int i = 0; i < 200; ++i) write_backend_log_line("[test] " + std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(slurp(current()));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_THAT(line, ::testing::MatchesRegex("\\[[^]]+\\] \\[test\\] (a{100}|b{100}|c{100}|d{100})"));
  }
  // Four threads of 200 lines each; a smaller count would mean lines were lost.
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace desktop
