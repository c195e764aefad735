#pragma once
// Stepping a GTK test from inside the main loop: a repeated check, a deadline that ends the
// loop when the steps never finish, and the engine's policy decisions as they are asked.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <fstream>
#include <sstream>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/app/context/app_context.hpp"
#include "desktop/app/startup.hpp"
#include "desktop/framework/gtk/gtk_backend.hpp"

namespace quillary_gtk_test {

// How many times as long the engine's work takes here in a sanitizer build of the programs and of
// the web-process extension; the tests' timeouts are scaled alike (quillary_gui_timeout).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerScale = 3;
#else
inline constexpr int kSanitizerScale = 1;
#endif

// The main-loop timers a scope starts, each removed when it goes. Declared after everything the
// timers' functions use, it goes first, and they never run once the scope is left: a test that
// returns at a failed assertion would otherwise leave them to run in a later test's main loop,
// on its own finished stack.
class Timers {
 public:
  Timers() = default;
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;
  ~Timers() {
    for (GSource* source : sources_) {
      g_source_destroy(source);
      g_source_unref(source);
    }
  }

  // Calls `fn` every `ms` milliseconds until it returns false.
  void every(unsigned ms, std::function<bool()> fn) {
    attach(
        g_timeout_source_new(ms),
        [](gpointer data) -> gboolean { return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
        new std::function<bool()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
  }

  // Sets `*timed_out` and leaves the main loop after `seconds`.
  void quit_after(unsigned seconds, bool* timed_out) {
    attach(
        g_timeout_source_new_seconds(seconds),
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        timed_out, nullptr);
  }

 private:
  void attach(GSource* source, GSourceFunc fn, gpointer data, GDestroyNotify destroy) {
    g_source_set_callback(source, fn, data, destroy);
    g_source_attach(source, nullptr);
    sources_.push_back(source);
  }
  std::vector<GSource*> sources_;
};

// The policy decisions the engine asks about a view (or about every view), each heard by `seen`
// as it is asked: an emission hook runs ahead of every handler, the application's too, which ends
// the signal once it has decided; by the next step of a test, the application has answered it.
// Declared before the application, it outlives its views.
class AskedDecisions {
 public:
  struct Asked {
    WebKitPolicyDecisionType type;
    std::string uri;
    bool page_response = false;  // the response that would become the view's page, not a frame's
    std::chrono::steady_clock::time_point at;
  };
  // The view class's signals exist once the class does, which may be before any view.
  explicit AskedDecisions(std::function<void(const Asked&)> seen = {})
      : class_(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW)),
        signal_(g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW)),
        seen_(std::move(seen)) {
    hook_ = g_signal_add_emission_hook(signal_, 0, &AskedDecisions::asked_of, this, nullptr);
  }
  AskedDecisions(const AskedDecisions&) = delete;
  AskedDecisions& operator=(const AskedDecisions&) = delete;
  ~AskedDecisions() {
    g_signal_remove_emission_hook(signal_, hook_);
    g_type_class_unref(class_);
  }
  void watch(GtkWidget* view) { view_ = view; }
  void watch_every_view() { every_view_ = true; }

 private:
  static gboolean asked_of(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
    auto* self = static_cast<AskedDecisions*>(data);
    const bool watched = self->every_view_ || (self->view_ && g_value_get_object(&values[0]) == self->view_);
    if (n < 3 || !watched) return TRUE;
    auto* decision = WEBKIT_POLICY_DECISION(g_value_get_object(&values[1]));
    Asked a{static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&values[2])), "", false,
            std::chrono::steady_clock::now()};
    const char* uri = nullptr;
    if (a.type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      a.page_response = webkit_response_policy_decision_is_main_frame_main_resource(response);
    } else {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    }
    a.uri = uri ? uri : "";
    if (self->seen_) self->seen_(a);
    return TRUE;
  }
  gpointer class_;
  guint signal_;
  gulong hook_ = 0;
  GtkWidget* view_ = nullptr;
  bool every_view_ = false;
  std::function<void(const Asked&)> seen_;
};

// Runs the application as the program does (its run-event handler) and, once it is ready,
// calls `step` every 50 ms until it returns false; the loop ends after `seconds` at the latest,
// with `*timed_out` set. Answers the exit code.
inline int run_steps(fw::App& app, unsigned seconds, bool* timed_out, std::function<bool()> step) {
  Timers timers;
  return app.run([&timers, seconds, timed_out, step = std::move(step)](fw::App& a, const fw::RunEvent& e) {
    desktop::app::handle_run_event(a, e);
    if (e.kind != fw::RunEventKind::Ready) return;
    timers.quit_after(seconds, timed_out);
    timers.every(50, step);
  });
}

// Removes the folders `<name>-<pid>` under the temporary folder that `keep(pid)` does not keep.
inline void remove_roots(const std::string& name, const std::function<bool(const std::string&)>& keep) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(std::filesystem::temp_directory_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    auto other = it->path().filename().string();
    if (!other.starts_with(name + "-")) continue;
    auto pid = other.substr(name.size() + 1);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    if (!keep(pid)) std::filesystem::remove_all(it->path(), ignored);
  }
}

// Runs `work` (the test program) in a child process and ends with its status once it and every
// process it left behind have ended, then removes the private roots it made. The web engine's
// processes outlive the program for a moment and write into the data folder the engine took at
// its first start (the runtime log likewise keeps the folder of the first application); a root
// removed by the program itself comes back. This process is their subreaper, so it sees them
// end; those still there 30 s after the program are killed. Call it first thing in main.
inline int run_then_remove_roots(int (*work)(int, char**), int argc, char** argv) {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return work(argc, argv);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return work(argc, argv);
  if (child == 0) std::exit(work(argc, argv));
  static pid_t program = child;
  struct sigaction pass {};
  pass.sa_handler = [](int sig) { ::kill(program, sig); };
  sigemptyset(&pass.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(sig, &pass, nullptr);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (bool killed = false;;) {
    const pid_t ended = ::waitpid(-1, nullptr, WNOHANG);
    if (ended < 0 && errno == ECHILD) break;
    if (ended > 0) continue;
    if (!killed && std::chrono::steady_clock::now() >= give_up) {
      // Only this process's children are left to it: kill(-1) would reach every process.
      std::error_code ec;
      for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream stat(it->path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) ::kill(std::stoi(it->path().filename().string()), SIGKILL);
      }
      killed = true;
    }
    ::usleep(10'000);
  }
  const std::string pid = std::to_string(child);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(std::filesystem::temp_directory_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.starts_with("quillary-gtk") && name.ends_with("-" + pid)) {
      std::error_code ignored;
      std::filesystem::remove_all(it->path(), ignored);
    }
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// A fresh private data, runtime and home folder under the temporary folder, set in the
// environment the application reads. Removed when it goes: declared before the application, it
// goes after it, and after whatever the application writes as it shuts down. What comes back
// later goes with run_then_remove_roots.
class PrivateRoot : public std::filesystem::path {
 public:
  explicit PrivateRoot(const std::string& name)
      : std::filesystem::path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    // Left by runs killed before they could remove their own.
    remove_roots(name, [](const std::string& pid) { return std::filesystem::exists("/proc/" + pid); });
    std::filesystem::remove_all(*this);
    std::filesystem::create_directories(*this / "run");
    std::filesystem::permissions(*this / "run", std::filesystem::perms::owner_all);
    ::setenv("XDG_DATA_HOME", (*this / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (*this / "run").c_str(), 1);
    ::setenv("HOME", (*this / "home").c_str(), 1);
  }
  PrivateRoot(const PrivateRoot&) = delete;
  PrivateRoot& operator=(const PrivateRoot&) = delete;
  ~PrivateRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(*this, ignored);
  }
};

inline PrivateRoot private_root(const std::string& name) { return PrivateRoot(name); }

// The application as the program assembles it, on the GTK backend; null after a reported failure.
inline std::unique_ptr<fw::App> build_app(desktop::app::CommandLayer& layer) {
  auto builder = desktop::app::assemble({"quillary"}, layer);
  auto context = desktop::app::context::build_on_context_thread({});
  if (!context) {
    ADD_FAILURE() << context.error();
    return nullptr;
  }
  auto built = builder.build(std::move(*context), std::make_unique<fw::gtk::GtkRuntime>());
  if (!built) {
    ADD_FAILURE() << built.error().message;
    return nullptr;
  }
  return std::move(*built);
}

}  // namespace quillary_gtk_test
