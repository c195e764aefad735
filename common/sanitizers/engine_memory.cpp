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
// The stack is unwound here, from the debugging tables: the engine's libraries keep no frame
// pointers, and a quick unwinding of a stack through them reads stale words of the stack as
// frames, among them return addresses into the loader listed below. The decision runs on every
// allocation of these processes and the unwinding is most of its cost, so it is done once, by an
// unwinder that keeps what it learns of each return address (libunwind), and the sanitizer keeps
// its own quick stacks, read from the frame pointers, for its reports. The decision is compiled
// optimised and without the sanitizers' instrumentation (see the top CMakeLists.txt), and a
// module's answer is kept once found rather than read again from its name on each frame.
//
// A library that loses memory of its own under one of our calls to it is told apart at that call
// (common/sanitizers/library_loss.hpp): a frame in the function that call names decides too.
//
// GLib hands out its objects (GObject instances, GVariants, lists, errors) from pages of its own
// unless G_SLICE=always-malloc; the leak check cannot see a block lost inside such a page. A
// program of ours that finds GLib doing so in a run that collects the reports writes one saying
// so, which fails the run.
#include <dlfcn.h>
#include <link.h>
#include <sanitizer/lsan_interface.h>
#include <unwind.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

// The allocator's own answers about a block, which GCC's sanitizer headers do not declare.
extern "C" int __sanitizer_get_ownership(const volatile void* p);
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);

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

// Each module's answer, found once. A slot holds the module's start address with its answer in
// the low bits (a module starts on a page) and its loader record beside: a module unloaded and
// another loaded at the same address has another record, and is decided again.
struct Slot {
    std::atomic<std::uintptr_t> key{0};
    std::atomic<const link_map*> module{nullptr};
};
constexpr std::size_t kSlots = 256;
Slot slots[kSlots];
constexpr std::uintptr_t kKnown = 0x8;
constexpr std::uintptr_t kAnswer = 0x7;

Decides decides_cached(const dl_find_object& found) {
    const auto start = reinterpret_cast<std::uintptr_t>(found.dlfo_map_start);
    Slot& slot = slots[(start >> 12) % kSlots];
    const std::uintptr_t key = slot.key.load(std::memory_order_acquire);
    if ((key & ~(kKnown | kAnswer)) == start && (key & kKnown) &&
        slot.module.load(std::memory_order_acquire) == found.dlfo_link_map &&
        slot.key.load(std::memory_order_acquire) == key) {
        return static_cast<Decides>(key & kAnswer);
    }
    const Decides answer = decides(found.dlfo_link_map);
    if ((start & (kKnown | kAnswer)) == 0) {
        slot.key.store(0, std::memory_order_release);
        slot.module.store(found.dlfo_link_map, std::memory_order_release);
        slot.key.store(start | kKnown | static_cast<std::uintptr_t>(answer), std::memory_order_release);
    }
    return answer;
}

// The functions named by the library losses in force on each thread, as address ranges.
struct Range {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
};
constexpr int kDepth = 8;
thread_local __attribute__((tls_model("initial-exec"))) Range losses[kDepth];
thread_local __attribute__((tls_model("initial-exec"))) int loss_depth = 0;

// A function's extent, from its entry in the dynamic symbol table; empty for a name no loaded
// library exports.
Range extent_of(const char* function) {
    void* address = ::dlsym(RTLD_DEFAULT, function);
    Dl_info info{};
    void* entry = nullptr;
    if (!address || !::dladdr1(address, &info, &entry, RTLD_DL_SYMENT) || !entry) return {};
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    if (symbol->st_size == 0) {
        return {};
    }
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    return {start, start + symbol->st_size};
}

bool in_a_loss(std::uintptr_t pc) {
    for (int i = 0; i < loss_depth && i < kDepth; ++i) {
        if (pc >= losses[i].start && pc < losses[i].end) return true;
    }
    return false;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void quillary_library_loses_begin(const char* function) {
    // Found once per name: a call site passes a literal, and the libraries stay loaded.
    struct Known {
        const char* name;
        Range range;
    };
    static std::mutex mutex;
    static Known known[32];
    static int count = 0;
    Range range;
    {
        std::lock_guard lock(mutex);
        int i = 0;
        while (i < count && std::strcmp(known[i].name, function) != 0) ++i;
        if (i < count) {
            range = known[i].range;
        } else {
            range = extent_of(function);
            if (count < 32) known[count++] = {function, range};
        }
    }
    if (loss_depth < kDepth) losses[loss_depth] = range;
    ++loss_depth;
}

extern "C" __attribute__((visibility("default"))) void quillary_library_loses_end() {
    if (loss_depth > 0) --loss_depth;
}

namespace {

// The allocator's own code (the sanitizer's runtime), whose frames lie between the decision and
// the code that asked for the memory.
std::atomic<std::uintptr_t> runtime_start{0};
std::atomic<std::uintptr_t> runtime_end{0};

Range runtime() {
    Range e{runtime_start.load(std::memory_order_relaxed), runtime_end.load(std::memory_order_relaxed)};
    if (e.end) return e;
    dl_find_object found{};
    if (_dl_find_object(reinterpret_cast<void*>(&__lsan_ignore_object), &found) != 0) return {};
    e = {reinterpret_cast<std::uintptr_t>(found.dlfo_map_start), reinterpret_cast<std::uintptr_t>(found.dlfo_map_end)};
    runtime_start.store(e.start, std::memory_order_relaxed);
    runtime_end.store(e.end, std::memory_order_relaxed);
    return e;
}

// The unwinders. libunwind keeps what it has learnt of each return address, and walks a stack
// like one it has walked before in a fraction of the C++ runtime's time; it is loaded on its own,
// so that its copies of the runtime's unwinding functions are not the program's (the exceptions
// of the program keep their runtime). Until it is loaded, as the libraries start, and where it
// is missing, the C++ runtime's unwinder walks.
using Backtrace = int (*)(void**, int);
std::atomic<Backtrace> quick_backtrace{nullptr};

int runtime_backtrace(void** pcs, int most) {
    struct Fill {
        void** pcs;
        int most;
        int count;
    } fill{pcs, most, 0};
    _Unwind_Backtrace(
        [](_Unwind_Context* context, void* data) -> _Unwind_Reason_Code {
            auto& f = *static_cast<Fill*>(data);
            if (f.count >= f.most) return _URC_END_OF_STACK;
            f.pcs[f.count++] = reinterpret_cast<void*>(_Unwind_GetIP(context));
            return _URC_NO_REASON;
        },
        &fill);
    return fill.count;
}

__attribute__((constructor)) void load_the_quick_unwinder() {
    if (void* library = ::dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL)) {
        quick_backtrace.store(reinterpret_cast<Backtrace>(::dlsym(library, "unw_backtrace")), std::memory_order_release);
    }
}

// The frames the stack holds past the decision's own and the allocator's, the allocator's direct
// caller first.
constexpr int kMostFrames = 64;

// An unwinder could allocate as it first meets a module; what it asks for then is not decided.
thread_local __attribute__((tls_model("initial-exec"))) bool deciding = false;

bool leave_out(const Range& allocator, void* const* pcs, int count) {
    auto in_allocator = [&](int i) {
        // A return address: the call that made the frame lies just before it.
        const auto pc = reinterpret_cast<std::uintptr_t>(pcs[i]) - 1;
        return pc >= allocator.start && pc < allocator.end;
    };
    int i = 0;
    while (i < count && !in_allocator(i)) ++i;
    while (i < count && in_allocator(i)) ++i;
    for (int frame = 1; i < count && frame <= kMostFrames; ++i, ++frame) {
        const auto pc = reinterpret_cast<std::uintptr_t>(pcs[i]) - 1;
        if (loss_depth > 0 && in_a_loss(pc)) return true;
        dl_find_object found{};
        if (_dl_find_object(reinterpret_cast<void*>(pc), &found) != 0 || !found.dlfo_link_map) continue;
        switch (decides_cached(found)) {
            case Decides::no:
                continue;
            case Decides::ours:
                return false;
            case Decides::allocator:
                if (frame != 1) continue;
                [[fallthrough]];
            case Decides::library:
                return true;
        }
    }
    return false;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void __sanitizer_malloc_hook(const volatile void* ptr, std::size_t) {
    if (deciding) return;
    const Range allocator = runtime();
    if (!allocator.end) return;
    deciding = true;
    void* pcs[kMostFrames + 16];
    const Backtrace quick = quick_backtrace.load(std::memory_order_acquire);
    const int count = quick ? quick(pcs, kMostFrames + 16) : runtime_backtrace(pcs, kMostFrames + 16);
    if (leave_out(allocator, pcs, count)) __lsan_ignore_object(const_cast<void*>(ptr));
    deciding = false;
}

#if QUILLARY_PROGRAM_IS_OURS
namespace {

// Run after the libraries' own constructors, GLib's among them, which have set its allocator up
// by then (G_SLICE is read once, as GLib starts). Only in a run that collects the reports (its
// settings name a log path): a test program listed as it is built is no run.
__attribute__((constructor)) void check_glib_hands_out_malloc_blocks() {
    const char* options = std::getenv("ASAN_OPTIONS");
    if (!options || !std::strstr(options, "log_path=")) return;
    using Alloc = void* (*)(std::size_t);
    using Free = void (*)(std::size_t, void*);
    const auto alloc = reinterpret_cast<Alloc>(::dlsym(RTLD_DEFAULT, "g_slice_alloc"));
    const auto free = reinterpret_cast<Free>(::dlsym(RTLD_DEFAULT, "g_slice_free1"));
    if (!alloc || !free) return;
    constexpr std::size_t size = 24;
    void* block = alloc(size);
    const bool own = block && __sanitizer_get_ownership(block) && __sanitizer_get_allocated_size(block) == size;
    free(size, block);
    if (!own) {
        __sanitizer_report_error_summary(
            "GLib hands out its objects from pages of its own, where the leak check cannot see one lost: "
            "run the program with G_SLICE=always-malloc");
    }
}

}  // namespace
#endif
