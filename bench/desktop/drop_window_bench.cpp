// A dropped file read back by the page in the real application window under an X server: the
// file is dropped on the workspace webview through the steps of its GTK drag signals, the page
// calls read_dropped_files as the front end does, and reports the FNV-1a of the bytes it got,
// checked against the file's. Each size runs in a fresh process, so its peak resident size is
// the drop's; the web process's peak is reported beside it.
//
// Baselines, measured in the same run: the application's resident size just before the drop,
// and the answer text the JSON writer alone makes of the file (its size and its time). Targets:
// the drop adds at most 4 times the file to the application's peak (the answer is up to 4
// characters a byte), and at most a tenth more than the answer text itself.
//
//   drop_window_bench                   200 MiB (and 50 MiB), files in /dev/shm
//   drop_window_bench --size-mib N      another size
//   drop_window_bench --dir D           where the file goes
//   drop_window_bench --smoke           8 MiB: checks that it runs
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "bench/support.hpp"
#include "bench/timing.hpp"
#include "common/json/writer.hpp"
#include "desktop/app/context/app_context.hpp"
#include "desktop/app/startup.hpp"
#include "desktop/framework/gtk/gtk_backend.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "drop_window_bench: %s\n", what.c_str());
  std::exit(1);
}

// A kernel figure of a process in bytes ("VmHWM", "VmRSS"); 0 when it cannot be read.
uint64_t status_bytes(pid_t pid, std::string_view field) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
  return 0;
}

// The processes this one started: the web engine's.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    auto close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == ::getpid())
      out.push_back(std::stoi(name));
  }
  return out;
}

// A compressed PDF's streams look random; its header does not matter.
std::vector<uint8_t> file_bytes(size_t size) {
  std::vector<uint8_t> out(size);
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (auto& b : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

uint32_t fnv(const std::vector<uint8_t>& bytes) {
  uint32_t h = 2166136261u;
  for (uint8_t b : bytes) h = (h ^ b) * 16777619u;
  return h;
}

constexpr const char* kPage = R"JS(
(function () {
  var api = window.__FW_INTERNALS__.api;
  api.event.listen('quillary-file-drop', function (e) {
    if (!e.payload || e.payload.eventType !== 'drop') return;
    api.invoke('read_dropped_files', { paths: e.payload.paths }).then(function (files) {
      var b = files[0].bytes, h = 2166136261;
      for (var i = 0; i < b.length; i++) h = Math.imul(h ^ b[i], 16777619) >>> 0;
      api.invoke('plugin:event|emit', { event: 'bench-read', payload: { length: b.length, fnv: h } });
    }, function (err) { api.invoke('plugin:event|emit', { event: 'bench-read', payload: String(err) }); });
  }).then(function () { api.invoke('plugin:event|emit', { event: 'bench-listening', payload: null }); });
})();
)JS";

// The child's part: the application, the drop of `file`, and its figures into `report`.
int run_window(const fs::path& root, const fs::path& file, const fs::path& report) {
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "HOME"})
    ::setenv(name, (root / name).c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);

  desktop::app::CommandLayer layer;
  auto builder = desktop::app::assemble({"quillary"}, layer);
  auto context = desktop::app::context::build_on_context_thread({});
  if (!context) die("context: " + context.error());
  auto built = builder.build(std::move(*context), std::make_unique<fw::gtk::GtkRuntime>());
  if (!built) die("build: " + built.error().message);
  fw::App& app = **built;
  int changes = 0;
  bool listening = false;
  std::optional<json> read;
  app.listen("tabs-changed", [&](const fw::Event&) { ++changes; });
  app.listen("bench-listening", [&](const fw::Event&) { listening = true; });
  app.listen("bench-read", [&](const fw::Event& e) { read = e.payload; });

  int stage = 0;
  uint64_t idle = 0, web_peak = 0;
  Clock::time_point dropped;
  double ms = 0;
  const auto give_up = Clock::now() + std::chrono::minutes(10);
  int code = app.run([&](fw::App& a, const fw::RunEvent& e) {
    desktop::app::handle_run_event(a, e);
    if (e.kind != fw::RunEventKind::Ready) return;
    auto* step = new std::function<bool()>([&]() -> bool {
      if (Clock::now() > give_up) {
        app.request_exit(1);
        return false;
      }
      for (pid_t p : children()) web_peak = std::max(web_peak, status_bytes(p, "VmHWM"));
      switch (stage) {
        case 0:
          if (changes < 2 || !app.get_webview("app")) return true;
          (void)app.get_webview("app")->eval(kPage);
          stage = 1;
          return true;
        case 1: {
          if (!listening) return true;
          GtkWidget* fixed = fw::gtk::GtkRuntime::native_content(*app.get_window("main"));
          GtkWidget* view = nullptr;
          // The workspace webview among the window's children.
          std::function<void(GtkWidget*)> find = [&](GtkWidget* w) {
            const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(w), "fw-label"));
            if (label && std::string_view(label) == "app") view = w;
            if (!view && GTK_IS_CONTAINER(w)) {
              GList* list = gtk_container_get_children(GTK_CONTAINER(w));
              for (GList* c = list; c && !view; c = c->next) find(GTK_WIDGET(c->data));
              g_list_free(list);
            }
          };
          find(fixed);
          if (!view) return true;
          idle = status_bytes(::getpid(), "VmRSS");
          dropped = Clock::now();
          fw::gtk::drop_file(view, file.string());
          stage = 2;
          return true;
        }
        case 2:
          if (!read) return true;
          ms = std::chrono::duration<double, std::milli>(Clock::now() - dropped).count();
          app.request_exit(0);
          return false;
      }
      return false;
    });
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 50,
        [](gpointer data) -> gboolean { return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
        step, [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
  });
  if (code != 0 || !read) die(fmt::format("the page read nothing (stage {})", stage));
  std::ofstream(report) << json{{"idle", idle},
                                {"peak", status_bytes(::getpid(), "VmHWM")},
                                {"web", web_peak},
                                {"ms", ms},
                                {"read", *read}}
                                   .dump();
  // The application's exit path may end the process itself; the report is written first.
  return 0;
}

struct Figures {
  uint64_t idle = 0, peak = 0, web = 0, answer = 0;
  double ms = 0, writer_ms = 0;
};

Figures measure(const char* self, const fs::path& dir, size_t size) {
  const fs::path file = dir / fmt::format("dropped-{}.pdf", size);
  Figures f;
  uint32_t want = 0;
  {
    const auto bytes = file_bytes(size);
    want = fnv(bytes);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) die("cannot write " + file.string());
    // The answer the JSON writer alone makes of the file, as the command writes it.
    std::string answer;
    f.writer_ms = bench::time_ms([&] {
      answer.reserve(4 * size + 128);
      common::json::Writer w(answer);
      w.begin_array(), w.begin_object();
      w.key("name"), w.string(file.filename().string());
      w.key("bytes"), w.begin_array();
      w.byte_values(bytes);
      w.end_array();
      w.end_object(), w.end_array();
    });
    f.answer = answer.size();
  }
  const fs::path root = dir / fmt::format("window-{}", size), report = dir / fmt::format("report-{}.json", size);
  std::vector<std::string> args = {self, "--window", root.string(), file.string(), report.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (::posix_spawn(&child, self, nullptr, nullptr, argv.data(), environ) != 0) die("cannot start the window");
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(report);
  json r = json::parse(in, nullptr, false);
  if (r.is_discarded()) die(fmt::format("the window reported nothing (wait status {})", status));
  if (r["read"] != json{{"length", size}, {"fnv", want}}) die("the page read other bytes: " + r["read"].dump());
  f.idle = r["idle"], f.peak = r["peak"], f.web = r["web"], f.ms = r["ms"];
  fs::remove(file);
  fs::remove_all(root);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--window") return run_window(argv[2], argv[3], argv[4]);
  bench::answer_help(argc, argv,
                     "usage: drop_window_bench [--smoke] [--size-mib N] [--dir D]\n"
                     "  A 200 MiB file (and a quarter of it) dropped on the real application window and read\n"
                     "  back by its page: the application's peak resident size against its size before the\n"
                     "  drop and the answer text the JSON writer alone makes. Run it under xvfb-run -a with\n"
                     "  the GUI test environment.\n"
                     "  --smoke         8 MiB (CI)\n"
                     "  --size-mib N    another size\n"
                     "  --dir D         where the file goes (default /dev/shm)");
  size_t mib = 200;
  fs::path base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--smoke") {
      mib = 8;
    } else if (a == "--size-mib" && i + 1 < argc) {
      mib = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else {
      die(fmt::format("unknown argument {}", a));
    }
  }
  if (mib < 4) die("--size-mib must be at least 4");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path dir = bench::scratch_dir("drop-window-bench", base);
  const size_t full = mib << 20, quarter = full / 4;
  const Figures big = measure(self.c_str(), dir, full);
  const Figures small = measure(self.c_str(), dir, quarter);

  auto in_mib = [](uint64_t b) { return static_cast<double>(b) / (1 << 20); };
  fmt::print("\nread_dropped_files in the application window\n");
  fmt::print("{:>8} {:>10} {:>10} {:>10} {:>10} {:>13} {:>12} {:>12} {:>10}\n", "file", "answer", "idle RSS",
             "peak RSS", "added", "added / file", "/ answer", "web peak", "time");
  for (const auto* f : {&big, &small}) {
    const size_t size = f == &big ? full : quarter;
    const double added = in_mib(f->peak - std::min(f->peak, f->idle));
    fmt::print("{:>5.0f}MiB {:>7.0f}MiB {:>7.0f}MiB {:>7.0f}MiB {:>7.0f}MiB {:>12.2f}x {:>11.2f}x {:>9.0f}MiB {:>8.0f}ms\n",
               in_mib(size), in_mib(f->answer), in_mib(f->idle), in_mib(f->peak), added, added / in_mib(size),
               added / in_mib(f->answer), in_mib(f->web), f->ms);
  }
  fmt::print("peak RSS / file at {} MiB: {:.2f}x; the writer alone took {:.0f} ms, the window {:.1f}x that\n", mib,
             in_mib(big.peak) / in_mib(full), big.writer_ms, big.ms / big.writer_ms);
  std::fflush(stdout);
  const double added = in_mib(big.peak - std::min(big.peak, big.idle));
  bench::Targets targets;
  targets.at_most("added peak RSS / file", added / in_mib(full), 4);
  targets.at_most("added peak RSS / answer text", added / in_mib(big.answer), 1.1);
  targets.print();
  return 0;
}
