/*
 * Makes one process per user the owner of a lock file and a Unix socket, and has a later launch
 * send its arguments there as JSON. In initialize, taking the lock decides which role the process
 * plays. The owner's thread reads one message per connection, posts it to the main thread and
 * answers "ok" or "no". A message ends when the sender shuts down its writing side, so both ends
 * depend on that step. Trouble with the folder or with opening the lock file leaves the
 * application running without this service.
 */
#include "desktop/framework/plugins/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <cstdlib>
#include <cstring>

#include "common/fs/fs.hpp"
#include "desktop/framework/plugins/deep_link.hpp"

namespace fw::plugins {
namespace {

constexpr std::string_view kLockName = "instance.lock";
constexpr std::string_view kSocketName = "instance.sock";

// Reads errno, so it must be called before another library call can change it.
std::string errno_text(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The path must leave room for its terminating zero: with the 108 bytes Linux gives sun_path,
  // 107 characters is the longest that fits.
  if (p.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Reads until end of input, `limit` bytes or the deadline.
std::expected<std::string, std::string> read_bounded(int fd, size_t limit, std::chrono::milliseconds wait) {
  std::string out;
  // One deadline covers the whole message, so a peer that sends a byte at a time cannot stretch
  // the wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Keeps the timeout given to poll positive; a negative one would wait without end.
    if (left.count() <= 0) return std::unexpected(std::string("timed out"));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::unexpected(std::string("timed out"));
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("read"));
    }
    // End of input is the sole success, so a peer that sends its data but keeps its writing side
    // open runs into the deadline.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Tested after appending: a message of exactly `limit` bytes passes, and the buffer can
    // overshoot by at most one 4096-byte read before it is refused.
    if (out.size() > limit) return std::unexpected(std::string("message too large"));
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error return; without it SIGPIPE could
    // end the process. A short send is normal, and the loop goes on with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<std::filesystem::path, std::string> runtime_dir_for(std::string_view identifier) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // A relative or unset value is passed over. With neither variable usable, identifier "app" and
  // user id 1000 give /tmp/app-1000; the id keeps users apart in a folder they share.
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / std::string(identifier);
  // Without a session runtime folder, a private folder of this user under /tmp.
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = tmp && tmp[0] == '/' ? tmp : "/tmp";
  return base / fmt::format("{}-{}", identifier, ::getuid());
}

namespace {

std::string launch_message(const std::vector<std::string>& argv, std::string_view cwd) {
  nlohmann::json message{{"argv", argv}, {"cwd", cwd}};
  // Command lines and paths may hold bytes that are not UTF-8. The replace handler swaps those for
  // a replacement character, where the default handler would throw.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string current_dir() {
  char cwd_buf[4096];
  return ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "";
}

}  // namespace

FittedArguments fit_launch_arguments(const std::vector<std::string>& argv, std::string_view cwd, std::size_t limit) {
  FittedArguments out;
  // What the message costs before any argument beyond the program name.
  std::size_t used = launch_message(argv.empty() ? std::vector<std::string>{} : std::vector<std::string>{argv[0]}, cwd).size();
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i == 0) {
      out.argv.push_back(argv[0]);
      continue;
    }
    // The argument as it is written into the message, with its separating comma.
    std::size_t cost = nlohmann::json(argv[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() + 1;
    // An argument too long is skipped, but shorter ones after it may still fit. With argv a, bc, d
    // and cwd /, the base message is 24 bytes; at a limit of 28, bc would cost 5 and is left out,
    // while d costs 4 and goes.
    if (used + cost > limit) {
      ++out.left_out;
      continue;
    }
    used += cost;
    out.argv.push_back(argv[i]);
  }
  return out;
}

std::expected<void, std::string> send_to_running_instance(const std::filesystem::path& socket_path,
                                                          const std::vector<std::string>& argv,
                                                          std::chrono::milliseconds wait) {
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  std::string text = launch_message(argv, current_dir());

  // The first instance may hold the lock but not listen yet: retry until the wait is over.
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // A fresh socket for each attempt, because the state of one whose connect failed is
    // unspecified.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
      // Closing the writing half tells the owner that the message is complete, while the answer
      // can still be read from the same socket.
      bool sent = write_all(fd, text) && ::shutdown(fd, SHUT_WR) == 0;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Leaves at least 100 ms for the answer even when connecting used up the wait. The 16-byte
      // limit is ample for "ok" or "no".
      auto answer = sent ? read_bounded(fd, 16, std::max(left, std::chrono::milliseconds(100)))
                         : std::expected<std::string, std::string>(std::unexpected(errno_text("send")));
      ::close(fd);
      if (answer && *answer == "ok") return {};
      return std::unexpected("the running instance did not take the launch: " +
                             (answer ? std::string("refused") : answer.error()));
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(errno_text("connect"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SingleInstancePlugin::SingleInstancePlugin(SecondInstanceCallback callback, SingleInstanceOptions options)
    : callback_(std::move(callback)), options_(std::move(options)) {}

// Covers a plugin destroyed without an Exit event: destroying a thread that is still joinable
// would terminate the program. Calling stop() a second time does nothing more.
SingleInstancePlugin::~SingleInstancePlugin() { stop(); }

Result<void> SingleInstancePlugin::initialize(App& app, const nlohmann::json&) {
  std::filesystem::path dir;
  if (options_.runtime_dir) {
    dir = *options_.runtime_dir;
  } else {
    auto d = runtime_dir_for(app.config().identifier);
    if (!d) {
      std::fprintf(stderr, "[single-instance] %s; running without\n", d.error().c_str());
      return {};
    }
    dir = *d;
  }
  // A folder another user made or could write to would let them stand in for us.
  if (auto r = common::fs::ensure_private_dir(dir); !r) {
    std::fprintf(stderr, "[single-instance] %s; running without\n", r.error().message.c_str());
    return {};
  }
  auto lock_path = dir / kLockName;
  socket_path_ = dir / kSocketName;
  // O_NOFOLLOW refuses a symbolic link in place of the lock file, and O_CLOEXEC keeps a program
  // started later from inheriting the descriptor and with it the lock.
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) {
    std::fprintf(stderr, "[single-instance] %s; running without\n", errno_text(lock_path.string()).c_str());
    return {};
  }
  // Does not wait. The kernel drops the lock when its last descriptor closes, even after a crash,
  // so a leftover file by itself does not block a new start.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
    // The running instance reads at most kMaxMessage: what does not fit stays behind, and the
    // launch still hands over (the window comes back) instead of failing the start.
    auto fitted = fit_launch_arguments(options_.argv, current_dir(), kMaxMessage);
    if (fitted.left_out > 0) {
      std::fprintf(stderr, "[single-instance] %zu launch argument(s) too large to pass on; left out\n", fitted.left_out);
    }
    auto sent = send_to_running_instance(socket_path_, fitted.argv, options_.answer_wait);
    // Unlike the folder problems above, this fails the start, so the process does not go on beside
    // an owner that gave no "ok".
    if (!sent) return fail("another instance holds " + lock_path.string() + " but " + sent.error());
    if (options_.on_handed_over) {
      // With a callback set, initialize then returns success, holding neither lock nor socket and
      // with no thread running.
      options_.on_handed_over();
    } else {
      // _Exit does not flush the C streams, so buffered output would be lost without this.
      std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
      // The process ends at once, without the handlers that run as it exits; in a leak-checking
      // build the check they would have run is made here.
      __lsan_do_leak_check();
#endif
      std::_Exit(0);
    }
    return {};
  }
  // We hold the lock, so any socket left behind belongs to a process that is gone.
  ::unlink(socket_path_.c_str());
  auto addr = socket_address(socket_path_);
  if (!addr) return fail(addr.error());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fail(errno_text("socket"));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(listen_fd_, 8) != 0) {
    // Taken before close, which may overwrite errno.
    auto text = errno_text(socket_path_.string());
    ::close(listen_fd_);
    listen_fd_ = -1;
    std::fprintf(stderr, "[single-instance] %s; running without\n", text.c_str());
    return {};
  }
  ::chmod(socket_path_.c_str(), 0600);
  // The thread uses this plugin and the application through plain pointers, so stop() has to join
  // it before either is destroyed.
  server_ = std::thread([this, app_ptr = &app] { serve(app_ptr); });
  return {};
}

void SingleInstancePlugin::serve(App* app) {
  const uid_t me = ::getuid();
  // Connections are handled one at a time, so a slow sender holds up those queued behind it.
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long an idle thread takes to notice stopping_; without it a
    // join could hang until the next launch.
    int r = ::poll(&p, 1, 50);
    if (r <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this user's own launches may steer the application.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != me) {
      ::close(fd);
      continue;
    }
    // stop() may have to wait out these two seconds if a sender stalls.
    auto text = read_bounded(fd, kMaxMessage, std::chrono::seconds(2));
    // Parsing with exceptions off gives a discarded value for bad JSON, and a failed read gives
    // null. Neither is an object, so both end in the "no" answer.
    auto value = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    std::vector<std::string> argv;
    std::string cwd;
    bool valid = value.is_object() && value.contains("argv") && value["argv"].is_array() && value.contains("cwd") &&
                 value["cwd"].is_string();
    if (valid) {
      for (const auto& a : value["argv"]) {
        // One entry that is not a string rejects the whole message; no partial argument list is
        // passed on.
        if (!a.is_string()) {
          valid = false;
          break;
        }
        argv.push_back(a.get<std::string>());
      }
      if (valid) cwd = value["cwd"].get<std::string>();
    }
    if (valid) {
      // Captures argv and cwd by value, since this loop moves on before the main thread runs the
      // task. The "ok" sent below therefore means the launch was queued, not that the callback has
      // finished.
      auto posted = app->post_to_main([this, app, argv, cwd] {
        if (callback_) callback_(*app, argv, cwd);
        // Runs after the callback, and does nothing when no DeepLinks object has been managed by
        // the application.
        if (auto links = app->state<std::shared_ptr<DeepLinks>>()) links->get()->handle_cli_arguments(*app, argv);
      });
      valid = posted.has_value();
    }
    (void)write_all(fd, valid ? "ok" : "no");
    ::close(fd);
  }
}

void SingleInstancePlugin::stop() {
  // The flag goes up before the join, or the thread would not leave its loop. The join comes
  // before the closes, so the thread never polls a closed descriptor.
  stopping_ = true;
  if (server_.joinable()) server_.join();
  // The socket goes while the lock is still held. Were the lock released first, a new process
  // could bind its own socket at this path and have it removed here.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

void SingleInstancePlugin::on_event(App&, const RunEvent& event) {
  // Ends the thread at Exit, ahead of the destructor.
  if (event.kind == RunEventKind::Exit) stop();
}

}  // namespace fw::plugins
