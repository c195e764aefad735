// libarchive loaded on first use: only the self-update reads release archives, so the other
// commands do not map it and its compression libraries at start. Each entry point forwards to
// the real function; when the library cannot be loaded, reading fails as a fatal archive error.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>

namespace {

void* library() {
    static void* handle = ::dlopen("libarchive.so.13", RTLD_NOW | RTLD_LOCAL);
    return handle;
}

template <class F>
F resolve(const char* name) {
    void* h = library();
    return h ? reinterpret_cast<F>(::dlsym(h, name)) : nullptr;
}

#define TOLVA_ARCHIVE_FN(type, name) static const auto fn = resolve<type>(#name)

}  // namespace

extern "C" {

struct archive* archive_read_new(void) {
    TOLVA_ARCHIVE_FN(struct archive* (*)(), archive_read_new);
    return fn ? fn() : nullptr;
}

int archive_read_free(struct archive* a) {
    TOLVA_ARCHIVE_FN(int (*)(struct archive*), archive_read_free);
    return fn && a ? fn(a) : ARCHIVE_FATAL;
}

int archive_read_support_filter_gzip(struct archive* a) {
    TOLVA_ARCHIVE_FN(int (*)(struct archive*), archive_read_support_filter_gzip);
    return fn && a ? fn(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_tar(struct archive* a) {
    TOLVA_ARCHIVE_FN(int (*)(struct archive*), archive_read_support_format_tar);
    return fn && a ? fn(a) : ARCHIVE_FATAL;
}

int archive_read_support_format_zip(struct archive* a) {
    TOLVA_ARCHIVE_FN(int (*)(struct archive*), archive_read_support_format_zip);
    return fn && a ? fn(a) : ARCHIVE_FATAL;
}

int archive_read_open_memory(struct archive* a, const void* buf, size_t size) {
    TOLVA_ARCHIVE_FN(int (*)(struct archive*, const void*, size_t), archive_read_open_memory);
    return fn && a ? fn(a, buf, size) : ARCHIVE_FATAL;
}

int archive_read_open(struct archive* a, void* data, archive_open_callback* open, archive_read_callback* read,
                      archive_close_callback* close) {
    TOLVA_ARCHIVE_FN(int (*)(struct archive*, void*, archive_open_callback*, archive_read_callback*, archive_close_callback*),
                     archive_read_open);
    return fn && a ? fn(a, data, open, read, close) : ARCHIVE_FATAL;
}

la_int64_t archive_filter_bytes(struct archive* a, int n) {
    TOLVA_ARCHIVE_FN(la_int64_t (*)(struct archive*, int), archive_filter_bytes);
    return fn && a ? fn(a, n) : -1;
}

int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
    TOLVA_ARCHIVE_FN(int (*)(struct archive*, struct archive_entry**), archive_read_next_header);
    return fn && a ? fn(a, entry) : ARCHIVE_FATAL;
}

la_ssize_t archive_read_data(struct archive* a, void* buf, size_t size) {
    TOLVA_ARCHIVE_FN(la_ssize_t (*)(struct archive*, void*, size_t), archive_read_data);
    return fn && a ? fn(a, buf, size) : ARCHIVE_FATAL;
}

const char* archive_error_string(struct archive* a) {
    TOLVA_ARCHIVE_FN(const char* (*)(struct archive*), archive_error_string);
    return fn && a ? fn(a) : "libarchive.so.13 could not be loaded";
}

const char* archive_entry_pathname(struct archive_entry* e) {
    TOLVA_ARCHIVE_FN(const char* (*)(struct archive_entry*), archive_entry_pathname);
    return fn ? fn(e) : nullptr;
}

__LA_MODE_T archive_entry_filetype(struct archive_entry* e) {
    TOLVA_ARCHIVE_FN(__LA_MODE_T (*)(struct archive_entry*), archive_entry_filetype);
    return fn ? fn(e) : 0;
}

la_int64_t archive_entry_size(struct archive_entry* e) {
    TOLVA_ARCHIVE_FN(la_int64_t (*)(struct archive_entry*), archive_entry_size);
    return fn ? fn(e) : 0;
}

int archive_entry_size_is_set(struct archive_entry* e) {
    TOLVA_ARCHIVE_FN(int (*)(struct archive_entry*), archive_entry_size_is_set);
    return fn ? fn(e) : 0;
}

}  // extern "C"
