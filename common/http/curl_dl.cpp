// libcurl loaded on first use instead of at program start. A program links this in place of
// libcurl when only a rare path (a self-update) reaches the network, so every other run skips
// mapping libcurl and the thirty libraries it pulls in. Each entry point forwards to the real
// function; when libcurl cannot be loaded the calls fail the way libcurl reports failures.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

void* library() {
    static void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    return handle;
}

template <class F>
F resolve(const char* name) {
    void* h = library();
    return h ? reinterpret_cast<F>(::dlsym(h, name)) : nullptr;
}

#define QUILLARY_CURL_FN(type, name) static const auto fn = resolve<type>(#name)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
    QUILLARY_CURL_FN(CURLcode (*)(long), curl_global_init);
    return fn ? fn(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
    QUILLARY_CURL_FN(CURL* (*)(), curl_easy_init);
    return fn ? fn() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
    QUILLARY_CURL_FN(void (*)(CURL*), curl_easy_cleanup);
    if (fn) fn(curl);
}

void curl_easy_reset(CURL* curl) {
    QUILLARY_CURL_FN(void (*)(CURL*), curl_easy_reset);
    if (fn) fn(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
    QUILLARY_CURL_FN(CURLcode (*)(CURL*), curl_easy_perform);
    return fn ? fn(curl) : CURLE_FAILED_INIT;
}

// Every option value (long, curl_off_t, pointer, callback) travels in one integer register on
// the platforms this builds for, so one pointer-sized value forwards any of them unchanged.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    QUILLARY_CURL_FN(CURLcode (*)(CURL*, CURLoption, ...), curl_easy_setopt);
    va_list ap;
    va_start(ap, option);
    void* value = va_arg(ap, void*);
    va_end(ap);
    return fn ? fn(curl, option, value) : CURLE_FAILED_INIT;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
    QUILLARY_CURL_FN(CURLcode (*)(CURL*, CURLINFO, ...), curl_easy_getinfo);
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);
    va_end(ap);
    return fn ? fn(curl, info, out) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
    QUILLARY_CURL_FN(const char* (*)(CURLcode), curl_easy_strerror);
    return fn ? fn(code) : "libcurl.so.4 could not be loaded";
}

void curl_free(void* p) {
    QUILLARY_CURL_FN(void (*)(void*), curl_free);
    if (fn) fn(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    QUILLARY_CURL_FN(curl_slist* (*)(curl_slist*, const char*), curl_slist_append);
    return fn ? fn(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
    QUILLARY_CURL_FN(void (*)(curl_slist*), curl_slist_free_all);
    if (fn) fn(list);
}

CURLU* curl_url(void) {
    QUILLARY_CURL_FN(CURLU* (*)(), curl_url);
    return fn ? fn() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
    QUILLARY_CURL_FN(void (*)(CURLU*), curl_url_cleanup);
    if (fn) fn(u);
}

CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
    QUILLARY_CURL_FN(CURLUcode (*)(CURLU*, CURLUPart, char**, unsigned int), curl_url_get);
    return fn ? fn(u, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* text, unsigned int flags) {
    QUILLARY_CURL_FN(CURLUcode (*)(CURLU*, CURLUPart, const char*, unsigned int), curl_url_set);
    return fn ? fn(u, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
