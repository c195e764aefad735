// The distribution channel record: written once, never replaced, and the
// first answer of a run repeated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "desktop/app/distribution.hpp"
#include "fixture.hpp"

namespace desktop::app {
namespace {

using testing::fresh_dir;
using testing::slurp;

TEST(Distribution, FirstAnswerIsWrittenOnceAndKept) {
  auto dir = fresh_dir("dist");
  DistributionState state(dir / "data");
  EXPECT_EQ(*state.get_distribution_channel("saltmarsh"), "saltmarsh");
  EXPECT_EQ(slurp(dir / "data" / "distribution.json"), R"({"distribution_channel":"saltmarsh"})");
  EXPECT_EQ(*state.get_distribution_channel("dalby"), "saltmarsh");
  DistributionState next_run(dir / "data");
  EXPECT_EQ(*next_run.get_distribution_channel("dalby"), "saltmarsh");
  std::filesystem::remove_all(dir);
}

TEST(Distribution, OffersOutsideTheListFallBackToTheDefault) {
  for (const char* offer : {"Official", " official", "Dalby", ""}) {
    auto dir = fresh_dir("dist");
    DistributionState state(dir);
    EXPECT_EQ(*state.get_distribution_channel(std::string(offer)), "official") << offer;
    EXPECT_EQ(slurp(dir / "distribution.json"), R"({"distribution_channel":"official"})");
    std::filesystem::remove_all(dir);
  }
}

TEST(Distribution, ExistingRecordsWinAndBadOnesAreNeverRewritten) {
  struct Case {
    const char* file;
    const char* answer;
  } cases[] = {
      {R"({"distribution_channel":"perrin"})", "perrin"},
      {R"({"distribution_channel":"moray","other":1})", "moray"},
      {R"({"distribution_channel":"nowhere"})", "official"},
      {R"({"distribution_channel":null})", "official"},
      {R"({"distribution_channel":"moray","distribution_channel":"dalby"})", "official"},
      {"", "official"},
  };
  for (const auto& c : cases) {
    auto dir = fresh_dir("dist");
    { std::ofstream(dir / "distribution.json", std::ios::binary) << c.file; }
    DistributionState state(dir);
    EXPECT_EQ(*state.get_distribution_channel(std::nullopt), c.answer) << c.file;
    EXPECT_EQ(slurp(dir / "distribution.json"), c.file);
    std::filesystem::remove_all(dir);
  }
  EXPECT_EQ(parse_record(R"({"distribution_channel":"nowhere"})").error(),
            "Unsupported distribution channel: nowhere");
  EXPECT_TRUE(parse_record("{}").error().starts_with("Invalid distribution record: "));
}

TEST(Distribution, UnresolvedOrUnwritableFolderAnswersInMemoryAndRetryWritesLater) {
  DistributionState unresolved(std::string("no home directory"));
  EXPECT_EQ(*unresolved.get_distribution_channel("dalby"), "dalby");

  auto dir = fresh_dir("dist");
  // A file where the folder should be makes the folder unwritable, whoever runs the test.
  { std::ofstream(dir / "blocked") << "x"; }
  DistributionState state(dir / "blocked" / "data");
  EXPECT_EQ(*state.get_distribution_channel("moray"), "moray");
  EXPECT_FALSE(std::filesystem::exists(dir / "blocked" / "data" / "distribution.json"));
  std::filesystem::remove(dir / "blocked");
  state.retry_persist();
  EXPECT_EQ(slurp(dir / "blocked" / "data" / "distribution.json"), R"({"distribution_channel":"moray"})");
  std::filesystem::remove_all(dir);
}

TEST(Distribution, RacingProcessesAgreeOnOneRecord) {
  auto dir = fresh_dir("dist");
  const char* offers[] = {"dalby", "moray", "perrin", "saltmarsh"};
  std::vector<pid_t> children;
  int pipes[4][2];
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      auto r = load_channel(dir, offers[i]);
      std::string out = r ? *r : "error";
      (void)!::write(pipes[i][1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(pipes[i][1]);
    children.push_back(pid);
  }
  for (int i = 0; i < 4; ++i) {
    ::waitpid(children[i], nullptr, 0);
    char buf[64] = {};
    ssize_t n = ::read(pipes[i][0], buf, sizeof buf);
    ::close(pipes[i][0]);
    std::string answer(buf, n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(R"({"distribution_channel":")" + answer + "\"}", slurp(dir / "distribution.json"));
  }
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);  // no temporary file is left behind
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace desktop::app
