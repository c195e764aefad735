// Built into every program of a build that checks undefined behaviour beside AddressSanitizer
// (see the top CMakeLists.txt). GCC's two runtimes each keep a log of their own and export the
// same call to set its path; the undefined-behaviour runtime's own call lands in the first
// runtime's copy, so its reports went to standard error whatever UBSAN_OPTIONS said, lost
// wherever a program's standard error goes nowhere. The path is set again, as the program
// starts, in that runtime's own copy.
#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The runtime reads its settings left to right, separated by colons or white space, the last
// setting of a name holding.
std::string log_path_in(std::string_view options) {
    std::string path;
    while (!options.empty()) {
        auto end = options.find_first_of(": \t\n,");
        std::string_view setting = options.substr(0, end);
        if (setting.starts_with("log_path=")) path = std::string(setting.substr(9));
        if (end == std::string_view::npos) break;
        options.remove_prefix(end + 1);
    }
    return path;
}

__attribute__((constructor)) void set_undefined_behaviour_log_path() {
    const char* options = std::getenv("UBSAN_OPTIONS");
    if (!options) return;
    const std::string path = log_path_in(options);
    if (path.empty()) return;
    void* runtime = ::dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!runtime) return;
    using SetPath = void (*)(const char*);
    if (auto set = reinterpret_cast<SetPath>(::dlsym(runtime, "__sanitizer_set_report_path"))) set(path.c_str());
    ::dlclose(runtime);
}

}  // namespace
