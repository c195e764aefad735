// A library that loses memory of its own under one of our calls to it: GTK, for one, reads
// values it never frees while it makes a widget we asked for. Under AddressSanitizer the leak
// check would report that loss in every test that makes the widget, so it is told apart at that
// call alone: while a `LibraryLoses` lives, what the named function of the library allocates on
// this thread, before any frame of ours in the allocation's stack, is left out of the check
// (common/sanitizers/engine_memory.cpp). What our code allocates meanwhile, in a callback of the
// library too, and everything made after the call is checked as before. Each use says at its call
// what the library loses there and why it is not ours to free.
//
// Elsewhere (no AddressSanitizer, or a program without the decision) it does nothing.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QUILLARY_LIBRARY_LOSS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLARY_LIBRARY_LOSS 1
#endif
#endif

#if defined(QUILLARY_LIBRARY_LOSS)
extern "C" {
// Defined where the decision is built in (the programs that run the engine, and the web
// processes' companion); weak, so that a module without it links and runs.
__attribute__((weak)) void quillary_library_loses_begin(const char* function);
__attribute__((weak)) void quillary_library_loses_end();
}
#endif

namespace common::sanitizers {

class LibraryLoses {
 public:
  // `function`: the exported name of the library's function that allocates what is lost.
  explicit LibraryLoses([[maybe_unused]] const char* function) {
#if defined(QUILLARY_LIBRARY_LOSS)
    if (quillary_library_loses_begin) quillary_library_loses_begin(function);
#endif
  }
  ~LibraryLoses() {
#if defined(QUILLARY_LIBRARY_LOSS)
    if (quillary_library_loses_end) quillary_library_loses_end();
#endif
  }
  LibraryLoses(const LibraryLoses&) = delete;
  LibraryLoses& operator=(const LibraryLoses&) = delete;
};

}  // namespace common::sanitizers
