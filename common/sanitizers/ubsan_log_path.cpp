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

#include "common/sanitizers/log_path.hpp"

namespace {

__attribute__((constructor)) void set_undefined_behaviour_log_path() {
    const char* options = std::getenv("UBSAN_OPTIONS");
    if (!options) return;
    const std::string path = common::sanitizers::log_path_in(options);
    if (path.empty()) return;
    void* runtime = ::dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!runtime) return;
    using SetPath = void (*)(const char*);
    if (auto set = reinterpret_cast<SetPath>(::dlsym(runtime, "__sanitizer_set_report_path"))) set(path.c_str());
    ::dlclose(runtime);
}

}  // namespace
