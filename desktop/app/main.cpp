// The desktop application's process entry.
#include <csignal>
#include <string>
#include <vector>

#include "desktop/app/startup.hpp"
#include "desktop/framework/gtk/gtk_backend.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return desktop::app::desktop_main(args, std::make_unique<fw::gtk::GtkRuntime>());
}
