#pragma once
// Stepping a GTK test from inside the main loop: a repeated check, and a deadline that ends
// the loop when the steps never finish.
#include <gtk/gtk.h>

#include <functional>

namespace quillary_gtk_test {

// Calls `fn` every `ms` milliseconds until it returns false.
inline void every(unsigned ms, std::function<bool()> fn) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean { return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
      new std::function<bool()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<bool()>*>(data); });
}

// Sets `*timed_out` and leaves the main loop after `seconds`.
inline void quit_after(unsigned seconds, bool* timed_out) {
  g_timeout_add_seconds(seconds, [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, timed_out);
}

}  // namespace quillary_gtk_test
