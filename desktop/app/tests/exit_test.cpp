// The program's own entry on the headless backend, quit while a command's download waits on a
// server that never answers: the exit ends the transfer instead of waiting on it, so the command
// ends while the application is still whole and the application goes while the server still
// holds the connection. Run as a death test, so the exit is a real one in a process of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "desktop/downloads/remote_file.hpp"
#include "fixture.hpp"

namespace desktop::app::testing {
namespace {

using namespace std::chrono_literals;

// What happened, in order, across the threads of the exiting program. Never destroyed, so it
// outlives whatever the program frees.
class Events {
 public:
  void add(const std::string& event) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(event);
    }
    changed_.notify_all();
  }
  bool has(const std::string& event) {
    std::lock_guard lock(mutex_);
    return std::find(seen_.begin(), seen_.end(), event) != seen_.end();
  }
  bool wait_for(const std::string& event, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return std::find(seen_.begin(), seen_.end(), event) != seen_.end(); });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

Events& events() {
  static auto* e = new Events;
  return *e;
}

// The headless backend with the moments the test watches: the end of the loop and the backend's
// destruction, which is the application's (the application owns it).
class WatchedRuntime final : public fw::Runtime {
 public:
  explicit WatchedRuntime(std::unique_ptr<fw::headless::HeadlessRuntime> inner) : inner_(std::move(inner)) {}
  ~WatchedRuntime() override { events().add("application gone"); }

  void attach(fw::RuntimeEvents* e, const fw::RuntimeSettings& settings) override { inner_->attach(e, settings); }
  int run(std::function<void()> on_ready) override {
    int code = inner_->run(std::move(on_ready));
    events().add("loop ended");
    return code;
  }
  void stop(int code) override { inner_->stop(code); }
  bool on_main_thread() const override { return inner_->on_main_thread(); }
  fw::Result<void> post(std::function<void()> task) override { return inner_->post(std::move(task)); }
  fw::Result<std::shared_ptr<fw::Window>> create_window(const fw::WindowAttributes& attributes) override {
    return inner_->create_window(attributes);
  }
  fw::Result<std::shared_ptr<fw::Webview>> add_child_webview(const std::shared_ptr<fw::Window>& window,
                                                             const fw::WebviewSpec& spec) override {
    return inner_->add_child_webview(window, spec);
  }
  void restart_process() override { inner_->restart_process(); }
  fw::Result<void> set_menu_bar(const std::shared_ptr<fw::Window>& window, const fw::MenuBar& bar) override {
    return inner_->set_menu_bar(window, bar);
  }
  fw::Result<void> show_message(const fw::MessageDialog& dialog) override { return inner_->show_message(dialog); }
  fw::Result<void> set_clipboard_text(const std::string& text) override { return inner_->set_clipboard_text(text); }
  fw::Result<void> set_clipboard_image(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgba) override {
    return inner_->set_clipboard_image(width, height, rgba);
  }
  fw::Result<void> open_url(const std::string& url) override { return inner_->open_url(url); }

 private:
  std::unique_ptr<fw::headless::HeadlessRuntime> inner_;
};

// A loopback listener that takes the download's connection and never answers it.
int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  port = ntohs(address.sin_port);
  return fd;
}

// Starts the program, starts a download from a server that never answers, and quits. The server
// holds the connection until the application is gone (or for a long while). Exits 0 when the
// program closed the transfer by itself and the application went while the server still held
// the connection.
[[noreturn]] void quit_while_a_download_runs() {
  auto root = fresh_dir("exit");
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  std::filesystem::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  auto limits = downloads::transfer_limits();
  limits.low_speed_time = std::chrono::seconds(600);  // only the test ends the transfer
  downloads::set_transfer_limits(limits);
  std::uint16_t port = 0;
  int listener = listen_on_loopback(port);
  if (listener < 0) {
    std::fprintf(stderr, "no loopback listener\n");
    std::_Exit(2);
  }

  auto inner = std::make_unique<fw::headless::HeadlessRuntime>(false);
  auto* rt = inner.get();
  std::thread helper([&] {
    nlohmann::json args = {{"url", "http://127.0.0.1:" + std::to_string(port) + "/paper.pdf"},
                           {"destinationPath", (root / "downloads" / "paper.pdf").string()}};
    // Queued now, run once the application is up.
    (void)rt->post([rt, args] { rt->invoke("app", "download_remote_file", args, std::string("app://localhost/index.html")); });
    pollfd p{listener, POLLIN, 0};
    int connection = ::poll(&p, 1, 120000) == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    events().add(connection >= 0 ? "download running" : "no download");
    (void)rt->post([rt] { rt->menu_pick("quit"); });
    // The program closes its end of the transfer: past the request, the server reads the end
    // of the stream.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (connection >= 0 && std::chrono::steady_clock::now() < until) {
      pollfd c{connection, POLLIN, 0};
      if (::poll(&c, 1, 100) != 1) continue;
      char buffer[4096];
      auto n = ::read(connection, buffer, sizeof buffer);
      if (n == 0) events().add("transfer ended");
      if (n <= 0) break;
    }
    events().wait_for("application gone", 20s);
    events().add("connection released");
    if (connection >= 0) ::close(connection);
  });
  int status = desktop_main({"quillary"}, std::make_unique<WatchedRuntime>(std::move(inner)));
  helper.join();
  auto seen = events().seen();
  std::string order;
  for (const auto& e : seen) order += e + "; ";
  auto at = [&](const char* e) { return std::find(seen.begin(), seen.end(), e) - seen.begin(); };
  // The transfer's end and the application's are seen on two threads: only their order
  // before the release counts.
  bool whole = at("download running") < at("transfer ended") && at("transfer ended") < at("connection released") &&
               at("application gone") < at("connection released") &&
               at("connection released") < static_cast<std::ptrdiff_t>(seen.size());
  std::fprintf(stderr, "exit status %d; %s\n", status, order.c_str());
  if (whole) std::fprintf(stderr, "the exit ended the transfer and went\n");
  std::fflush(stderr);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::_Exit(whole && status == 0 ? 0 : 1);
}

TEST(DesktopMain, AQuitEndsADownloadInFlightAndGoesWithoutWaitingOnTheServer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(quit_while_a_download_runs(), ::testing::ExitedWithCode(0), "the exit ended the transfer and went");
}

}  // namespace
}  // namespace desktop::app::testing
