// Built into the programs of an AddressSanitizer build that run the web engine, and into the
// companion its web processes start with (see web_process_preload.cpp). The engine and the
// libraries it loads keep memory for their own life and never free it, so the leak check at a
// process's end would report it. That memory cannot be told apart afterwards by a suppression:
// a suppression matches a leak when any frame of its stack names the library, and every
// allocation this project's code makes in the engine's processes runs under the engine's run loop
// or one of its callbacks, whose frames are below it.
//
// Each allocation is therefore told apart as it is made, from its stack read from the allocator
// outward: the first frame that is this project's code or one of the libraries below decides, and
// memory a library of that list allocates itself is left out of the check. So a leak of this
// project's code is reported wherever it is made, even under the engine's callbacks; only what a
// listed library asks for before any code of ours is in the stack goes unreported. Frames of every
// other library (the C and C++ libraries, GLib, whatever the engine calls) only pass the decision
// on, as do frames outside any library (the engine's compiled scripts).
//
// The stacks must be unwound from the debugging tables: the engine's libraries keep no frame
// pointers, and a quick unwinding of a stack through them reads stale words of the stack as
// frames, among them return addresses into the loader listed below.
#include <link.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

enum class Decides : std::uint8_t {
    no,          // passes the decision on
    ours,        // this project's code: the allocation is checked
    library,     // a listed library asked for it
    allocator,   // a listed library, but only as the allocator's direct caller
};

// The build tree: modules loaded from it (the web process's extension) are ours.
constexpr std::string_view kOwnTree = QUILLARY_OWN_TREE;

bool named(std::string_view path, std::string_view stem) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return name.starts_with(stem);
}

Decides decides(const link_map* module) {
    const std::string_view path = module->l_name ? module->l_name : "";
    // The program itself, in the programs it is built into; the web process's own program is the
    // engine's.
    if (path.empty()) return QUILLARY_PROGRAM_IS_OURS ? Decides::ours : Decides::no;
    if (path.starts_with(kOwnTree) && path.size() > kOwnTree.size() && path[kOwnTree.size()] == '/') {
        return Decides::ours;
    }
    // JavaScriptCore holds the engine's allocator (WTF's fastMalloc, which serves the web engine
    // too), which under the sanitizer hands each request to the C library's malloc: what the
    // engine keeps of its own (its heap's structures, its strings, the page's objects) comes from
    // there. Only as the allocator's direct caller: what its API hands to our code (a string of a
    // value) is our code's to free.
    if (named(path, "libjavascriptcoregtk-")) return Decides::allocator;
    // The loader: what a library's constructor allocates as the library is loaded (GLib's tables
    // as the program starts, among them the quark table's first block, left behind when the table
    // grows), and the blocks of the threads' local storage. A constructor of ours is in the stack
    // before the loader's frames.
    if (named(path, "ld-linux")) return Decides::library;
    // fontconfig's configuration, font sets and patterns, which the toolkit's and the engine's text
    // layout keep cached for the process's life.
    if (named(path, "libfontconfig.so")) return Decides::library;
    // The speech synthesiser's voices, loaded once into the web process and kept.
    if (named(path, "libflite")) return Decides::library;
    // The software renderer's driver, loaded by EGL: its one-time set-up, kept for the process's
    // life (the driver is unloaded before the process ends, after which no report could name it).
    if (path.find("/dri/") != std::string_view::npos && path.ends_with("_dri.so")) return Decides::library;
    return Decides::no;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void __sanitizer_malloc_hook(const volatile void* ptr, std::size_t) {
    void* trace[64];
    int thread = 0;
    const std::size_t frames = __asan_get_alloc_stack(const_cast<void*>(ptr), trace, 64, &thread);
    // The first frame is the allocator's own entry point.
    for (std::size_t i = 1; i < frames; ++i) {
        dl_find_object found{};
        // A return address: the call that made the frame lies just before it.
        if (_dl_find_object(static_cast<char*>(trace[i]) - 1, &found) != 0 || !found.dlfo_link_map) continue;
        switch (decides(found.dlfo_link_map)) {
            case Decides::no:
                continue;
            case Decides::ours:
                return;
            case Decides::allocator:
                if (i != 1) continue;
                [[fallthrough]];
            case Decides::library:
                __lsan_ignore_object(const_cast<void*>(ptr));
                return;
        }
    }
}

#if QUILLARY_PROGRAM_IS_OURS
// The stacks the decision reads, unwound from the debugging tables (see above); a setting of the
// environment still comes after this one.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
