/*
 * Keeps captured PDFs available to the reader tab opened for each of them, and to no other caller.
 * open_reader registers a target under a fresh cache id, and the tab later asks for a preview, a
 * byte range or an export by that id. Each request first passes authorized, which compares the
 * caller's label, page URL and origin with the record. Slow work then runs through the steps'
 * blocking function, with a target's DocumentLock serialising whoever writes or checks its
 * document. The registry shares records between threads, and targets are reference-counted, so
 * work under way can outlast its record until invalidate or shutdown cleans up.
 */
#include "desktop/downloads/captured_pdf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "common/random/random.hpp"
#include "common/text/utf8.hpp"
#include "desktop/downloads/temp_file.hpp"
#include "desktop/tabs/commands.hpp"
#include "desktop/tabs/model.hpp"
#include "desktop/tabs/routes.hpp"

namespace desktop::downloads {

namespace {

// Used both to build the reader's URL in open_reader and to recognise it in shows_reader_route, so
// the two cannot drift apart.
constexpr std::string_view kReaderRoute = "/app/external-pdf";
constexpr std::string_view kNoLongerAvailable = "Captured PDF is no longer available";
constexpr std::string_view kOnlyLocalReader = "Captured PDF is only available to its local reader";
// Limit for fetching a whole document. Its users add it to Clock::now() inside the blocking step,
// after the document lock is granted, so time spent queueing for the lock does not count.
constexpr auto kLongWork = std::chrono::seconds(120);

// Ties a cache id to the tab that may use it. The owner stays empty until the tab has been opened,
// and authorized refuses an empty owner. Of the reader URL, only the origin is compared later.
struct Record {
    std::string owner;
    common::url::Url reader_url;
    std::shared_ptr<CaptureTarget> target;
};

// One mutex guards all three collections. The maps use a transparent comparison so that a
// string_view can be looked up without building a string.
struct Registry {
    std::mutex mutex;
    // Targets whose records were invalidated while other work may still hold them. Weak pointers
    // let them die normally, yet shutdown can still find the survivors and delete their folders.
    std::vector<std::weak_ptr<CaptureTarget>> retired;
    std::map<std::string, Record, std::less<>> records;
    std::map<std::string, std::uint64_t, std::less<>> generations;
};

// The object is never destroyed, so threads still running during process exit can use it. The
// price is that no destructor cleans up the remaining targets, which is why shutdown does so
// explicitly.
Registry& registry() {
    static Registry* r = new Registry();  // lives to the end of the process
    return *r;
}

std::string fail_text(std::string_view s) { return std::string(s); }

// Checks the shape and the version digit: dashes at 8, 13, 18 and 23, lowercase hex elsewhere, and
// '4' at index 14, the first character of the third group. Uppercase digits are refused.
bool lowercase_uuid_v4(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return id[14] == '4';
}

// Returns -1 for a non-hex character, which form_decode uses to tell a real escape from a stray
// percent sign.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes one query name or value. A malformed or cut-off escape is kept literally instead of
// failing: "a+b%2Fc%4" becomes "a b/c%4", because the last percent sign has just one character
// after it.
std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() + 0 && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The webview shows exactly the reader route with exactly this cache id.
bool shows_reader_route(const std::string& webview_url, std::string_view cache_id) {
    std::string route = tabs::normalize_desktop_app_url(webview_url);
    // The base only turns a route into an absolute URL; it is never contacted.
    static const auto base = common::url::parse("http://reader.invalid/");
    auto resolved = common::url::resolve(*base, route);
    if (!resolved) return false;
    const std::string& path = resolved->path;
    std::string query = resolved->query.value_or("");
    if (path != kReaderRoute) return false;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string_view rest = query;
    // Splits the query at each '&' and skips empty pieces, so "cacheId=x&" still yields one pair,
    // while "cacheId=x&a=1" yields two and is refused below.
    while (!rest.empty()) {
        auto amp = rest.find('&');
        auto piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        // Splitting comes before decoding, so an escaped '&' or '=' stays part of its name or
        // value. A piece without '=' gets an empty value.
        pairs.emplace_back(form_decode(piece.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    // A second parameter is refused even if it repeats the same cache id.
    return pairs.size() == 1 && pairs[0].first == "cacheId" && pairs[0].second == cache_id;
}

// Runs under the registry lock.
std::expected<Record*, std::string> authorized(Registry& reg, const Caller& caller, std::string_view cache_id) {
    auto it = reg.records.find(cache_id);
    if (it == reg.records.end()) return std::unexpected(fail_text(kNoLongerAvailable));
    Record& record = it->second;
    auto refuse = [] { return std::unexpected(fail_text(kOnlyLocalReader)); };
    // The empty check matters on its own: without it, a caller with an empty label would match a
    // record whose tab is not open yet.
    if (record.owner.empty() || record.owner != caller.label) return refuse();
    if (!lowercase_uuid_v4(cache_id)) return refuse();
    // The URL is dereferenced without a check here; authorized_target has already turned away
    // callers that have none.
    auto page = common::url::parse(*caller.url);
    if (!page || !same_origin(record.reader_url, *page)) return refuse();
    // Page and Origin header are checked separately, and both must match the reader's origin. A
    // request without an Origin header is refused.
    auto origin = common::url::parse(caller.origin);
    if (caller.origin.empty() || !origin || !same_origin(record.reader_url, *origin)) return refuse();
    if (!shows_reader_route(*caller.url, cache_id)) return refuse();
    return &record;
}

// Common gate for previews, ranges and exports. The shared pointer is copied while the lock is
// held, so the target survives even if its record is erased right after.
std::expected<std::shared_ptr<CaptureTarget>, std::string> authorized_target(const Caller& caller,
                                                                             std::string_view cache_id) {
    if (!caller.url) return std::unexpected(std::string("Reader URL unavailable"));
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto record = authorized(reg, caller, cache_id);
    if (!record) return std::unexpected(std::move(record.error()));
    return (*record)->target;
}

}  // namespace

// Takes the lock pointer out under the mutex, so a second release finds null and does nothing.
// Passing on happens outside the mutex because it runs the next waiter's callback, which may do
// arbitrary work.
void DocumentLock::Hold::release() {
    std::shared_ptr<DocumentLock> lock;
    {
        std::lock_guard guard(mutex_);
        lock = std::move(lock_);
    }
    if (lock) lock->pass_on();
}

// If the lock is free, the callback runs at once on the calling thread. Otherwise it is queued,
// first come first served, and later runs on the thread that releases the lock. Either way it is
// called with the mutex unlocked.
void DocumentLock::acquire(std::function<void(Held)> then) {
    {
        std::lock_guard guard(mutex_);
        if (held_) {
            waiters_.push_back(std::move(then));
            return;
        }
        held_ = true;
    }
    then(std::make_shared<Hold>(shared_from_this()));
}

bool DocumentLock::held() {
    std::lock_guard guard(mutex_);
    return held_;
}

void DocumentLock::pass_on() {
    std::function<void(Held)> next;
    {
        std::lock_guard guard(mutex_);
        if (waiters_.empty()) {
            // The lock becomes free only here, when nobody is waiting.
            held_ = false;
            return;
        }
        next = std::move(waiters_.front());
        waiters_.pop_front();
    }
    // The permit goes straight to the next waiter; the lock never looks free in between.
    next(std::make_shared<Hold>(shared_from_this()));
}

// The source is closed before the folder goes. The error code overload keeps a failed removal from
// throwing out of the destructor.
CaptureTarget::~CaptureTarget() {
    if (range_source) range_source->close();
    std::error_code ec;
    if (!cache_dir.empty()) std::filesystem::remove_all(cache_dir, ec);
}

// Creates a private folder for one capture; the document itself is written later. The folder
// belongs to the returned target, whose destructor deletes it.
std::expected<std::shared_ptr<CaptureTarget>, std::string> CaptureTarget::create(const std::filesystem::path& local_data_dir,
                                                                                 std::string filename) {
    auto root = local_data_dir / "captured-pdf-preview-cache";
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return std::unexpected(ec.message());
    for (;;) {
        auto dir = root / ("capture-" + random_alnum6());
        // mkdir both tests and claims the name in one step, so two captures cannot share a folder.
        // A taken name leads to another random one, and any other error ends the loop.
        if (::mkdir(dir.c_str(), 0700) == 0) {
            auto target = std::make_shared<CaptureTarget>();
            target->filename = std::move(filename);
            target->cache_dir = std::move(dir);
            return target;
        }
        if (errno != EEXIST) return std::unexpected(os_error_text(errno));
    }
}

// Checks size and signature without reading the whole document. A file of exactly the limit
// passes, and an empty file reaches the signature check as empty text. The descriptor is closed on
// each return by the local guard.
std::expected<void, std::string> validate_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::string("Unable to open captured PDF"));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::string("Unable to inspect captured PDF"));
    if (static_cast<std::uint64_t>(st.st_size) > kPdfSizeLimit) {
        return std::unexpected(std::string("PDF exceeds the 100 MiB size limit"));
    }
    char buf[1024];
    ssize_t n;
    // A signal may interrupt the read before any data arrives; that is retried, not reported as a
    // failure.
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(std::string("Unable to read captured PDF"));
    if (!has_pdf_signature(std::string_view(buf, static_cast<std::size_t>(n)))) {
        return std::unexpected(std::string("Invalid PDF signature"));
    }
    return {};
}

// For a document already on disk, which is validated before a tab is opened. Targets that load by
// range have no file yet and would fail here.
std::expected<void, std::string> handoff(std::shared_ptr<CaptureTarget> target, fw::App& app, bool activate) {
    if (auto v = validate_file(target->document()); !v) return v;
    return open_reader(std::move(target), app, activate);
}

// Registers the target under a new id and opens the reader on it. The record must exist first
// because the id is part of the tab's URL, while the owner can be filled in only once the tab has
// a label.
std::expected<void, std::string> open_reader(std::shared_ptr<CaptureTarget> target, fw::App& app, bool activate) {
    std::string cache_id = common::random::uuid_v4();
    std::string route = fmt::format("{}?cacheId={}", kReaderRoute, cache_id);
    auto tabs = app.state<tabs::SharedTabs>();
    if (!tabs) return std::unexpected(std::string("Tab state unavailable"));
    auto [window, tabbar] = tabs->get().with([](tabs::TabsState& s) { return std::pair{s.window, s.tabbar}; });
    if (!window) return std::unexpected(std::string("Main window unavailable"));
    if (!tabbar) return std::unexpected(std::string("App origin unavailable"));
    auto current = tabbar->url();
    auto reader = tabs::workspace_navigation_url(current ? std::optional<std::string>(*current) : std::nullopt, route);
    if (!reader) return std::unexpected(std::move(reader.error()));
    auto reader_url = common::url::parse(*reader);
    if (!reader_url) return std::unexpected(std::string("Invalid reader origin"));
    auto& reg = registry();
    {
        std::lock_guard lock(reg.mutex);
        reg.records[cache_id] = Record{"", *reader_url, std::move(target)};
    }
    auto opened = tabs::open_tab_with_activation(app, window, *reader, activate);
    if (!opened) {
        // Declared outside the locked block so that the last reference, if this is it, is dropped
        // after unlocking. Its destructor deletes files and should not hold up the registry.
        std::shared_ptr<CaptureTarget> dropped;
        {
            std::lock_guard lock(reg.mutex);
            if (auto it = reg.records.find(cache_id); it != reg.records.end()) {
                dropped = std::move(it->second.target);
                reg.records.erase(it);
            }
        }
        return std::unexpected(opened.error().message);
    }
    {
        std::lock_guard lock(reg.mutex);
        // Looked up again because the record may have been removed while the tab was opening. From
        // here on the reader's requests can be authorized.
        if (auto it = reg.records.find(cache_id); it != reg.records.end()) it->second.owner = tabs::tab_label(*opened);
    }
    if (activate) (void)window->set_focus();
    return {};
}

// Zero for a label that was never invalidated. Comparing two readings tells a caller whether
// invalidate ran for the label in between.
std::uint64_t generation(std::string_view label) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.generations.find(label);
    return it == reg.generations.end() ? 0 : it->second;
}

// Drops the records owned by a tab, making their cache ids unusable. The generation rises even if
// the tab owned nothing, so work begun earlier can still notice the change.
void invalidate(std::string_view label) {
    std::vector<std::shared_ptr<CaptureTarget>> released;  // dropped after the lock
    auto& reg = registry();
    {
        std::lock_guard lock(reg.mutex);
        auto& g = reg.generations[std::string(label)];
        ++g;
        // Forgets targets that have since been destroyed, which keeps the list from growing with
        // each closed reader.
        std::erase_if(reg.retired, [](const std::weak_ptr<CaptureTarget>& w) { return w.expired(); });
        for (auto it = reg.records.begin(); it != reg.records.end();) {
            if (it->second.owner == label) {
                // The weak pointer has to be taken before the next line moves the target out of
                // the record.
                reg.retired.push_back(it->second.target);
                released.push_back(std::move(it->second.target));
                it = reg.records.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// Closes sources and deletes folders directly instead of relying on destructors, since work still
// running may hold a target past this point. Removal errors are ignored, and one failure does not
// stop the others.
void shutdown() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    std::error_code ec;
    for (auto& [id, record] : reg.records) {
        if (record.target->range_source) record.target->range_source->close();
        std::filesystem::remove_all(record.target->cache_dir, ec);
    }
    for (auto& weak : reg.retired) {
        if (auto target = weak.lock()) {
            if (target->range_source) target->range_source->close();
            std::filesystem::remove_all(target->cache_dir, ec);
        }
    }
    reg.records.clear();
    reg.retired.clear();
}

// Compares scheme, host and effective port, so an omitted default port equals one spelled out. A
// URL carrying a user name or password matches nothing, not even itself.
bool same_origin(const common::url::Url& a, const common::url::Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port_or_default() == b.port_or_default() &&
           a.username.empty() && a.password.empty() && b.username.empty() && b.password.empty();
}

// Collects what authorized needs to know. The URL is read only on the main thread; elsewhere it
// stays unset and authorized_target answers "Reader URL unavailable".
Caller caller_of(fw::App* app, const std::string& label, const std::map<std::string, std::string>& headers) {
    Caller c{label, std::nullopt, ""};
    if (app && app->on_main_thread()) {
        if (auto webview = app->get_webview(label)) {
            if (auto url = webview->url()) c.url = *url;
        }
    }
    for (const auto& [name, value] : headers) {
        // The header name is matched in any letter case, and the search ends at the first match. A
        // value with other than visible ASCII leaves the origin empty, which is later refused.
        if (name.size() == 6 && strncasecmp(name.c_str(), "origin", 6) == 0) {
            if (common::http::visible_ascii(value)) c.origin = value;
            break;
        }
    }
    return c;
}

// Returns the source without the target, so a read in progress does not keep the capture's folder
// alive.
std::expected<std::shared_ptr<RangeSource>, std::string> for_range(const Caller& caller, std::string_view cache_id) {
    auto target = authorized_target(caller, cache_id);
    if (!target) return std::unexpected(std::move(target.error()));
    if (!(*target)->range_source) return std::unexpected(std::string("PDF does not use range loading"));
    return (*target)->range_source;
}

std::expected<std::shared_ptr<CaptureTarget>, std::string> for_export(const Caller& caller, std::string_view cache_id) {
    return authorized_target(caller, cache_id);
}

namespace {

// Describes the document to the reader: a path if the file is on disk, otherwise the length and
// first bytes for range loading. With neither, only the filename is sent. It touches the disk, so
// answer_preview runs it as a blocking step.
std::string preview_payload(const CaptureTarget& target) {
    std::string out;
    common::json::Writer w(out);
    w.begin_object();
    std::error_code ec;
    auto path = target.document();
    bool local = std::filesystem::is_regular_file(path, ec);
    if (local) {
        w.key("path");
        w.string(common::text::utf8_lossy(path.string()));
    }
    w.key("filename");
    w.string(target.filename);
    if (!local && target.range_source) {
        w.key("range");
        w.begin_object();
        w.key("length");
        w.unsigned_integer(target.range_source->length());
        w.key("initialData");
        w.begin_array();
        const std::string first = target.range_source->initial_data();
        w.byte_values({reinterpret_cast<const std::uint8_t*>(first.data()), first.size()});
        w.end_array();
        w.end_object();
    }
    w.end_object();
    return out;
}

// A blocking step the pool failed or dropped unrun still answers its call.
template <class T>
std::function<void(std::string)> failed(Reply<T> done, std::string prefix = {}) {
    return [done = std::move(done), prefix = std::move(prefix)](std::string failure) {
        done(std::unexpected(prefix + failure));
    };
}

// The second look at the caller, after the recovery: the record may have gone or the tab moved on.
void answer_preview(ReaderSteps steps, std::string cache_id, Reply<std::string> done) {
    steps.with_caller([steps, cache_id, done](Caller caller) {
        auto target = authorized_target(caller, cache_id);
        if (!target) return done(std::unexpected(std::move(target.error())));
        steps.blocking([target = std::move(*target), done] { done(preview_payload(*target)); }, failed(done));
    });
}

}  // namespace

// Answers at once unless the source has asked for recovery. In that case the whole document is
// fetched under the document lock, and the preview then reports a local path because the file
// exists.
void resolve(ReaderSteps steps, std::string cache_id, Reply<std::string> done) {
    steps.with_caller([steps, cache_id, done](Caller caller) {
        auto target = authorized_target(caller, cache_id);
        if (!target) return done(std::unexpected(std::move(target.error())));
        auto source = (*target)->range_source;
        if (!source || !source->recovery_requested()) return answer_preview(steps, cache_id, done);
        // Only the source, the path and the lock travel on: the record may be dropped meanwhile,
        // and the recovery then ends as the source closes.
        auto path = (*target)->document();
        auto lock = (*target)->document_lock;
        target->reset();
        lock->acquire([steps, cache_id, done, source, path](DocumentLock::Held held) {
            steps.blocking([steps, cache_id, done, source, path, held] {
                std::expected<void, std::string> ready;
                std::error_code ec;
                // An earlier holder of the lock may already have written the file, and then the
                // fetch is skipped. symlink_status does not follow links, so a dangling link
                // counts as present and validate_file rejects it.
                if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
                    ready = source->recover_complete(path, Clock::now() + kLongWork, "PDF recovery timed out");
                }
                if (ready) ready = validate_file(path);
                // Released on success and failure alike, and before answering, so the next waiter
                // need not sit through the reply.
                held->release();
                if (!ready) return done(std::unexpected(std::move(ready.error())));
                answer_preview(steps, cache_id, done);
            }, failed(done));
        });
    });
}

// Reads bytes for the reader and authorizes it twice, before the read and again before handing
// them over, because the tab may have navigated away or closed meanwhile.
void read_captured_pdf_range(ReaderSteps steps, std::string cache_id, std::uint64_t begin, std::uint64_t end,
                             Reply<std::string> done) {
    steps.with_caller([steps, cache_id, begin, end, done](Caller caller) {
        auto source = for_range(caller, cache_id);
        if (!source) return done(std::unexpected(std::move(source.error())));
        steps.blocking([steps, cache_id, begin, end, done, source = std::move(*source)] {
            source->read_range(begin, end, steps.blocking, [steps, cache_id, done](std::expected<std::string, std::string> bytes) {
                if (!bytes) return done(std::unexpected(std::move(bytes.error())));
                // Shared so that copying the callback below does not copy the bytes.
                auto read = std::make_shared<std::string>(std::move(*bytes));
                steps.with_caller([cache_id, done, read](Caller again) {
                    if (auto still = for_range(again, cache_id); !still) return done(std::unexpected(std::move(still.error())));
                    done(std::move(*read));
                });
            });
        }, failed(done));
    });
}

// Makes sure a complete, valid document is on disk before it is copied. The lock pointer is taken
// first because the target is moved into the callback.
void prepare_export(ReaderSteps steps, std::shared_ptr<CaptureTarget> target, Reply<void> done) {
    auto lock = target->document_lock;
    lock->acquire([steps, target = std::move(target), done](DocumentLock::Held held) {
        steps.blocking([steps, target, done, held] {
            auto path = target->document();
            // The target is held until the document is written, so its folder stays meanwhile.
            auto finish = [target, path, done, held](std::expected<void, std::string> ready) {
                if (ready) ready = validate_file(path);
                held->release();
                done(std::move(ready));
            };
            struct stat st {};
            if (target->range_source && ::stat(path.c_str(), &st) != 0) {
                return target->range_source->write_complete(path, steps.blocking, std::move(finish),
                                                            Clock::now() + kLongWork, "PDF export timed out");
            }
            finish({});
        }, failed(done));
    });
}

// Copies the cached document to the chosen place. The data goes to a temporary file in the
// destination's folder, and the destination is named only at commit, so a failed copy leaves no
// partial document under that name.
std::expected<void, std::string> save_external_pdf_cache(const std::filesystem::path& cache_dir,
                                                         const std::filesystem::path& cached,
                                                         const std::string& destination) {
    std::error_code ec;
    // Resolving both paths first means a link inside the cache that points elsewhere is judged by
    // its real location.
    auto dir = std::filesystem::canonical(cache_dir, ec);
    if (ec) return std::unexpected("Failed to resolve PDF cache directory: " + ec.message());
    auto source = std::filesystem::canonical(cached, ec);
    if (ec) return std::unexpected("Failed to resolve cached PDF: " + ec.message());
    auto rel = source.lexically_relative(dir);
    // With the cache at /c, the file /c/a.pdf gives "a.pdf" and passes, /d/a.pdf gives
    // "../d/a.pdf" and is refused, and /c itself gives "." and is refused.
    bool inside = !rel.empty() && *rel.begin() != ".." && rel != ".";
    if (!inside || !std::filesystem::is_regular_file(source, ec)) {
        return std::unexpected(std::string("PDF source must be a file inside the preview cache"));
    }
    std::filesystem::path dest(destination);
    // Catches the source under another spelling or through a link. A destination that does not
    // exist yet fails to resolve, which is the normal case and is allowed.
    if (auto resolved = std::filesystem::canonical(dest, ec); !ec && resolved == source) {
        return std::unexpected(std::string("PDF destination must differ from the cached source"));
    }
    // The root itself has no parent directory to write the export file into, however it is
    // spelt ("/.", "/a/..").
    auto normal = dest.lexically_normal();
    if (destination.empty() || (normal.has_root_path() && normal == normal.root_path())) {
        return std::unexpected(std::string("PDF destination directory is required"));
    }
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected("Failed to open cached PDF: " + os_error_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    auto temp = TempFile::create(dest.parent_path());
    if (!temp) return std::unexpected("Failed to create PDF export file: " + temp.error().message());
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected("Failed to copy cached PDF: " + os_error_text(errno));
        if (n == 0) break;
        if (auto w = temp->write_all(buf, static_cast<std::size_t>(n)); !w) {
            return std::unexpected("Failed to copy cached PDF: " + w.error().message());
        }
    }
    // The data is synced before the file takes its final name, so that name should not come to
    // refer to unwritten contents after a crash.
    if (auto s = temp->sync(); !s) return std::unexpected("Failed to sync PDF export file: " + s.error().message());
    if (auto c = temp->commit(dest); !c) return std::unexpected("Failed to save PDF: " + c.error().message());
    return {};
}

void export_copy_task(ReaderSteps steps, std::shared_ptr<CaptureTarget> target, std::string destination,
                      Reply<void> done) {
    // The target is held until the copy ends, so its folder stays in place meanwhile.
    steps.blocking([target, destination, done] {
        done(save_external_pdf_cache(target->cache_dir, target->document(), destination));
    }, failed(done, "Failed to export PDF: "));
}

// The caller is authorized once, at the start. After that the export holds the target itself, so
// closing the reader tab does not remove the folder under the copy.
void save_external_pdf_preview(ReaderSteps steps, std::string cache_id, std::string destination, Reply<void> done) {
    steps.with_caller([steps, cache_id, destination, done](Caller caller) {
        auto target = for_export(caller, cache_id);
        if (!target) return done(std::unexpected(std::move(target.error())));
        prepare_export(steps, *target, [steps, target = *target, destination, done](std::expected<void, std::string> ready) {
            if (!ready) return done(std::move(ready));
            export_copy_task(steps, target, destination, done);
        });
    });
}

}  // namespace desktop::downloads
