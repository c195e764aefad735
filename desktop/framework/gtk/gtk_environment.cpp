#include <X11/Xlib.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <dlfcn.h>
#include <gio/gio.h>

#include <string>
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#endif

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/sanitizers/log_path.hpp"
#include "desktop/framework/gtk/gtk_backend.hpp"

namespace fw::gtk {
namespace {

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD") && ::access(it->path().c_str(), R_OK | W_OK) == 0) {
      return true;
    }
  }
  return false;
}

// GTK takes Wayland when a compositor is there, unless GDK_BACKEND puts X11 first.
bool gtk_uses_x11() {
  const char* backend = std::getenv("GDK_BACKEND");
  if (backend && *backend) return std::string_view(backend).starts_with("x11");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return !(wayland && *wayland);
}

// Xvfb and other X servers without DRI3 cannot take the GPU buffers the renderer hands over.
bool x_server_without_dri3() {
  if (!gtk_uses_x11()) return false;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  int opcode = 0, event = 0, error = 0;
  const bool dri3 = XQueryExtension(display, "DRI3", &opcode, &event, &error);
  XCloseDisplay(display);
  return !dri3;
}

}  // namespace

void prepare_web_engine_environment() {
  // WebKit's DMA-BUF renderer draws through the GPU's buffers. Without a GPU, or on an X server
  // that cannot show them, it leaves areas unpainted (a closed menu's rectangle stays grey, a
  // view stays blank until something forces a redraw); its shared-memory path paints them.
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
  if (!has_render_node("/dev/dri") || x_server_without_dri3()) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace fw::gtk

#if defined(__SANITIZE_ADDRESS__)
namespace {

// This process's report path in a run that collects them; empty elsewhere.
std::string report_path() {
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string path = common::sanitizers::log_path_in(options ? options : "");
  return path == "stderr" || path == "stdout" ? std::string() : path;
}

// The marker of each web process started and not yet ended on purpose (see the launcher below).
std::mutex markers_mutex;
std::map<pid_t, std::string> markers;
std::atomic<int> killing_on_purpose{0};

}  // namespace

fw::gtk::WebProcessKilledOnPurpose::WebProcessKilledOnPurpose() { ++killing_on_purpose; }
fw::gtk::WebProcessKilledOnPurpose::~WebProcessKilledOnPurpose() { --killing_on_purpose; }

// The engine ends a web process with SIGKILL from this process; one ended so on purpose (see
// WebProcessKilledOnPurpose) makes no leak check, and its marker goes with it.
extern "C" int kill(pid_t pid, int signal) {
  using Kill = int (*)(pid_t, int);
  static const Kill real = reinterpret_cast<Kill>(::dlsym(RTLD_NEXT, "kill"));
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  const int result = real(pid, signal);
  if (result == 0 && signal == SIGKILL && killing_on_purpose.load() > 0) {
    std::lock_guard lock(markers_mutex);
    if (auto it = markers.find(pid); it != markers.end()) {
      ::unlink(it->second.c_str());
      markers.erase(it);
    }
  }
  return result;
}
#else
fw::gtk::WebProcessKilledOnPurpose::WebProcessKilledOnPurpose() = default;
fw::gtk::WebProcessKilledOnPurpose::~WebProcessKilledOnPurpose() = default;
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#if defined(__SANITIZE_ADDRESS__)
extern "C" void __asan_init();
// The asan preset checks undefined behaviour too, whose runtime comes beside AddressSanitizer's.
extern "C" void __ubsan_handle_builtin_unreachable(void*);
#else
extern "C" void __tsan_init();
#endif

namespace {

std::string library_of(void* symbol) {
  Dl_info info{};
  return ::dladdr(symbol, &info) && info.dli_fname ? std::string(info.dli_fname) : std::string();
}

// The sanitizer runtimes this process runs, the first one first, as a preload list.
std::string sanitizer_runtimes() {
#if defined(__SANITIZE_ADDRESS__)
  std::string list = library_of(reinterpret_cast<void*>(&__asan_init));
  std::string undefined = library_of(reinterpret_cast<void*>(&__ubsan_handle_builtin_unreachable));
  if (!list.empty() && !undefined.empty() && undefined != list) list += ":" + undefined;
  return list;
#else
  return library_of(reinterpret_cast<void*>(&__tsan_init));
#endif
}

}  // namespace

// In a sanitizer build the web-process extension is built with the sanitizer too, and its runtime
// must be the first library of any process that loads it: WebKit's web process is not built with
// it, so each web process starts with the runtimes this process runs preloaded (a runtime loaded
// later, with the extension, keeps what it allocates where the leak checker does not look). The
// engine starts its processes through this one call; only the web process, which alone loads the
// extension, is given the runtimes, and no other child of the application is.
//
// After the runtimes comes the build's web-process companion (common/sanitizers/
// web_process_preload.cpp; under AddressSanitizer it tells the engine's own memory apart from the
// extension's, for which it must see every allocation from the start), and under ThreadSanitizer
// the extension itself: that sanitizer names a frame from the modules loaded when it first read
// one, and it reads the stacks of the engine's own reports (which are left out) long before the
// engine loads its extension. Loaded with the process, the extension's frames are named in a
// report as the test program's are, and the engine's own loading of it finds it loaded. (The
// leak checker reads its stacks only at the end; there the extension is loaded as in a plain
// build, so that what its constructors leave behind is not hidden in the stack that the process's
// start leaves unused below main.) The companion takes what was added off the list again as the
// process starts, so that the processes the web process starts do not inherit it.
extern "C" GSubprocess* g_subprocess_launcher_spawnv(GSubprocessLauncher* launcher, const gchar* const* argv,
                                                     GError** error) {
  using Spawn = GSubprocess* (*)(GSubprocessLauncher*, const gchar* const*, GError**);
  static const Spawn real = reinterpret_cast<Spawn>(::dlsym(RTLD_NEXT, "g_subprocess_launcher_spawnv"));
  static const std::string runtimes = sanitizer_runtimes();
  if (!real) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the process launcher is missing");
    return nullptr;
  }
  if (argv && argv[0] && !runtimes.empty() && std::string_view(argv[0]).ends_with("/WebKitWebProcess")) {
    std::string ours = runtimes + ":" FW_WEB_PROCESS_PRELOAD;
#if defined(__SANITIZE_THREAD__)
    ours += ":" FW_WEBEXT_BUILD_DIR "/" FW_WEBEXT_FILE;
#endif
    const gchar* preload = g_subprocess_launcher_getenv(launcher, "LD_PRELOAD");
    std::string list = ours;
    if (preload && *preload) list += std::string(":") + preload;
    g_subprocess_launcher_setenv(launcher, "LD_PRELOAD", list.c_str(), TRUE);
    g_subprocess_launcher_setenv(launcher, "QUILLARY_WEB_PROCESS_PRELOAD", ours.c_str(), TRUE);
#if defined(__SANITIZE_ADDRESS__)
    // GLib's objects from the C library's allocator, where the leak check sees each one lost
    // (GLib reads it once, as the process starts).
    g_subprocess_launcher_setenv(launcher, "G_SLICE", "always-malloc", TRUE);
    // A marker beside the run's reports, which the process takes away once its leak check is made
    // (common/sanitizers/web_process_preload.cpp): one left shows the run a process that ended
    // unchecked.
    static std::atomic<unsigned> started{0};
    if (const std::string reports = report_path(); !reports.empty()) {
      const std::string marker =
          reports + ".web-process-" + std::to_string(::getpid()) + "-" + std::to_string(++started) + ".unchecked";
      const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        char exe[256] = {};
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        const std::string text = std::string("started by ") + (n > 0 ? exe : "?") + " (process " +
                                 std::to_string(::getpid()) + ")\n";
        [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
        ::close(fd);
        g_subprocess_launcher_setenv(launcher, "QUILLARY_WEB_PROCESS_CHECK", marker.c_str(), TRUE);
        GSubprocess* process = real(launcher, argv, error);
        g_subprocess_launcher_unsetenv(launcher, "QUILLARY_WEB_PROCESS_CHECK");
        const gchar* id = process ? g_subprocess_get_identifier(process) : nullptr;
        if (!id) {
          ::unlink(marker.c_str());
        } else {
          std::lock_guard lock(markers_mutex);
          markers[static_cast<pid_t>(std::atoi(id))] = marker;
        }
        return process;
      }
    }
#endif
  }
  return real(launcher, argv, error);
}
#endif
