// The companion a sanitizer build's web processes start with (see the GTK layer's process
// launcher, desktop/framework/gtk/gtk_environment.cpp), loaded right after the sanitizer's
// runtimes and before the application's web-process extension. Under AddressSanitizer it also
// holds the decision of which memory is the engine's own (engine_memory.cpp), which must see every
// allocation from the process's start.
//
// The launcher named what it put before the process's own preload list; it is taken off again as
// the process starts, so the processes a web process starts in turn (the media framework's plugin
// scanner) run as they would without the application, neither sanitized nor loading its extension.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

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

#if defined(__SANITIZE_ADDRESS__)
// The launcher leaves a file beside the run's reports for each web process it starts, which the
// process takes away once its leak check is made: a web process that ends before (killed, or ended
// by a library's `_exit` as its display goes) leaves it, and the run sees that the process was
// never checked.
char marker[4096];

void take_the_marker_away() {
    if (marker[0]) ::unlink(marker);
    marker[0] = 0;
}

// Before the sanitizer's own check at exit, registered before this: the check is made here, once,
// and the marker goes only once it is made. A check that finds leaks ends the process itself,
// after its report is written, through the death callback.
void check_at_exit() {
    __lsan_do_leak_check();
    take_the_marker_away();
}

__attribute__((constructor)) void keep_the_marker() {
    const char* path = std::getenv("QUILLARY_WEB_PROCESS_CHECK");
    if (!path) return;
    const std::string_view value = path;
    if (!value.empty() && value.size() < sizeof marker) {
        value.copy(marker, value.size());
        marker[value.size()] = 0;
        // Which process it stands for, for the run's message.
        if (std::FILE* file = std::fopen(marker, "a")) {
            std::fprintf(file, "web process %d\n", static_cast<int>(::getpid()));
            std::fclose(file);
        }
        __sanitizer_set_death_callback(take_the_marker_away);
        std::atexit(check_at_exit);
    }
    ::unsetenv("QUILLARY_WEB_PROCESS_CHECK");
}
#endif

}  // namespace
