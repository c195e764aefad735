// The companion a sanitizer build's web processes start with (see the GTK layer's process
// launcher, desktop/framework/gtk/gtk_environment.cpp), loaded right after the sanitizer's
// runtimes and before the application's web-process extension. Under AddressSanitizer it also
// holds the decision of which memory is the engine's own (engine_memory.cpp), which must see every
// allocation from the process's start.
//
// The launcher named what it put before the process's own preload list; it is taken off again as
// the process starts, so the processes a web process starts in turn (the media framework's plugin
// scanner) run as they would without the application, neither sanitized nor loading its extension.
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

__attribute__((constructor)) void give_back_the_preload_list() {
    const char* added = std::getenv("QUILLARY_WEB_PROCESS_PRELOAD");
    if (!added) return;
    const std::string ours = added;
    ::unsetenv("QUILLARY_WEB_PROCESS_PRELOAD");
    const char* list = std::getenv("LD_PRELOAD");
    if (!list || !std::string_view(list).starts_with(ours)) return;
    std::string_view rest = std::string_view(list).substr(ours.size());
    if (!rest.empty() && rest.front() != ':') return;
    if (!rest.empty()) rest.remove_prefix(1);
    if (rest.empty()) ::unsetenv("LD_PRELOAD");
    else ::setenv("LD_PRELOAD", std::string(rest).c_str(), 1);
}

}  // namespace
