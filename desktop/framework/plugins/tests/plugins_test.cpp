// The single-instance and deep-link plugins on the headless backend, with a
// real lock file and Unix socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "desktop/framework/headless/headless.hpp"
#include "desktop/framework/plugins/deep_link.hpp"
#include "desktop/framework/plugins/single_instance.hpp"

namespace fw::plugins {
namespace {

namespace fs = std::filesystem;

// What one hand-over delivered to the running instance: the other launch's arguments and its
// working directory.
struct Launch {
  std::vector<std::string> argv;
  std::string cwd;
};

// One launch of an application with both plugins, started by the constructor. The callbacks hold a
// pointer to this object and append to launches and links, so it has to stay where it was built.
class Instance {
 public:
  // Used for the first and for the second launch alike: the state of the folder decides which one
  // it becomes. handed_over, if given, has to outlive the object.
  Instance(const fs::path& dir, std::vector<std::string> argv, bool* handed_over = nullptr) {
    SingleInstanceOptions options;
    // A copy, because the deep-link plugin below needs the same arguments.
    options.argv = argv;
    options.runtime_dir = dir;
    // The shipped wait: every hand-over here is answered, and a busy machine may take a while
    // to read a megabyte of launch arguments.
    options.on_handed_over = [handed_over] {
      if (handed_over) *handed_over = true;
    };
    Builder builder;
    builder.plugin(std::make_unique<SingleInstancePlugin>(
        [this](App&, const std::vector<std::string>& a, const std::string& cwd) { launches.push_back({a, cwd}); },
        std::move(options)));
    builder.plugin(std::make_unique<DeepLinkPlugin>(argv));
    AppContext ctx;
    ctx.config.identifier = "com.example.test";
    // Only "orvan" is registered, so a web address among the arguments does not count as a deep
    // link.
    ctx.config.plugins["deep-link"] = nlohmann::json{{"desktop", {{"schemes", {"orvan"}}}}};
    auto rt = std::make_unique<headless::HeadlessRuntime>();
    runtime = rt.get();
    auto built = builder.build(std::move(ctx), std::move(rt));
    // Not an ASSERT, since googletest's fatal assertions return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(built);
    app = std::move(*built);
    // Registered before run(), so that an event sent during start-up would be recorded too.
    app->listen(std::string(kDeepLinkEvent), [this](const Event& e) { links.push_back(e.payload); });
    app->run();
  }
  std::unique_ptr<App> app;
  headless::HeadlessRuntime* runtime = nullptr;
  std::vector<Launch> launches;
  std::vector<nlohmann::json> links;
};

// Gives a path that does not exist yet; the plugin or the test creates it. std::rand is not seeded
// here, so the process id is what tells two runs apart.
fs::path fresh() {
  auto dir = fs::temp_directory_path() / ("quillary-si-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  fs::remove_all(dir);
  return dir;
}

TEST(SingleInstance, SecondLaunchHandsOverArgvAndCwdAndSchemeUrls) {
  auto dir = fresh();
  Instance first(dir, {"quillary", "orvan://callback?launch=1"});
  auto links = first.app->state<std::shared_ptr<DeepLinks>>();
  ASSERT_TRUE(links);
  // A link in the process's own arguments is available as the current one.
  EXPECT_EQ(links->get()->current(), (std::vector<std::string>{"orvan://callback?launch=1"}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // fresh() left no folder behind, so the plugin made this one, open to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  bool handed_over = false;
  // Runs on its own thread so that this one can pump the first instance's loop, which delivers the
  // launch.
  std::thread second([&] { Instance other(dir, {"quillary", "--x", "orvan://callback?code=2", "http://a/"}, &handed_over); });
  ASSERT_TRUE(first.runtime->pump_until([&] { return !first.launches.empty(); }));
  // The flag is a plain bool written by the other thread; joining makes it visible here.
  second.join();
  EXPECT_TRUE(handed_over);
  EXPECT_EQ(first.launches[0].argv,
            (std::vector<std::string>{"quillary", "--x", "orvan://callback?code=2", "http://a/"}));
  // Both instances live in this process and so share its working directory.
  EXPECT_EQ(first.launches[0].cwd, fs::current_path().string());
  // The first launch's own link is not announced as an event. Of the second launch's four
  // arguments just the "orvan" one is.
  ASSERT_EQ(first.links.size(), 1u);
  EXPECT_EQ(first.links[0], nlohmann::json::array({"orvan://callback?code=2"}));
  fs::remove_all(dir);
}

TEST(SingleInstance, AFreeLockMeansTheSocketIsStale) {
  auto dir = fresh();
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // A socket file left by a process that is gone: bound, never listened on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (dir / "instance.sock").string();
  std::strcpy(addr.sun_path, path.c_str());
  // Binding creates the file and closing the descriptor does not remove it, so a dead socket stays
  // in the folder.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  // Nobody holds the lock, so this launch has to become the running instance and replace the
  // leftover file, not try to hand over to it.
  Instance first(dir, {"quillary"});
  // Sent from the thread that owns the loop and answered before the next pump, so the answer does
  // not depend on the main loop.
  auto sent = send_to_running_instance(dir / "instance.sock", {"quillary"}, std::chrono::milliseconds(500));
  first.runtime->pump();
  EXPECT_TRUE(sent) << sent.error();
  fs::remove_all(dir);
}

TEST(SingleInstance, OtherUsersAndOversizedMessagesAreRefused) {
  auto dir = fresh();
  Instance first(dir, {"quillary"});
  auto socket = dir / "instance.sock";
  // Switching to another user needs root, so this part is skipped for an ordinary user.
  if (::getuid() == 0) {
    // Another user reaching the socket (the folder is opened up for the attack)
    // is turned away before anything is read.
    ::chmod(dir.c_str(), 0755);
    ::chmod(socket.c_str(), 0777);
    // The user change would last for the whole process, so it happens in a child. The child leaves
    // with _exit and runs none of the parent's clean-up.
    pid_t pid = ::fork();
    if (pid == 0) {
      // The group goes first, because after setuid the process may no longer change it. Code 3
      // keeps a failed switch apart from a refused message, which is 1.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      auto r = send_to_running_instance(socket, {"quillary", "orvan://callback?evil=1"}, std::chrono::milliseconds(500));
      ::_exit(r ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // Lets anything that did get through reach the callbacks before they are checked.
    first.runtime->pump();
    EXPECT_TRUE(first.launches.empty());
    EXPECT_TRUE(first.links.empty());
    ::chmod(dir.c_str(), 0700);
  }
  // A message above the limit is refused without reaching the application.
  std::string huge(SingleInstancePlugin::kMaxMessage + 10, 'a');
  // A single argument that is 10 bytes longer than the limit by itself, so no framing has to be
  // counted.
  auto r = send_to_running_instance(socket, {huge}, std::chrono::seconds(3));
  EXPECT_FALSE(r);
  first.runtime->pump();
  EXPECT_TRUE(first.launches.empty());
  fs::remove_all(dir);
}

// Ten deep links of 120 KB each are more than one hand-over carries: the second launch used to
// fail its start (status 101). It now passes on those that fit, in order, and hands over.
TEST(SingleInstance, OversizedLaunchArgumentsAreLeftOutAndTheLaunchHandsOver) {
  auto dir = fresh();
  Instance first(dir, {"quillary"});
  std::vector<std::string> argv{"quillary"};
  // Each link has 122880 filler bytes, about 1.2 MB for the ten. The filler letter runs from a to
  // j, so links cannot be mistaken for one another.
  for (int i = 0; i < 10; ++i) argv.push_back("orvan://callback?n=" + std::to_string(i) + "&q=" + std::string(120 * 1024, 'a' + i));
  bool handed_over = false;
  std::thread second([&] { Instance other(dir, argv, &handed_over); });
  ASSERT_TRUE(first.runtime->pump_until([&] { return !first.launches.empty(); }));
  second.join();
  EXPECT_TRUE(handed_over);
  const auto& got = first.launches[0].argv;
  // The program name and at least one link.
  ASSERT_GE(got.size(), 2u);
  EXPECT_LT(got.size(), argv.size());
  // Compares with the start of argv: the links are of equal size, so those that fit are the first
  // ones.
  EXPECT_TRUE(std::equal(got.begin(), got.end(), argv.begin()));
  fs::remove_all(dir);

  // The 100-byte argument cannot fit into 60, but the short one after it still does. An argument
  // that is too long is skipped and does not end the list.
  auto fitted = fit_launch_arguments({"q", "aaaa", std::string(100, 'b'), "c"}, "/", 60);
  EXPECT_EQ(fitted.argv, (std::vector<std::string>{"q", "aaaa", "c"}));
  EXPECT_EQ(fitted.left_out, 1u);
}

TEST(SingleInstance, ASecondLaunchWithoutAnswerFails) {
  auto dir = fresh();
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // Someone holds the lock but nobody listens.
  int lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // This lock belongs to the open file made here, so a launch that opens the lock file itself
  // finds it taken.
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    SingleInstanceOptions options;
    options.runtime_dir = dir;
    // Keeps the test short; no answer can come.
    options.answer_wait = std::chrono::milliseconds(200);
    Builder builder;
    builder.plugin(std::make_unique<SingleInstancePlugin>(nullptr, options));
    AppContext ctx;
    auto rt = std::make_unique<headless::HeadlessRuntime>();
    // A run that ends with 101 becomes exit code 7 and one that ends otherwise becomes 0, so 7
    // shows that the start failed in the expected way.
    auto app = builder.build(std::move(ctx), std::move(rt));
    ::_exit((*app)->run() == 101 ? 7 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(lock);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fw::plugins
