/*
 * Loads a remote PDF piece by piece over HTTP byte ranges and keeps the pieces in memory, so that
 * a reader can ask for a span or have the whole document written to disk. Opening checks the URL
 * against the configured hosts and fetches the first chunk, whose ETag and total length every
 * later fetch must match. Reads and exports walk the chunks in order through one shared lookup,
 * which returns a cached chunk, runs a fetch on the calling thread, or queues a continuation
 * behind the fetch already running. One mutex guards the chunk table, the fetching flag and the
 * queue, and continuations are woken after it is released. Closing, or a successful full recovery,
 * ends the source and answers whoever is still queued.
 */
#include "desktop/downloads/pdf_range.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "desktop/downloads/temp_file.hpp"
#include "common/url/url.hpp"

namespace desktop::downloads {

namespace {

// Guards the three settings below. Readers take a copy under the lock and use it afterwards, so no
// network call or callback runs while it is held.
std::mutex g_settings_mutex;
PublisherHosts g_hosts;
RangeTimeouts g_timeouts;
std::function<void()> g_fetch_fault;

constexpr std::string_view kClosed = "PDF range source was closed.";
constexpr std::string_view kRetrieveFailed = "Unable to retrieve PDF range.";

// Empty text is refused as well, which is what turns away a bare "v" with no version digits and an
// empty number in a header.
bool ascii_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An explicit port 443 passes just like an absent one; a user name or password in the URL does
// not.
bool anonymous_https(const common::url::Url& u) {
    return u.scheme == "https" && u.username.empty() && u.password.empty() && u.port_or_default() == 443;
}

// The prefix has ten characters and the suffix four, so the id is what remains after 14:
// "/articles/ab-1.pdf" has 18 characters and gives the four of "ab-1". The size test keeps that
// subtraction from wrapping.
bool eligible_path_a(std::string_view path) {
    if (path.size() < 14 || !path.starts_with("/articles/") || !path.ends_with(".pdf")) return false;
    auto id = path.substr(10, path.size() - 14);
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Accepts four digits, a dot, four or five digits and an optional "v" with digits.
// "/pdf/1234.56789v2" splits into "1234.56789" and "2"; "/pdf/1234.5678v" fails on its empty
// version, and "/pdf/1234.5678.pdf" fails because eight characters follow the first dot.
bool eligible_path_b(std::string_view path) {
    if (!path.starts_with("/pdf/")) return false;
    auto rest = path.substr(5);
    std::string_view id = rest, version;
    bool has_version = false;
    if (auto v = rest.find('v'); v != std::string_view::npos) {
        id = rest.substr(0, v);
        version = rest.substr(v + 1);
        has_version = true;
    }
    auto dot = id.find('.');
    if (dot == std::string_view::npos) return false;
    auto before = id.substr(0, dot), after = id.substr(dot + 1);
    if (before.size() != 4 || !ascii_digits(before)) return false;
    if ((after.size() != 4 && after.size() != 5) || !ascii_digits(after)) return false;
    return !has_version || ascii_digits(version);
}

// The source host is that of the URL first opened, not of the previous hop, so a chain may pass
// through the sign-in host and return to the first host. Unlike eligible_url, a query is allowed
// here, and the path is not checked.
bool allowed_redirect(std::string_view target_text, std::string_view source_host) {
    auto target = common::url::parse(target_text);
    if (!target || !target->host || !anonymous_https(*target) || target->fragment) return false;
    auto hosts = publisher_hosts();
    if (source_host == hosts.host_b) return *target->host == hosts.host_b;
    if (source_host == hosts.host_a) return *target->host == hosts.host_a || *target->host == hosts.signin_a;
    return false;
}

// A value above 18446744073709551615 gives nothing rather than a wrapped number, because
// from_chars reports it as out of range.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (!ascii_digits(s)) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

RangeTimeouts timeouts() {
    std::lock_guard lock(g_settings_mutex);
    return g_timeouts;
}

}  // namespace

void set_publisher_hosts(PublisherHosts hosts) {
    std::lock_guard lock(g_settings_mutex);
    g_hosts = std::move(hosts);
}

PublisherHosts publisher_hosts() {
    std::lock_guard lock(g_settings_mutex);
    return g_hosts;
}

// A source copies the request timeout into its client when it is opened, so a change here reaches
// sources opened later. The recovery timeout is read anew at each recovery.
void set_range_timeouts(RangeTimeouts t) {
    std::lock_guard lock(g_settings_mutex);
    g_timeouts = t;
}

void set_range_fetch_fault(std::function<void()> fault) {
    std::lock_guard lock(g_settings_mutex);
    g_fetch_fault = std::move(fault);
}

// The whole marker must lie within the window; one that starts inside and runs past its end does
// not count.
bool has_pdf_signature(std::string_view bytes, std::size_t window) {
    return bytes.substr(0, std::min(bytes.size(), window)).find("%PDF-") != std::string_view::npos;
}

// The method is compared exactly, so "get" is refused. A query or fragment is refused too, leaving
// the path alone to identify the document.
bool eligible_url(std::string_view url, std::string_view method) {
    if (method != "GET") return false;
    auto u = common::url::parse(url);
    if (!u || !u->host || !anonymous_https(*u) || u->query || u->fragment) return false;
    auto hosts = publisher_hosts();
    if (*u->host == hosts.host_a) return eligible_path_a(u->path);
    if (*u->host == hosts.host_b) return eligible_path_b(u->path);
    return false;
}

// Fetches the half-open span from start to end, so end must be greater than start. Without
// `expected`, as for the first chunk, redirects are followed and the ETag and total are learned;
// with it, the response must come from the same URL with the same ETag and total.
std::expected<Chunk, std::string> fetch_chunk(const common::http::Client& client, const std::string& url,
                                              std::uint64_t start, std::uint64_t end,
                                              const std::optional<std::pair<std::string, std::uint64_t>>& expected,
                                              const common::http::CancelCheck& cancelled) {
    // The Range header counts its last byte in, hence end - 1: a span of 0 to 100 asks for
    // "bytes=0-99". Identity encoding is requested because offsets into compressed data would not
    // be offsets into the PDF.
    common::http::Request request{.url = url,
                                  .headers = {{"range", fmt::format("bytes={}-{}", start, end - 1)},
                                              {"accept-encoding", "identity"}}};
    // If the document has changed, a server honouring If-Range sends the full file with status
    // 200, which the status check in on_head then refuses.
    if (expected) request.headers.push_back({"if-range", expected->first});
    Chunk chunk;
    std::optional<std::string> failure;
    std::uint64_t want = 0;
    // Checks the head before any body byte is kept. A refusal records its text in `failure` first
    // and then returns false to stop the transfer.
    auto on_head = [&](const common::http::Response& head) {
        auto fail = [&](std::string_view text) {
            failure = std::string(text);
            return false;
        };
        if (head.status != 206) return fail("Server did not return a PDF byte range.");
        if (expected && head.url != url) return fail("PDF range redirect target changed.");
        if (auto ce = head.header("content-encoding"); ce && *ce != "identity") {
            return fail("Encoded PDF byte ranges are unsupported.");
        }
        auto cr = head.header("content-range");
        if (!cr || !common::http::visible_ascii(*cr) || !cr->starts_with("bytes ")) {
            return fail("Invalid PDF Content-Range.");
        }
        auto rest = cr->substr(6);
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) return fail("Invalid PDF Content-Range.");
        auto span = rest.substr(0, slash);
        auto dash = span.find('-');
        if (dash == std::string_view::npos) return fail("Invalid PDF Content-Range.");
        // An unknown total, written as "*", does not parse as a number and so fails here; the
        // chunk table cannot be sized without it.
        auto first = parse_u64(span.substr(0, dash)), last = parse_u64(span.substr(dash + 1)),
             total = parse_u64(rest.substr(slash + 1));
        if (!first || !last || !total) return fail("Invalid PDF Content-Range.");
        // The server may shorten the span only at the end of the document: asking for 0 to 100 of
        // a 60-byte file must give last = 59. Testing for a zero total first keeps the subtraction
        // of 1 from wrapping.
        if (*total < 1 || *total > kPdfSizeLimit || start >= *total || *first != start ||
            *last != std::min(end, *total) - 1) {
            return fail("PDF Content-Range does not match the requested bytes.");
        }
        // A weak ETag, marked "W/", promises equivalent content but not identical bytes, so chunks
        // fetched under it could not be joined reliably.
        auto etag = head.header("etag");
        if (!etag || etag->empty() || !common::http::visible_ascii(*etag) ||
            (etag->size() >= 2 && ((*etag)[0] == 'W' || (*etag)[0] == 'w') && (*etag)[1] == '/')) {
            return fail("PDF ranges require a stable strong ETag.");
        }
        if (expected && (*etag != expected->first || *total != expected->second)) {
            return fail("PDF changed while reading byte ranges.");
        }
        want = *last - *first + 1;
        // Content-Length may be absent, since on_body and the final size check hold the body to
        // `want` anyway; when present it must agree.
        if (auto cl = head.header("content-length"); cl) {
            auto n = parse_u64(*cl);
            if (!n || *n != want) return fail("PDF range response has an incorrect length.");
        }
        chunk.url = head.url;
        chunk.etag = std::string(*etag);
        chunk.total = *total;
        chunk.bytes.reserve(want);
        return true;
    };
    auto on_body = [&](std::span<const char> piece) {
        // Tested before appending, so the buffer does not grow past the size reserved for it,
        // whatever the server sends.
        if (chunk.bytes.size() + piece.size() > want) {
            failure = "PDF range response exceeded the requested length.";
            return false;
        }
        chunk.bytes.append(piece.data(), piece.size());
        return true;
    };
    auto r = client.send(request, on_body, on_head, cancelled);
    std::function<void()> fault;
    {
        std::lock_guard lock(g_settings_mutex);
        // Copied out so the hook runs without the settings lock and may itself change the
        // settings. If it throws, chunk() treats that as a failed fetch, while open() lets the
        // exception through.
        fault = g_fetch_fault;
    }
    if (fault) fault();
    // Looked at before the client's own result, because a transfer stopped by a callback should be
    // reported with the precise reason recorded there.
    if (failure) return std::unexpected(std::move(*failure));
    if (!r) {
        if (r.error().kind == common::http::ErrorKind::Cancelled) return std::unexpected(std::string(kClosed));
        if (r.error().kind == common::http::ErrorKind::Body) return std::unexpected(std::string("Unable to read PDF range."));
        return std::unexpected(std::string(kRetrieveFailed));
    }
    if (chunk.bytes.size() < want) return std::unexpected(std::string("PDF range response ended early."));
    return chunk;
}

// Returns a source only after the first chunk has arrived and shown a PDF signature, so chunk 0 is
// filled from the start. The fetch blocks the calling thread.
std::expected<std::shared_ptr<RangeSource>, std::string> RangeSource::open(std::string_view url) {
    if (!eligible_url(url, "GET")) return std::unexpected(std::string("PDF URL is not eligible for anonymous range loading."));
    auto parsed = common::url::parse(url);
    if (!parsed) return std::unexpected(std::string("Invalid PDF URL."));
    std::string host = parsed->host.value_or("");
    auto t = timeouts();
    common::http::ClientOptions options;
    options.request_timeout = t.request;
    options.connect_timeout = std::min<std::chrono::milliseconds>(t.request, options.connect_timeout);
    options.max_redirects = 64;  // the policy below decides
    // The host is captured by value because the policy lives on in the client after this function
    // returns.
    options.redirect_policy = [host](const common::http::RedirectHop& hop) {
        if (hop.visited > kRedirectLimit) return false;
        return allowed_redirect(hop.to, host);
    };
    std::shared_ptr<RangeSource> source(new RangeSource());
    source->client_ = std::make_unique<common::http::Client>(std::move(options));
    std::string text(url);
    auto first = fetch_chunk(*source->client_, text, 0, kChunkSize, std::nullopt);
    if (!first) return std::unexpected(std::move(first.error()));
    if (!has_pdf_signature(first->bytes)) return std::unexpected(std::string("Range response is not a PDF."));
    // Both addresses are kept: chunk fetches go straight to the final one and refuse further
    // redirects, while a full recovery starts again from the original.
    source->source_url_ = std::move(text);
    source->final_url_ = first->url;
    source->etag_ = first->etag;
    source->length_ = first->total;
    // Rounds up so a partial last chunk gets a slot: with chunks of 100 bytes, a total of 250
    // needs 3 slots and 200 needs 2. The total is at least 1, so slot 0 exists.
    source->chunks_.resize((first->total + kChunkSize - 1) / kChunkSize);
    source->chunks_[0] = std::make_shared<const std::string>(std::move(first->bytes));
    return source;
}

// Closing wins over an expired deadline, so a caller whose time ran out on a closed source is told
// that it was closed.
std::string RangeSource::stop_text(const Stop& stop) const {
    if (!closed_.load() && stop.expired()) return std::string(stop.timeout_text);
    return std::string(kClosed);
}

// The fetch this call runs. Whichever way the call leaves, a throw included, the turn is given
// back and every reader that queued behind it is told how it ended: otherwise each of them, and
// every later reader of the source, would wait until the source closes.
struct RangeSource::FetchTurn {
    RangeSource& source;
    // What the waiters are told; none: look at your chunk again.
    std::optional<std::string> told{std::string(kRetrieveFailed)};

    ~FetchTurn() {
        std::vector<Wake> woken;
        {
            // The flag is cleared and the queue taken under one lock. Were they separate steps, a
            // reader could queue in between and miss its wake-up.
            std::lock_guard lock(source.chunks_mutex_);
            source.fetching_ = false;
            woken.swap(source.waiters_);
        }
        // Runs without the mutex, since a woken reader may call chunk() again, which locks it.
        for (auto& wake : woken) {
            // A waiter whose next step cannot even be queued (no memory left) is lost; the
            // others are still told.
            try {
                wake(told);
            } catch (...) {
            }
        }
    }
};

// A returned value is the answer and `later` is not called; an empty return means `later` has been
// queued and will get it. Callers must therefore stop at once on an empty return. Up to `last` the
// caller expects to need the chunks, which lets one request cover several.
std::optional<RangeSource::ChunkResult> RangeSource::chunk(std::size_t index, std::size_t last, const Stop& stop,
                                                          const Resume& resume, std::function<void(ChunkResult)> later) {
    std::size_t run = 0;
    // Declared outside the locked blocks so that its destructor, which takes the same mutex, runs
    // after they have released it.
    std::optional<FetchTurn> turn;
    {
        std::lock_guard lock(chunks_mutex_);
        // Must come before the table is indexed, because a finished recovery closes the source and
        // empties chunks_.
        if (closed_) return std::unexpected(std::string(kClosed));
        // A cached chunk is handed out even when the caller's deadline has passed, as it costs no
        // waiting.
        if (chunks_[index]) return chunks_[index];
        if (stop.expired()) return std::unexpected(stop_text(stop));
        if (fetching_) {
            // Waits without a thread; looks again once the running fetch has ended.
            waiters_.push_back([self = shared_from_this(), index, last, stop, resume,
                                later = std::move(later)](std::optional<std::string> failure) {
                resume(
                    [self, index, last, stop, resume, later, failure] {
                        if (failure) return later(std::unexpected(*failure));
                        // The new look may find the chunk, start a fetch of its own or queue
                        // again. In the last case it returns nothing, and the copy of `later`
                        // passed along answers instead.
                        if (auto now = self->chunk(index, last, stop, resume, later)) later(std::move(*now));
                    },
                    [later](std::string text) { later(std::unexpected(std::move(text))); });
            });
            return std::nullopt;
        }
        turn.emplace(*this);
        fetching_ = true;
        // Extends the request over neighbouring empty slots, up to `last`, the run limit or the
        // first cached chunk. With a run limit of 4, index 2 and last 9 reach to slot 5; if slot 4
        // is cached, the run is slots 2 and 3.
        std::size_t stop_at = std::min(last + 1, index + kRunLimit);
        while (index + run < stop_at && !chunks_[index + run]) ++run;
        run = std::max<std::size_t>(run, 1);
    }
    std::uint64_t start = index * kChunkSize;
    // The last chunk is usually short, so the end is cut to the document length; fetch_chunk's
    // caller would otherwise ask for bytes past it.
    std::uint64_t end = std::min<std::uint64_t>(length_, (index + run) * kChunkSize);
    std::expected<Chunk, std::string> fetched = std::unexpected(std::string(kRetrieveFailed));
    try {
        // Runs without the mutex, so cached chunks stay readable and close() can get in during the
        // transfer. The cancel check is how a running fetch learns of either a close or this
        // caller's deadline.
        fetched = fetch_chunk(*client_, final_url_, start, end, std::pair{etag_, length_},
                              [this, &stop] { return closed_.load() || stop.expired(); });
    } catch (...) {
        // An allocation that failed on the way: a failed fetch like any other.
    }
    ChunkResult result;
    {
        std::lock_guard lock(chunks_mutex_);
        // Tested first because the table may have been emptied during the fetch; storing the
        // chunks then would index outside it.
        if (closed_) {
            result = std::unexpected(std::string(kClosed));
            turn->told = std::string(kClosed);
        } else if (!fetched && stop.expired()) {
            // Only this caller ran out of time: the others try for themselves.
            result = std::unexpected(stop.timeout_text);
            // With nothing told, each waiter looks at its chunk again, and one of them can take
            // over the fetch under its own deadline.
            turn->told.reset();
        } else if (!fetched) {
            // Set for a real fetch failure but not for a close or an expired deadline, which say
            // nothing about whether ranges work.
            recovery_requested_ = true;
            result = std::unexpected(fetched.error());
            turn->told = fetched.error();
        } else {
            std::string_view all = fetched->bytes;
            for (std::size_t i = 0; i < run && !all.empty(); ++i) {
                // Cuts the reply back into table slots; substr shortens the final piece by itself
                // when fewer bytes remain.
                auto piece = all.substr(0, kChunkSize);
                chunks_[index + i] = std::make_shared<const std::string>(piece);
                all.remove_prefix(piece.size());
            }
            result = chunks_[index];
            // The waiters look again and find their chunk if this run covered it; otherwise one of
            // them starts the next fetch.
            turn->told.reset();
        }
    }
    return result;
}

struct RangeSource::RangeRead {
    std::uint64_t start = 0, end = 0;
    std::string out;
    Resume resume;
    Reply<std::string> done;

    // Appends the part of chunk `index` that the read covers; false (and answered) on failure.
    bool take(std::size_t index, const ChunkResult& c) {
        if (!c) {
            done(std::unexpected(c.error()));
            return false;
        }
        // Turns the overlap into offsets within the chunk. With chunks of 100 bytes, a read from
        // 150 to 320 takes 50 to 100 of chunk 1, all of chunk 2 and 0 to 20 of chunk 3.
        std::uint64_t chunk_start = index * kChunkSize;
        std::uint64_t from = std::max(start, chunk_start) - chunk_start;
        std::uint64_t to = std::min<std::uint64_t>(end, chunk_start + (*c)->size()) - chunk_start;
        out.append(**c, from, to - from);
        return true;
    }
};

void RangeSource::read_range(std::uint64_t start, std::uint64_t end, Resume resume, Reply<std::string> done) {
    if (closed_) return done(std::unexpected(std::string(kClosed)));
    // Testing start < end first keeps end - start from wrapping, and also refuses an empty read.
    if (!(start < end) || end > length_ || end - start > kReadLimit) {
        return done(std::unexpected(std::string("Invalid PDF byte range.")));
    }
    auto read = std::make_shared<RangeRead>(RangeRead{start, end, {}, std::move(resume), std::move(done)});
    read->out.reserve(end - start);
    continue_read(std::move(read), start / kChunkSize);
}

void RangeSource::continue_read(std::shared_ptr<RangeRead> read, std::size_t index) {
    // The end is exclusive, hence the - 1: with chunks of 100 bytes, a read ending at 200 stops at
    // chunk 1.
    const std::size_t last = (read->end - 1) / kChunkSize;
    // Chunks that are ready are taken in this loop rather than by recursion, so the stack does not
    // grow with the length of the read. After a queued wait, the continuation re-enters at the
    // following index.
    for (; index <= last; ++index) {
        auto got = chunk(index, last, Stop{}, read->resume, [self = shared_from_this(), read, index](ChunkResult c) {
            if (read->take(index, c)) self->continue_read(read, index + 1);
        });
        if (!got) return;
        if (!read->take(index, *got)) return;
    }
    // A close that came during the read discards the bytes already gathered.
    if (closed_) return read->done(std::unexpected(std::string(kClosed)));
    read->done(std::move(read->out));
}

std::string RangeSource::initial_data() {
    // The lock keeps a finishing recovery from emptying the table during the copy; after such a
    // recovery the result is empty.
    std::lock_guard lock(chunks_mutex_);
    return !chunks_.empty() && chunks_[0] ? *chunks_[0] : std::string();
}

void RangeSource::close() {
    std::vector<Wake> woken;
    {
        std::lock_guard lock(chunks_mutex_);
        // Set under the mutex that chunk() holds while it checks and queues, so no reader can join
        // the queue after it has been taken. Closing twice does no harm: the second call finds no
        // waiters.
        closed_ = true;
        woken.swap(waiters_);
    }
    for (auto& wake : woken) wake(std::string(kClosed));
}

// Downloads the whole document in one plain request on the calling thread, without using cached
// chunks. Success closes the source, since the finished file takes its place; a failure leaves it
// open unless someone else closed it.
std::expected<void, std::string> RangeSource::recover_complete(const std::filesystem::path& destination,
                                                               std::optional<Clock::time_point> deadline,
                                                               std::string_view timeout_text) {
    Stop stop{deadline, std::string(timeout_text)};
    if (closed_) return std::unexpected(std::string(kClosed));
    recovery_requested_ = true;
    common::http::Request request{.url = source_url_, .headers = {{"accept-encoding", "identity"}}};
    request.timeout = timeouts().recovery;
    std::optional<std::string> failure;
    std::optional<TempFile> temp;
    std::optional<std::uint64_t> stated;
    std::uint64_t written = 0;
    std::string first_bytes;
    auto on_head = [&](const common::http::Response& head) {
        auto fail = [&](std::string text) {
            failure = std::move(text);
            return false;
        };
        if (head.status != 200 || head.has_header("content-range")) return fail("Server did not return a complete PDF.");
        if (auto ce = head.header("content-encoding"); ce && *ce != "identity") {
            return fail("Encoded PDF recovery responses are unsupported.");
        }
        if (auto cl = head.header("content-length")) {
            // A length that does not parse is treated as not stated, and the final comparison is
            // then skipped.
            stated = parse_u64(*cl);
            if (stated && (*stated == 0 || *stated > kPdfSizeLimit)) return fail("Complete PDF exceeds the permitted size.");
        }
        auto dir = destination.parent_path();
        // Created after the head has passed, so a refused response leaves no file to clear away.
        auto created = TempFile::create(dir);
        if (!created) return fail("Unable to create PDF recovery file.");
        temp.emplace(std::move(*created));
        return true;
    };
    auto on_body = [&](std::span<const char> piece) {
        if (closed_) return failure = std::string(kClosed), false;
        if (written + piece.size() > kPdfSizeLimit) return failure = "Complete PDF exceeds the permitted size.", false;
        // Gathers the first 1024 bytes across pieces, since the signature may be split between
        // two. After pieces of 600 and 600 bytes, the second adds 424.
        if (first_bytes.size() < 1024) first_bytes.append(piece.data(), std::min<std::size_t>(piece.size(), 1024 - first_bytes.size()));
        if (!temp->write_all(piece.data(), piece.size())) return failure = "Unable to write PDF recovery file.", false;
        written += piece.size();
        return true;
    };
    auto r = client_->send(request, on_body, on_head, [this, &stop] { return closed_.load() || stop.expired(); });
    if (failure) return std::unexpected(std::move(*failure));
    if (!r) {
        if (r.error().kind == common::http::ErrorKind::Cancelled) return std::unexpected(stop_text(stop));
        if (r.error().kind == common::http::ErrorKind::Body) return std::unexpected(std::string("Unable to read complete PDF."));
        return std::unexpected(std::string("Unable to retrieve complete PDF."));
    }
    // An empty body fails the signature test here, so the code below can rely on the temporary
    // file having been created.
    if ((stated && written != *stated) || !has_pdf_signature(first_bytes)) {
        return std::unexpected(std::string("Complete PDF is invalid or ended early."));
    }
    if (!temp->sync()) return std::unexpected(std::string("Unable to sync PDF recovery file."));
    std::vector<Wake> woken;
    {
        std::lock_guard lock(chunks_mutex_);
        // Checked again under the lock, so a close() that got in first prevents the commit, and
        // readers see the commit, the closing and the emptied table as one step.
        if (closed_) return std::unexpected(std::string(kClosed));
        if (!temp->commit(destination)) return std::unexpected(std::string("Unable to finish PDF recovery file."));
        closed_ = true;
        chunks_.clear();
        woken.swap(waiters_);
    }
    for (auto& wake : woken) wake(std::string(kClosed));
    return {};
}

// State of one export, shared by the continuations that carry it from chunk to chunk. When fail()
// or write() reports a failure, `done` has been answered and the caller must just return.
struct RangeSource::Export {
    std::optional<TempFile> temp;
    std::filesystem::path destination;
    Stop stop;
    std::size_t count = 0;
    Resume resume;
    Reply<void> done;

    // The temporary file goes before the answer, so a caller that looks finds none.
    void fail(std::string text) {
        temp.reset();
        done(std::unexpected(std::move(text)));
    }
    bool write(const ChunkResult& c) {
        if (!c) return fail(c.error()), false;
        if (!temp->write_all((*c)->data(), (*c)->size())) return fail("Unable to write PDF export file."), false;
        return true;
    }
};

// Builds the file from chunks, reusing those in memory and fetching the rest. Unlike
// recover_complete, it leaves the source open and does not hold a thread while another caller's
// fetch runs.
void RangeSource::write_complete(const std::filesystem::path& destination, Resume resume, Reply<void> done,
                                 std::optional<Clock::time_point> deadline, std::string timeout_text) {
    if (closed_) return done(std::unexpected(std::string(kClosed)));
    auto temp = TempFile::create(destination.parent_path());
    if (!temp) return done(std::unexpected(std::string("Unable to create PDF export file.")));
    auto job = std::make_shared<Export>(Export{std::move(*temp), destination, Stop{deadline, std::move(timeout_text)},
                                               (length_ + kChunkSize - 1) / kChunkSize, std::move(resume),
                                               std::move(done)});
    continue_export(std::move(job), 0);
}

void RangeSource::continue_export(std::shared_ptr<Export> job, std::size_t index) {
    for (; index < job->count; ++index) {
        if (job->stop.expired() || closed_) return job->fail(stop_text(job->stop));
        // Naming the final chunk as `last` lets one fetch bring in a run of chunks, which the next
        // turns of the loop then find cached.
        auto got = chunk(index, job->count - 1, job->stop, job->resume,
                         [self = shared_from_this(), job, index](ChunkResult c) {
                             if (job->write(c)) self->continue_export(job, index + 1);
                         });
        if (!got) return;
        if (!job->write(*got)) return;
    }
    if (!job->temp->sync()) return job->fail("Unable to sync PDF export file.");
    // A close during the last chunk or the sync is caught here, before the file appears at its
    // destination.
    if (closed_) return job->fail(std::string(kClosed));
    if (!job->temp->commit(job->destination)) return job->fail("Unable to finish PDF export file.");
    // Dropped before the answer because a continuation may still hold the job, and with it the
    // temporary file object, after `done` has run.
    job->temp.reset();
    job->done({});
}

}  // namespace desktop::downloads
