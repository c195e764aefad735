/*
 * Maintains a small JPEG preview of the page an agent task is working on. After a page command,
 * remember_page notes the target page and raises the page revision. A capture request names a
 * revision: plan picks the cached frame or a target under the runtime lock, the screenshot and its
 * conversion run without that lock, and store checks everything again before caching the result.
 * Frame bytes live in a file that is deleted with its handle, and prune_cache clears files left
 * for a day. The plan and store steps share the preview state under the runner's preview_mutex,
 * and a changed call_generation makes a shot stale.
 */
#include "desktop/automation/preview.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#include "common/base64/base64.hpp"
#include "common/json/bounded.hpp"
#include "common/random/random.hpp"
#include "common/url/url.hpp"
#include "desktop/automation/agent.hpp"
#include "desktop/automation/on_strand.hpp"
#include "desktop/automation/outputs.hpp"
#include "desktop/automation/state.hpp"
#include "desktop/automation/tools.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace desktop::automation::preview {

namespace fs = std::filesystem;
using nlohmann::json;

// Owns both the descriptor and the file on disk, so dropping the last reference to a frame deletes
// its picture. The error_code form keeps a failed removal from throwing out of a destructor.
FrameFile::~FrameFile() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    fs::remove(path_, ec);
}

json Frame::response(std::string_view jpeg) const {
    return json{{"revision", revision},
                {"image_base64", common::base64::encode(jpeg)},
                {"title", title ? json(*title) : json()},
                {"url", url ? json(*url) : json()}};
}

// While a target is set a new capture is wanted, so the cached frame is served only once
// release_session has cleared the target. The revision must match exactly.
std::optional<json> State::cached_frame(std::uint64_t wanted) const {
    if (!frame || target || frame->revision != wanted || !frame->file) return std::nullopt;
    int fd = frame->file->fd();
    // Writing left the offset at the end of the file, and an earlier read may have moved it as
    // well, so each read starts by rewinding.
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    std::string bytes;
    char buf[8192];
    // Stops as soon as the limit is passed, so memory use stays within the limit plus one buffer
    // whatever the file's size. The test below then refuses the oversized result.
    while (bytes.size() <= kMaxJpegBytes) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    if (bytes.empty() || bytes.size() > kMaxJpegBytes) return std::nullopt;
    return frame->response(bytes);
}

// Forgets the target when its session ends but keeps a frame that shows the latest page, so it can
// still be served. If the frame is at revision 7 and the page at 8, the frame goes, and the
// capture time with it, so that it does not delay the next capture.
void State::release_session(std::string_view session_id) {
    if (!target || target->session_id != session_id) return;
    target.reset();
    if (frame && frame->revision != page_revision) {
        frame.reset();
        last_capture.reset();
    }
}

namespace {

// Reads a tab id as a decimal number above zero; "+5" gives 5, while "0", "-3" and an empty text
// give nothing. Twenty digits is the length of the largest 64-bit value.
std::optional<std::uint64_t> positive(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so v never wraps. With v at 1844674407370955161 a digit of 5
        // still fits and a digit of 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (v == 0) return std::nullopt;
    return v;
}

// Cuts by code point so that no UTF-8 sequence is split: the lead byte gives the length, and a
// two-byte letter counts once. The final min covers a last sequence that claims more bytes than
// the text has.
std::string first_chars(const std::string& text, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        ++count;
    }
    return text.substr(0, std::min(i, text.size()));
}

// Keeps only the origin of an http or https address, so paths and query strings do not reach the
// preview. Other schemes give nothing.
std::optional<std::string> web_origin(const std::string& text) {
    auto url = common::url::parse(text);
    if (!url || (url->scheme != "http" && url->scheme != "https")) return std::nullopt;
    return url->origin();
}

}  // namespace

// Compares exact canonical command words, with dots and hyphens rather than the underscores of
// tool names. A word absent from this list neither raises the page revision nor counts as
// activity.
bool page_operation(std::string_view word) {
    static constexpr std::string_view kWords[] = {
        "drag",         "step",           "blur",           "fill",           "click",         "hover",
        "wheel",        "focus",          "press",          "reload",         "select",        "observe",
        "emulate",      "extract",        "navigate",       "snapshot",       "download",      "get-html",
        "evaluate",     "scroll-to",      "tab.close",      "screenshot",     "tab.create",    "tab.select",
        "tab.borrow",   "tab.return",     "navigate-back",  "dialog.accept",  "window.resize", "dialog.dismiss",
        "operation.await", "navigate-forward", "wait-for-element", "wait-for-navigation"};
    return std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
}

std::optional<std::uint64_t> requested_tab(std::string_view command, const std::vector<std::string>& argv) {
    auto map = agent::options(argv, 0);
    if (!map) return std::nullopt;
    // An explicit option decides the matter: if its value is not a valid id the result is empty,
    // and the positional arguments are not tried.
    if (auto it = map->find("--tab-id"); it != map->end()) return positive(it->second.value);
    // Only these four commands take the tab as a positional argument. For other commands a bare
    // number could mean something else.
    if (command != "tab.close" && command != "tab.select" && command != "tab.borrow" && command != "tab.return") return std::nullopt;
    auto canon = agent::canonical_command(argv);
    if (!canon) return std::nullopt;
    auto positional = agent::positional_indices(argv, canon->second, *map);
    for (auto i : positional)
        if (!argv[i].starts_with("-")) return positive(argv[i]);
    return std::nullopt;
}

// Arguments that cannot be parsed and calls that merely ask for help do not count.
bool counts_as_activity(const std::vector<std::string>& argv) {
    auto canon = agent::canonical_command(argv);
    if (!canon || !page_operation(canon->first)) return false;
    auto map = agent::options(argv, 0);
    if (!map) return false;
    return !agent::asks_help(argv, *map);
}

// Updates the preview from a call and its output. It takes no lock itself, and since plan and
// store touch the same state under preview_mutex, the caller has to hold that.
void State::remember_page(const agent::Checked& call, std::string_view output) {
    if (!call.session || call.help) return;
    if (call.command == "tab.close" || call.command == "tab.return") {
        auto tab = requested_tab(call.command, call.argv);
        // An unknown tab on either side counts as a match. With a target on tab 5, closing tab 6
        // changes nothing, while closing tab 5 or an unnamed tab clears the target and the frame.
        if (!target || target->session_id != *call.session || (tab && target->tab_id && *tab != *target->tab_id)) return;
        target.reset();
        frame.reset();
        last_capture.reset();
        return;
    }
    if (!page_operation(call.command)) return;
    json doc;
    if (output.size() <= kMaxJpegBytes) doc = common::json::parse_bounded(output);
    // Output that is too large, malformed or not an object is treated as an empty object, so the
    // call still counts as a page change and the tab can still come from the arguments.
    if (doc.is_discarded() || !doc.is_object()) doc = json::object();
    std::optional<std::uint64_t> tab;
    if (auto t = doc.find("tab_id"); t != doc.end() && t->is_number_integer()) {
        // Signed and unsigned storage are tested separately, because reading a negative number as
        // unsigned would turn it into a huge positive id.
        if (t->is_number_unsigned() ? t->get<std::uint64_t>() > 0 : t->get<std::int64_t>() > 0) tab = t->get<std::uint64_t>();
    }
    if (!tab) tab = requested_tab(call.command, call.argv);
    Target next{.tab_id = tab, .session_id = *call.session};
    // Title and address are kept only when the tab is known, as otherwise nothing ties them to a
    // page. The address after redirects, final_url, wins over url.
    if (tab) {
        if (auto t = doc.find("title"); t != doc.end() && t->is_string()) next.title = first_chars(t->get<std::string>(), kMaxTitleChars);
        const json* u = nullptr;
        if (auto f = doc.find("final_url"); f != doc.end() && f->is_string()) u = &*f;
        else if (auto g = doc.find("url"); g != doc.end() && g->is_string()) u = &*g;
        if (u) next.url = web_origin(u->get<std::string>());
    }
    // Raised even when the same tab is reported, because its content may have changed. Requests
    // and captures for the older revision then stop matching in plan and store.
    ++page_revision;
    target = std::move(next);
}

// ---- JPEG conversion ----

namespace {

struct PngReader {
    std::string_view data;
    std::size_t offset = 0;
};

// Must deliver exactly n bytes or not return: png_error jumps back to the setjmp in read_png.
// Since the offset advances only after a successful copy, it stays within the data.
void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
    if (r->offset + n > r->data.size()) png_error(png, "truncated");
    std::memcpy(out, r->data.data() + r->offset, n);
    r->offset += n;
}

// Serves as both error and warning handler. Returning is allowed for an error, because libpng then
// goes on to its default handler, which performs the jump.
void png_quiet(png_structp, png_const_charp) {}

struct Rgb {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // RGB
};

// libpng reports a refused image by longjmp back into this frame, so nothing here may need a
// destructor: what it fills lives in the caller's frame, which the jump never leaves.
bool read_png(png_structp png, png_infop info, PngReader* reader, std::uint32_t w, std::uint32_t h, Rgb* out,
              std::vector<png_bytep>* rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    // The limits go in before any chunk is read, so that the decoder itself refuses a side or a
    // chunk beyond them.
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_set_chunk_malloc_max(png, kDecoderBudget);
    png_set_read_fn(png, reader, png_read_bytes);
    png_read_info(png, info);
    // Together these conversions turn palette, grey, 16-bit and transparent images into plain
    // 8-bit RGB. They have to be set before png_read_update_info, which fixes the output layout.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_strip_alpha(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    // Confirms that the conversions gave three bytes per pixel, for instance 300 bytes for a row
    // 100 pixels wide. The row pointers below are computed from that, so a wider row would write
    // past its place.
    if (out->width != w || out->height != h || png_get_rowbytes(png, info) != std::size_t(w) * 3) png_error(png, "layout");
    // Sized before the row pointers are taken, since a later resize could move the buffer and
    // leave them dangling.
    out->pixels.resize(std::size_t(w) * h * 3);
    rows->resize(h);
    for (std::uint32_t y = 0; y < h; ++y) (*rows)[y] = out->pixels.data() + std::size_t(y) * w * 3;
    png_read_image(png, rows->data());
    return true;
}

std::optional<Rgb> decode_png(std::string_view bytes) {
    static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // The signature and the IHDR chunk give the size before the decoder allocates anything.
    if (bytes.size() < 33 || std::memcmp(bytes.data(), kSignature, 8) != 0 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
    // PNG stores numbers with the high byte first, so 00 00 02 80 gives 640. Widening before the
    // shift keeps a high top byte out of the sign bit.
    auto be32 = [&](std::size_t at) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    };
    // Eight signature bytes, a four-byte length and the four-byte chunk type put the width at 16
    // and the height at 20. The minimum of 33 also covers the rest of IHDR's 13 data bytes and its
    // checksum.
    const std::uint32_t w = be32(16), h = be32(20);
    // A zero side is refused here because fit divides by both sides.
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return std::nullopt;
    // RGBA rows at 8 bits, what the decoder is asked to produce.
    if (std::uint64_t(w) * h * 4 > kDecoderBudget) return std::nullopt;

    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet, png_quiet);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return std::nullopt;
    }
    PngReader reader{bytes};
    Rgb out;
    std::vector<png_bytep> rows;
    bool read = read_png(png, info, &reader, w, h, &out, &rows);
    // Runs after success and failure alike, as read_png returns normally in both cases, even after
    // a jump.
    png_destroy_read_struct(&png, &info, nullptr);
    if (!read) return std::nullopt;
    return out;
}

// A very long, thin image can scale one side to 0.3, which rounds to 0; the floor of 1 keeps the
// result from being empty.
std::uint32_t rounded_side(double v) { return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::llround(v))); }

// Box filter when shrinking, nearest sample when growing: fast and good enough for a thumbnail.
Rgb fit(const Rgb& in) {
    // Taking the smaller ratio keeps the proportions and fits both limits. It can exceed 1, so
    // small images are enlarged.
    double scale = std::min(double(kFitWidth) / in.width, double(kFitHeight) / in.height);
    Rgb out;
    out.width = rounded_side(in.width * scale);
    out.height = rounded_side(in.height * scale);
    out.pixels.resize(std::size_t(out.width) * out.height * 3);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        // Finds the source rows behind one output row, always at least one. Shrinking 10 rows to
        // 4, output row 1 averages rows 2 to 4; growing 2 rows to 4, it copies row 0. The 64-bit
        // product avoids overflow, and y1 cannot pass the input height.
        std::uint32_t y0 = std::uint64_t(y) * in.height / out.height;
        std::uint32_t y1 = std::max<std::uint32_t>(y0 + 1, std::uint64_t(y + 1) * in.height / out.height);
        for (std::uint32_t x = 0; x < out.width; ++x) {
            std::uint32_t x0 = std::uint64_t(x) * in.width / out.width;
            std::uint32_t x1 = std::max<std::uint32_t>(x0 + 1, std::uint64_t(x + 1) * in.width / out.width);
            std::uint64_t sum[3] = {0, 0, 0};
            for (std::uint32_t sy = y0; sy < y1; ++sy)
                for (std::uint32_t sx = x0; sx < x1; ++sx)
                    for (int c = 0; c < 3; ++c) sum[c] += in.pixels[(std::size_t(sy) * in.width + sx) * 3 + c];
            // At least 1, because both ranges hold at least one pixel, so the division below is
            // sound. It rounds down.
            std::uint64_t n = std::uint64_t(y1 - y0) * (x1 - x0);
            for (int c = 0; c < 3; ++c) out.pixels[(std::size_t(y) * out.width + x) * 3 + c] = static_cast<std::uint8_t>(sum[c] / n);
        }
    }
    return out;
}

// The libjpeg manager has to stay the first member: the library hands back a pointer to it, and
// jpeg_fail casts that to the whole struct.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// This callback may not return, and libjpeg's default one ends the process. Jumping back to
// encode_jpeg turns the error into an empty result.
void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
void jpeg_silent(j_common_ptr) {}

std::optional<std::string> encode_jpeg(const Rgb& image) {
    jpeg_compress_struct cinfo{};
    JpegError err{};
    // The defaults fill in the whole table, so the two overrides have to follow this call.
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.output_message = jpeg_silent;
    // A null buffer with size 0 makes jpeg_mem_dest allocate the memory itself with malloc, which
    // is why it is released with free and not by destroying the compressor.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Set before jpeg_create_compress, which can itself report an error. Because cinfo starts
    // zeroed, destroying it is valid even if creation never finished.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return std::nullopt;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = image.width;
    cinfo.image_height = image.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 70, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // The library advances next_scanline as it accepts each row, and that is what ends the loop.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + std::size_t(cinfo.next_scanline) * image.width * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // Buffer and size are final only after jpeg_finish_compress, and the bytes are copied before
    // the buffer is freed.
    std::string out(reinterpret_cast<const char*>(buffer), size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

}  // namespace

std::optional<std::string> jpeg_preview(std::string_view base64_png) {
    auto bytes = common::base64::decode(base64_png);
    if (!bytes) return std::nullopt;
    auto image = decode_png(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!image) return std::nullopt;
    auto jpeg = encode_jpeg(fit(*image));
    // Applies the same limit as cached_frame, so no frame is stored that could not be read back
    // later.
    if (!jpeg || jpeg->size() > kMaxJpegBytes) return std::nullopt;
    return jpeg;
}

// ---- frame cache ----

std::optional<fs::path> preview_directory(const fs::path& cache_dir) {
    if (cache_dir.empty()) return std::nullopt;
    return cache_dir / "ferrule-previews";
}

// Writes the picture to a new file and returns the handle that owns it, or null on any failure. An
// empty cache directory means there is no cache.
std::shared_ptr<FrameFile> cache_frame(const fs::path& cache_dir, std::string_view jpeg) {
    if (!preview_directory(cache_dir)) return nullptr;
    std::error_code ec;
    fs::create_directories(cache_dir, ec);
    if (ec) return nullptr;
    auto dir = agent::outputs::directory(cache_dir, "ferrule-previews");
    if (!dir) return nullptr;
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = "frame-";
        // The modulus is 62, leaving out the string's closing zero byte; a byte of 63 wraps to
        // index 1 and gives "b". Name clashes are possible and lead to another attempt.
        for (auto b : common::random::random_bytes(6)) name += kChars[b % (sizeof kChars - 1)];
        fs::path path = *dir / (name + ".jpg");
        // O_EXCL makes an existing name fail instead of being overwritten. The file is opened for
        // reading as well because cached_frame reads through this same descriptor, and O_CLOEXEC
        // keeps it out of programs started later.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        auto file = std::make_shared<FrameFile>(path, fd);
        // A write may take only part of the data, so the loop continues from where it stopped.
        for (std::size_t off = 0; off < jpeg.size();) {
            ssize_t n = ::write(fd, jpeg.data() + off, jpeg.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return nullptr;  // dropping the handle removes the file
            off += static_cast<std::size_t>(n);
        }
        return file;
    }
    return nullptr;
}

void prune_cache(const fs::path& cache_dir, std::chrono::system_clock::time_point now) {
    auto dir = preview_directory(cache_dir);
    if (!dir) return;
    struct stat st{};
    // lstat does not follow links, so a symbolic link in place of the directory ends the pruning.
    if (::lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::error_code ec;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (!p.filename().string().starts_with("frame-") || p.extension() != ".jpg") continue;
        struct stat fst{};
        if (::lstat(p.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
        auto modified = std::chrono::system_clock::from_time_t(fst.st_mtim.tv_sec) +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(fst.st_mtim.tv_nsec));
        // Files younger than 24 hours, or stamped in the future, are kept. Removing an older file
        // that a frame still holds does no harm, as its bytes stay readable through the open
        // descriptor.
        if (modified > now || now - modified < std::chrono::seconds(86400)) continue;
        // Uses its own error code, because the loop stops when ec is set and one failed removal
        // should not end it.
        std::error_code rm;
        fs::remove(p, rm);
    }
}

// ---- ownership ----

const Connection* ready_connection(const Runtime& runtime, agent::Runner& runner) {
    if (!runtime.connection) return nullptr;
    const Connection& c = *runtime.connection;
    if (c.account_id.empty() || c.account_id != runner.account_id || c.api_origin != runner.api_origin) return nullptr;
    if (!c.ready || !c.ready->load()) return nullptr;
    return &c;
}

// The session must be claimed by this runner, active, in the connected browser, and listed under
// the request id of the claim. Since plan calls this while holding preview_mutex, code that holds
// claims_mutex must not go on to take preview_mutex.
bool owns_target(const Runtime& runtime, agent::Runner& runner, const Target& target) {
    const Connection* c = ready_connection(runtime, runner);
    if (!c) return false;
    std::lock_guard lock(runner.claims_mutex);
    auto claim = runner.session_claims.find(target.session_id);
    if (claim == runner.session_claims.end()) return false;
    return std::any_of(runtime.sessions.begin(), runtime.sessions.end(), [&](const Session& s) {
        return s.active && s.browser_id == c->browser_id && s.id == target.session_id && s.request_id == claim->second;
    });
}

}  // namespace desktop::automation::preview

namespace desktop::automation::preview {

namespace asio = boost::asio;

// A request carries the task's identifiers from when it was made; a difference in any of them, or
// a requested stop, makes it stale. It is asked again after each wait that leads to an answer.
bool Request::matches(agent::Runner& runner) const {
    std::lock_guard lock(runner.status_mutex);
    const auto& st = runner.status;
    return st.task_id == task_id && st.transport == "registered" && st.run_id == run_id && st.activation_id == activation_id &&
           st.connection_id == connection_id && runner.account_id == account_id && runner.api_origin == api_origin &&
           !runner.stop_requested.load() && runner.executable();
}

namespace {

// At most one of target and cached is set; with neither there is nothing to show. The stops number
// is the call generation at planning time, which later steps compare.
struct Shot {
    std::optional<Target> target;
    std::optional<json> cached;
    std::uint64_t stops = 0;
};

// Under the runtime lock: the cached frame, or the target to capture (throttled to one capture
// every 2 seconds and none while a page call runs).
Shot plan(FerruleState& state, agent::Runner& runner, const Request& request) {
    Shot out;
    if (!ready_connection(state.runtime, runner)) return out;
    out.stops = runner.call_generation.load();
    std::lock_guard lock(runner.preview_mutex);
    State& st = runner.preview;
    if (st.page_revision != request.revision) return out;
    // Checked before the cache, so a runner that lost its claim on the target gets nothing.
    if (st.target && !owns_target(state.runtime, runner, *st.target)) return out;
    if (auto frame = st.cached_frame(request.revision)) {
        out.cached = std::move(frame);
        return out;
    }
    auto now = std::chrono::steady_clock::now();
    if (st.busy || (st.last_capture && now - *st.last_capture < std::chrono::seconds(2)) || !st.target) return out;
    out.target = st.target;
    // Stamped when the capture is planned rather than when it succeeds, so failed captures are
    // held to the same pace.
    st.last_capture = now;
    return out;
}

std::optional<json> store(FerruleState& state, agent::Runner& runner, const Request& request, const Target& target,
                          std::uint64_t stops, const std::string& jpeg, const std::filesystem::path& cache_dir) {
    // Everything plan relied on may have changed during the screenshot, so it is all tested again.
    // The caller holds the runtime lock, which the ownership test needs.
    if (state.exiting.load() || !request.matches(runner) || !owns_target(state.runtime, runner, target)) return std::nullopt;
    std::lock_guard lock(runner.preview_mutex);
    State& st = runner.preview;
    if (st.busy || st.page_revision != request.revision || runner.call_generation.load() != stops) return std::nullopt;
    // The file is written only after the checks have passed, so a stale shot leaves nothing on
    // disk.
    auto file = cache_frame(cache_dir, jpeg);
    if (!file) return std::nullopt;
    Frame frame{target.title, target.url, std::move(file), request.revision};
    // Built before the frame is moved into the state. Replacing the old frame there drops its file
    // handle.
    json answer = frame.response(jpeg);
    st.frame = std::move(frame);
    return answer;
}

// Accepts only a PNG that names a positive tab. When the target's tab is known the two must agree,
// so a picture of another tab is not shown; when it is unknown any positive tab will do.
std::optional<std::string> image_of(const json& out, const Target& target) {
    if (!out.is_object()) return std::nullopt;
    auto tab = out.find("tab_id");
    if (tab == out.end() || !tab->is_number_integer() || (tab->is_number_integer() && !tab->is_number_unsigned() && tab->get<std::int64_t>() <= 0))
        return std::nullopt;
    if (tab->get<std::uint64_t>() == 0 || (target.tab_id && tab->get<std::uint64_t>() != *target.tab_id)) return std::nullopt;
    auto format = out.find("format");
    auto image = out.find("image_base64");
    if (format == out.end() || *format != "png" || image == out.end() || !image->is_string()) return std::nullopt;
    return image->get<std::string>();
}

// Takes the text by value so that the coroutine owns it while it runs on the pool.
asio::awaitable<std::optional<std::string>> convert(std::string base64) { co_return jpeg_preview(base64); }

json tab_params(const Target& target) {
    json params = json::object();
    if (target.tab_id) params["tab_id"] = *target.tab_id;
    return params;
}

}  // namespace

// Answers with a null JSON value whenever no picture can be given, whatever the reason, so callers
// see no errors from here.
asio::awaitable<json> capture(FerruleState& state, Request request, std::filesystem::path cache_dir) {
    auto runner = state.agent.current(request.task_id);
    if (!runner || state.exiting.load() || !request.matches(*runner)) co_return json();
    // Held until the coroutine ends, which allows one capture at a time per runner. A second
    // request gets null at once instead of queueing.
    auto permit = runner->preview_lock.try_lock();
    if (!permit) co_return json();
    Shot shot;
    {
        // Only tried, never waited for, and released with this block so that the screenshot runs
        // without it.
        auto held = state.runtime_lock.try_lock();
        if (!held) co_return json();
        shot = plan(state, *runner, request);
    }
    if (shot.cached) {
        if (!request.matches(*runner) || state.exiting.load() || runner->call_generation.load() != shot.stops) co_return json();
        co_return std::move(*shot.cached);
    }
    if (!shot.target) co_return json();
    auto paths = state.paths();
    if (!paths) co_return json();
    auto op = browser_tools::operation("screenshot", tab_params(*shot.target), shot.target->session_id);
    if (!op) co_return json();
    // The runtime lock is not held here: a remote call arriving now starts at once.
    auto out = co_await tolva_json(*paths, op->args, std::chrono::seconds(op->timeout), CancelToken{&runner->call_generation, shot.stops});
    if (!out) co_return json();
    auto image = image_of(*out, *shot.target);
    if (!image) co_return json();
    // Decoding, scaling and encoding are heavy work, so they run on the blocking pool and do not
    // hold up the coroutine's own executor.
    auto on_pool = asio::make_strand(asio::any_io_executor(state.blocking.get_executor()));
    auto jpeg = co_await on_strand(on_pool, convert(std::move(*image)));
    if (!jpeg) co_return json();
    // The lock is taken again because store reads the runtime. If a call holds it now, the page
    // may be changing and the shot is dropped.
    auto held = state.runtime_lock.try_lock();
    if (!held) co_return json();
    auto answer = store(state, *runner, request, *shot.target, shot.stops, *jpeg, cache_dir);
    if (!answer) co_return json();
    co_return std::move(*answer);
}

}  // namespace desktop::automation::preview
