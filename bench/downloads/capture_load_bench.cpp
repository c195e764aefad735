// Main-thread load of PDF captures in the real application under an X server: the share of
// wall time the main loop spends outside its poll, measured in one run (1) while the application
// sits idle, (2) with 20 tabs showing an idle page from a loopback server (the baseline: a
// capture happens in a tab, so the tabs themselves are not the captures' load), and (3) while
// those 20 tabs capture a PDF each, streamed from the loopback server at once. Target: the
// captures add less than 1 percentage point to (2).
// --smoke: 3 captures and short windows, so CI notices when it stops working; no figure is checked.
#include <glib.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support.hpp"
#include "desktop/app/context/app_context.hpp"
#include "desktop/app/startup.hpp"
#include "desktop/framework/gtk/gtk_backend.hpp"
#include "desktop/tabs/model.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Time the main loop spends waiting in poll; everything else is work on the main thread.
std::atomic<int64_t> g_idle_ns{0};
// Goes up by one each time the main loop polls, so a difference between two readings is a number
// of loop turns.
std::atomic<int64_t> g_polls{0};
// The poll function the default context had before main swapped in timed_poll. It has to be set
// before the swap, because timed_poll calls it without a null check.
GPollFunc g_poll_default = nullptr;

// Wraps the real poll and adds the time spent inside it to g_idle_ns. The sum grows only once poll
// has returned, and the stage timer in main runs between polls on the same loop, so a window is
// not opened or closed halfway through a wait. A poll with a zero timeout counts as a turn but
// adds next to no idle time.
gint timed_poll(GPollFD* fds, guint nfds, gint timeout) {
  ++g_polls;
  auto start = Clock::now();
  gint r = g_poll_default(fds, nfds, timeout);
  g_idle_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  return r;
}

// A snapshot of the running totals. The totals are never reset, so a measurement is the difference
// between their present values and the ones kept here.
struct Window {
  Clock::time_point start;
  int64_t idle_at_start = 0;
  int64_t polls_at_start = 0;
};
Window open_window() { return {Clock::now(), g_idle_ns.load(), g_polls.load()}; }
// Main-loop iterations a second since `w` opened.
double wakeups(const Window& w) {
  // For example, 1200 more polls over a window of 6 s give 200 wake-ups a second.
  return (g_polls.load() - w.polls_at_start) / std::chrono::duration<double>(Clock::now() - w.start).count();
}
// Busy share of the wall time since `w` opened.
double busy_share(const Window& w) {
  // Wall time in nanoseconds, the unit of g_idle_ns, so the two can be subtracted directly.
  double wall = std::chrono::duration<double, std::nano>(Clock::now() - w.start).count();
  double idle = static_cast<double>(g_idle_ns.load() - w.idle_at_start);
  // With 6.00e9 ns of wall time and 5.94e9 ns in poll the share is 0.01, which main prints as
  // 1.000%. The guard covers a window read at the very instant it opened.
  return wall > 0 ? (wall - idle) / wall : 0;
}

// Streams a PDF of unannounced length to every client, one piece every `interval`, until
// stopped: each capture stays open for as long as the measurement needs. Each capture has a
// port of its own, as captures from different sites would, so the network layer's per-host
// connection limit does not queue them.
class StreamingServer {
 public:
  // Opens one listening socket and starts one accept thread for each port; index i in ports_ is
  // the index that url() takes. The threads keep `this`, so the object has to stay where it is
  // until its destructor has joined them.
  StreamingServer(int ports, size_t piece, std::chrono::milliseconds interval) : piece_(piece), interval_(interval) {
    for (int i = 0; i < ports; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The port stays 0, so the kernel picks a free one at bind, and getsockname then writes the
      // choice back into this same struct.
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      socklen_t len = sizeof addr;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      // Kept in host byte order, since url() prints it as a decimal number.
      ports_.push_back(ntohs(addr.sin_port));
      ::listen(fd, 8);
      fds_.push_back(fd);
      // The descriptor is captured by value because the loop variable is gone by the time the
      // thread uses it.
      accept_.emplace_back([this, fd] {
        for (;;) {
          int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          // This is how the thread ends: the destructor shuts the listener down and the blocked
          // accept fails.
          if (c < 0) return;
          // Every port's accept thread adds to the one clients_ vector.
          std::lock_guard lock(mutex_);
          // Each connection gets a thread of its own, as serve blocks for as long as its stream
          // lasts. A finished thread stays in the vector until the destructor joins it.
          clients_.emplace_back([this, c] { serve(c); });
        }
      });
    }
  }
  // The order matters: stop_ ends the streaming loops, closing the listeners ends the accept
  // threads, and only when those are joined can no new client thread appear while clients_ is
  // walked.
  ~StreamingServer() {
    stop_ = true;
    // The shutdown comes first because on Linux a close alone does not wake a thread that is
    // blocked in accept.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR), ::close(fd);
    for (auto& t : accept_) t.join();
    // Taken after the accept threads are joined. Held any earlier, it could block a thread that is
    // about to add its client, and the join would then never return.
    std::lock_guard lock(mutex_);
    for (auto& t : clients_) t.join();
  }
  // The path is given without its leading slash, which the format adds. An index outside the ports
  // throws from at().
  std::string url(int i, const char* path) const { return fmt::format("http://127.0.0.1:{}/{}", ports_.at(i), path); }
  int streaming() const { return streaming_; }
  int pages_served() const { return pages_; }
  uint64_t bytes_sent() const { return sent_; }

 private:
  // Answers one connection and owns its descriptor, which it closes on each way out. The start of
  // the request alone picks the reply: the idle page, or a PDF that goes on until stop_ is set or
  // a send fails.
  void serve(int c) {
    char buf[4096];
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return (void)::close(c);
    // The space after the name ends the path, so only exactly /idle.html gets the page;
    // paper-0.pdf and any other path get the stream.
    if (std::string_view(buf, static_cast<size_t>(n)).starts_with("GET /idle.html ")) {
      std::string page = "<!doctype html><title>idle</title><p>an idle page</p>";
      std::string reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n"
                                      "Content-Length: {}\r\n\r\n{}", page.size(), page);
      // Counted only after the send has worked, as the OpeningTabs stage waits on this number.
      // MSG_NOSIGNAL turns a client that hung up into a failed send; without it SIGPIPE would end
      // the whole process.
      if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) > 0) ++pages_;
      return (void)::close(c);
    }
    // With no Content-Length, the body lasts until the connection closes, which lets the stream
    // run for any time. The PDF signature goes out at once with the headers.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\nConnection: close\r\n\r\n%PDF-1.4\n";
    bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    std::string piece(piece_, 'x');
    // Counts streams that have started and is not lowered when one ends.
    if (ok) ++streaming_;
    while (ok && !stop_) {
      std::this_thread::sleep_for(interval_);
      // The send blocks when the client reads too slowly, so a slow client lowers the rate. A
      // short or failed send ends the stream.
      ok = ::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(piece.size());
      // Only whole pieces count; the headers and the PDF signature are left out of the throughput.
      if (ok) sent_ += piece.size();
    }
    ::close(c);
  }
  size_t piece_;
  std::chrono::milliseconds interval_;
  std::vector<int> fds_;
  std::vector<int> ports_;
  std::atomic<bool> stop_{false};
  std::atomic<int> streaming_{0};
  std::atomic<int> pages_{0};
  std::atomic<uint64_t> sent_{0};
  std::mutex mutex_;
  std::vector<std::thread> clients_;
  std::vector<std::thread> accept_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::answer_help(argc, argv,
                     "usage: capture_load_bench [--smoke]\n"
                     "  Main-thread load of the real application under an X server: idle, with 20 tabs on an\n"
                     "  idle page (the baseline), and while those tabs capture a PDF each from a loopback\n"
                     "  server (target: the captures add under 1 percentage point). Run it under xvfb-run -a\n"
                     "  with the GUI test environment.\n"
                     "  --smoke  3 captures and short windows (CI)");
  bool smoke = false;
  for (int i = 1; i < argc; ++i) smoke |= std::string(argv[i]) == "--smoke";
  const int captures = smoke ? 3 : 20;
  const auto window = smoke ? std::chrono::seconds(1) : std::chrono::seconds(6);
  const auto settle = smoke ? std::chrono::seconds(1) : std::chrono::seconds(4);

  // The application may end the process from inside its exit path, and the web engine's
  // processes write their stores into the data folder after it: the folder goes once they all
  // have ended.
  std::filesystem::path root = bench::scratch_dir_for_process_tree("capture-load-bench");
  std::filesystem::create_directories(root / "run");
  // The XDG rules want the runtime folder to be accessible to its owner alone.
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  // Each variable gets a folder named after it, so HOME becomes root/HOME. This comes before the
  // application is assembled, which could otherwise look in the user's own folders.
  for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "HOME"}) {
    ::setenv(name, (root / name).c_str(), 1);
  }
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);

  // 16 KiB every 50 ms: 320 KiB/s a capture, as a fast publisher site sends.
  StreamingServer server(captures, 16 * 1024, std::chrono::milliseconds(50));
  desktop::app::CommandLayer layer;
  auto builder = desktop::app::assemble({"quillary"}, layer);
  auto context = desktop::app::context::build_on_context_thread({});
  if (!context) return std::fprintf(stderr, "context: %s\n", context.error().c_str()), 1;
  auto built = builder.build(std::move(*context), std::make_unique<fw::gtk::GtkRuntime>());
  if (!built) return std::fprintf(stderr, "build: %s\n", built.error().message.c_str()), 1;
  fw::App& app = **built;
  // The Starting stage waits until this has reached 2 before it lets the application settle.
  int changes = 0;
  app.listen("tabs-changed", [&](const fw::Event&) { ++changes; });

  // Saved first, then replaced, and both before app.run, so the loop goes through timed_poll from
  // its first turn there.
  g_poll_default = g_main_context_get_poll_func(g_main_context_default());
  g_main_context_set_poll_func(g_main_context_default(), timed_poll);

  // The steps of the run, passed strictly in this order. Each of the three measurements is a
  // settling stage, which waits out `settle`, followed by a measuring stage, which waits out
  // `window`; the stages before them wait for an event count or a server counter instead.
  enum class Stage {
    Starting,
    SettlingIdle,
    Idle,
    OpeningTabs,
    SettlingTabs,
    Tabs,
    StartingCaptures,
    SettlingCaptures,
    Capturing,
    Done
  } stage = Stage::Starting;
  // When the current stage began. It is set together with `stage` on each change that a later
  // stage times itself by.
  Clock::time_point since = Clock::now();
  // One deadline for the whole run. The fixed waits of a full run take 3 x 4 s + 3 x 6 s = 30 s,
  // which leaves 90 s for starting, opening tabs and starting captures.
  const auto give_up = Clock::now() + std::chrono::seconds(120);
  // Reused for all three measurements, as only one window is open at a time.
  Window measured{};
  double idle_share = 0, tabs_share = 0, capture_share = 0, tabs_wakeups = 0, capture_wakeups = 0;
  uint64_t sent_at_start = 0, sent_during = 0;
  bool failed = false;

  // The callback refers to main's locals, which stay alive because run does not return before the
  // loop ends.
  int code = app.run([&](fw::App& a, const fw::RunEvent& e) {
    desktop::app::handle_run_event(a, e);
    if (e.kind != fw::RunEventKind::Ready) return;
    // Drives the stages from the main loop itself, at most 50 times a second. That small cost
    // falls into all three windows alike, so it largely cancels in the difference. The step lives
    // on the heap because the timer outlasts this callback; the last argument deletes it when the
    // step returns false and the timer is removed.
    g_timeout_add_full(G_PRIORITY_DEFAULT, 20,
                  [](gpointer step) -> gboolean { return (*static_cast<std::function<bool()>*>(step))(); },
                  new std::function<bool()>([&]() -> bool {
                    auto now = Clock::now();
                    if (now > give_up) {
                      failed = true;
                      a.request_exit(1);
                      return false;
                    }
                    switch (stage) {
                      case Stage::Starting:
                        if (changes < 2) return true;
                        stage = Stage::SettlingIdle, since = now;
                        return true;
                      case Stage::SettlingIdle:
                        if (now - since < settle) return true;
                        measured = open_window();
                        stage = Stage::Idle, since = now;
                        return true;
                      case Stage::Idle: {
                        if (now - since < window) return true;
                        // Read before any tab is opened, so that the work of opening them stays
                        // out of the idle figure.
                        idle_share = busy_share(measured);
                        std::string script;
                        for (int i = 0; i < captures; ++i) {
                          // The doubled braces are literal ones in the script, giving
                          // invoke('open_tab', {url: '...'}); for each port.
                          script += fmt::format("window.__FW__.invoke('open_tab', {{url: '{}'}});",
                                                server.url(i, "idle.html"));
                        }
                        // All tabs are opened by a single script. If the webview is not there, no
                        // page gets served and the deadline ends the run.
                        if (auto w = app.get_webview("app")) (void)w->eval(script);
                        stage = Stage::OpeningTabs, since = now;
                        return true;
                      }
                      case Stage::OpeningTabs:
                        if (server.pages_served() < captures) return true;
                        stage = Stage::SettlingTabs, since = now;
                        return true;
                      case Stage::SettlingTabs:
                        if (now - since < settle) return true;
                        measured = open_window();
                        stage = Stage::Tabs, since = now;
                        return true;
                      case Stage::Tabs: {
                        if (now - since < window) return true;
                        // Both baseline figures are taken before the links are followed, so the
                        // navigation does not count towards them.
                        tabs_share = busy_share(measured);
                        tabs_wakeups = wakeups(measured);
                        // Each tab follows a link to a PDF, as a person clicking one would.
                        for (int i = 0; i < captures; ++i) {
                          // The tabs opened above are addressed from number 2 on: capture 0 uses
                          // 2, and capture 19 uses 21. A tab that is not found is skipped, which
                          // leaves the stream count short until the deadline.
                          if (auto w = app.get_webview(desktop::tabs::tab_label(static_cast<uint32_t>(i + 2)))) {
                            (void)w->eval(fmt::format("location.href = '{}';", server.url(i, fmt::format("paper-{}.pdf", i).c_str())));
                          }
                        }
                        stage = Stage::StartingCaptures, since = now;
                        return true;
                      }
                      case Stage::StartingCaptures:
                        if (server.streaming() < captures) return true;
                        stage = Stage::SettlingCaptures, since = now;
                        return true;
                      case Stage::SettlingCaptures:
                        if (now - since < settle) return true;
                        measured = open_window();
                        // The bytes sent while settling are subtracted later, so the throughput
                        // covers the measured window only.
                        sent_at_start = server.bytes_sent();
                        std::fprintf(stderr, "measuring %d captures\n", captures);
                        stage = Stage::Capturing, since = now;
                        return true;
                      case Stage::Capturing:
                        if (now - since < window) return true;
                        capture_share = busy_share(measured);
                        capture_wakeups = wakeups(measured);
                        sent_during = server.bytes_sent() - sent_at_start;
                        stage = Stage::Done;
                        a.request_exit(0);
                        return false;
                      case Stage::Done:
                        return false;
                    }
                    return false;
                  }),
                  [](gpointer step) { delete static_cast<std::function<bool()>*>(step); });
  });
  // The stage is checked as well, since an application that quits early with code 0 would leave
  // some shares unmeasured.
  if (failed || code != 0 || stage != Stage::Done) {
    std::fprintf(stderr, "the captures did not all start (%d streaming of %d)\n", server.streaming(), captures);
    return 1;
  }
  // The planned length of the window serves as the divisor. Twenty captures at 320 KiB/s make 6400
  // KiB/s, so a full run shows about 6.25 MiB/s when every client keeps up.
  const double seconds = std::chrono::duration<double>(window).count();
  std::printf("main-thread busy share, idle application:              %.3f%%\n", idle_share * 100);
  std::printf("main-thread busy share, %2d tabs on an idle page (baseline): %.3f%%\n", captures, tabs_share * 100);
  std::printf("main-thread busy share, the same tabs capturing a PDF each: %.3f%%  (%.1f MiB/s streamed in all)\n",
              capture_share * 100, sent_during / seconds / (1024.0 * 1024.0));
  std::printf("main-loop wake-ups a second: %.0f with idle tabs, %.0f while capturing\n", tabs_wakeups,
              capture_wakeups);
  // With a baseline of 2.0% and 2.6% while capturing, this prints 0.6 points and a ratio of 1.30x.
  // A baseline of zero prints a ratio of 0 instead of dividing by it.
  std::printf("added by %d concurrent captures: %.3f percentage points (ratio %.2fx the baseline); target < 1 point\n",
              captures, (capture_share - tabs_share) * 100, tabs_share > 0 ? capture_share / tabs_share : 0.0);
  bench::Targets targets;
  targets.at_most("busy share added by the captures", (capture_share - tabs_share) * 100, 1, " points");
  targets.print();
  return 0;
}
