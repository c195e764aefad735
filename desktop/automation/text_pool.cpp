#include "desktop/automation/text_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/heap/heap.hpp"

namespace desktop::automation {

struct TextPool::State {
    std::mutex mutex;
    std::vector<std::string> spares;
};

TextPool::State& TextPool::state() {
    static State s;
    return s;
}

namespace {

// Asks for huge pages on the buffer's room: 2 MiB blocks take one fault each where 4 KiB pages
// take five hundred. Untouched room stays unbacked either way.
void advise_huge(char* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
    common::heap::advise_whole_pages(p, n, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace

std::string TextPool::take(std::size_t bytes) {
    std::string out;
    if (bytes < kLarge) {
        out.reserve(bytes);
        return out;
    }
    if (bytes <= kRoom) {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (!s.spares.empty()) {
            out = std::move(s.spares.back());
            s.spares.pop_back();
            out.clear();
            return out;
        }
    }
    out.reserve(std::max(bytes, kRoom));
    advise_huge(out.data(), out.capacity());
    return out;
}

void TextPool::give(std::string&& text) {
    if (text.capacity() < kRoom || text.capacity() > 2 * kRoom) return;
    std::string kept = std::move(text);
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.spares.size() < kSpares) s.spares.push_back(std::move(kept));
}

void TextPool::clear() {
    std::vector<std::string> gone;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    gone.swap(s.spares);
}

std::size_t TextPool::spares() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.spares.size();
}

TextPool& text_pool() {
    static TextPool pool;
    return pool;
}

void trim_room(std::string& text) {
    if (text.capacity() < TextPool::kRoom) return;
    // The terminator sits at size(): its page stays.
    char* after = text.data() + text.size() + 1;
    common::heap::advise_whole_pages(after, text.capacity() - text.size() - 1, MADV_DONTNEED);
}

std::shared_ptr<const std::string> share_pooled(std::string text) {
    trim_room(text);
    return std::shared_ptr<const std::string>(new std::string(std::move(text)), [](const std::string* t) {
        auto* owned = const_cast<std::string*>(t);
        text_pool().give(std::move(*owned));
        delete owned;
    });
}

namespace {

std::string* output_of(nlohmann::json& message) {
    if (!message.is_object()) return nullptr;
    auto result = message.find("result");
    if (result == message.end() || !result->is_object()) return nullptr;
    auto out = result->find("stdout");
    if (out == result->end() || !out->is_string()) return nullptr;
    return &out->get_ref<std::string&>();
}

}  // namespace

void trim_result(nlohmann::json& message) {
    if (auto* out = output_of(message)) trim_room(*out);
}

void recycle_result(nlohmann::json& message) {
    if (auto* out = output_of(message)) text_pool().give(std::move(*out));
}

}  // namespace desktop::automation
