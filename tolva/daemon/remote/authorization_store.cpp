/*
 * Keeps pairing links and device grants in one JSON snapshot and decides from it which remote
 * browsers may connect. Changes go through one locked update that reads the file, applies a
 * callback to the parsed state, writes a temporary file and renames it over the snapshot, so
 * readers need no lock. The server settings must be stored before a pairing link can be made; that
 * link's token is then exchanged for a device grant, which the device later renews with a fresh
 * token. Only token hashes reach the file. Credential and grant checks read through a cache
 * validated by stat, while updates and listings parse the file afresh.
 */
#include "tolva/daemon/remote/authorization_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "common/fs/fs.hpp"
#include "common/json/codec.hpp"
#include "common/log/log.hpp"
#include "common/random/random.hpp"
#include "tolva/daemon/remote/config.hpp"

template <>
struct common::json::Record<tolva::daemon::remote::Device> {
    using T = tolva::daemon::remote::Device;
    static constexpr std::string_view name = "Device";
    static constexpr bool array_needs_all = true;
    // A newly paired device has no previous_hash yet; exchange fills it at the first renewal.
    static constexpr auto fields =
        std::tuple{required("browser_id", &T::browser_id), required("token_hash", &T::token_hash),
                   defaulted("previous_hash", &T::previous_hash), required("label", &T::label),
                   required("expires_at", &T::expires_at), required("renew_after", &T::renew_after)};
};

template <>
struct common::json::Record<tolva::daemon::remote::State> {
    using T = tolva::daemon::remote::State;
    static constexpr std::string_view name = "State";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields =
        std::tuple{required("version", &T::version),       required("public_url", &T::public_url),
                   required("pairing_ttl", &T::pairing_ttl), required("device_ttl", &T::device_ttl),
                   required("renew_after", &T::renew_after), required("pairings", &T::pairings),
                   required("devices", &T::devices)};
};

template <>
struct common::json::Record<tolva::daemon::remote::AuthorizationRequest> {
    using T = tolva::daemon::remote::AuthorizationRequest;
    static constexpr std::string_view name = "AuthorizationRequest";
    static constexpr bool deny_unknown = true;
    static constexpr bool objects_only = true;
    // The label has a default because exchange reads it only for the "pair" action.
    static constexpr auto fields = std::tuple{required("action", &T::action), required("next_token", &T::next_token),
                                              defaulted("label", &T::label)};
};

namespace tolva::daemon::remote {

namespace {

constexpr std::string_view AUTH_TARGET = "tolva::daemon::remote::authorization";
constexpr std::size_t MAX_PAIRINGS = 100;
constexpr std::size_t MAX_DEVICES = 1000;
constexpr std::size_t MAX_LABEL_CHARS = 100;

Error invalid_authorization() { return Error("invalid authorization"); }

// Unpadded output, so 32 bytes give 43 characters: ten full groups make 40, and the two bytes left
// over make 3 more.
std::string base64url(const unsigned char* data, std::size_t n) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (n - i == 1) {
        std::uint32_t v = data[i] << 16;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
    } else if (n - i == 2) {
        std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

// 43 characters is what 32 bytes encode to in base64url, the same size pair() generates. The
// credential presented alongside it only has to meet the wider 32 to 256 range.
bool next_token_well_formed(std::string_view t) { return t.size() == 43 && token_well_formed(t); }

// Code points of valid UTF-8; control characters (C0, DEL and C1) vanish, at most 100 kept.
std::string clean_label(std::string_view in) {
    std::string out;
    std::size_t kept = 0;
    std::size_t i = 0;
    while (i < in.size() && kept < MAX_LABEL_CHARS) {
        auto c = static_cast<unsigned char>(in[i]);
        // The sequence length comes from the lead byte alone: 0xC3 >> 5 is 6, so two bytes; 0xE2
        // >> 4 is 14, so three.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        // Clamps a sequence cut off at the end of the input, so that in[i + 1] below is read only
        // when it exists.
        if (i + len > in.size()) len = in.size() - i;
        std::uint32_t cp = c;
        // Only two-byte sequences need decoding, because C1 controls are encoded as C2 80 to C2
        // 9F. For longer ones cp stays the lead byte, 0xE0 or more, which lies above both control
        // ranges.
        if (len == 2) cp = (c & 0x1F) << 6 | (static_cast<unsigned char>(in[i + 1]) & 0x3F);
        bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
        if (!control) {
            out.append(in.substr(i, len));
            // Counts code points, not bytes, so a label of 100 four-byte characters keeps all its
            // 400 bytes.
            ++kept;
        }
        i += len;
    }
    return out;
}

std::string random_alnum(std::size_t n) {
    static constexpr char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    auto bytes = common::random::random_bytes(n);
    std::string out;
    // 62 symbols: the slight bias of a modulo is harmless for a file name.
    for (auto b : bytes) out += chars[b % 62];
    return out;
}

std::string device_id_new() {
    auto u = common::random::uuid_v4();
    std::string out;
    for (char c : u)
        if (c != '-') out += c;
    return out;
}

// Carries no token: the device chose its next token itself and already holds it.
AuthorizationGrant grant_of(const std::string& id, const Device& d) {
    return {id, timestamp_text(d.expires_at), timestamp_text(d.renew_after), std::string(SERVICE_NAME)};
}

std::int64_t seconds_of(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

std::string write_state(const State& state) { return common::json::to_text(state); }

// A missing file is an empty state, not an error, so the first configure can create the snapshot.
// Any other read failure is reported, because treating it as empty would let an update overwrite
// existing grants.
std::expected<State, Error> read_state(const std::filesystem::path& path) {
    auto bytes = common::fs::read_file(path);
    if (!bytes) {
        if (bytes.error().code == std::errc::no_such_file_or_directory) return State{};
        return std::unexpected(os_err("read authorization snapshot", bytes.error().code.value()));
    }
    auto state = common::json::from_text<State>(*bytes);
    if (!state) {
        Error e("invalid authorization store");
        e.causes.push_back(state.error().to_string());
        return std::unexpected(std::move(e));
    }
    // locked_update reads through here before it writes, so a snapshot with a higher version is
    // refused rather than rewritten in this format.
    if (state->version > 1) return std::unexpected(Error("unsupported authorization store version"));
    return std::move(*state);
}

std::expected<AuthorizationRequest, std::string> parse_authorization_request(std::string_view body) {
    auto r = common::json::from_text<AuthorizationRequest>(body);
    if (!r) return std::unexpected(r.error().to_string());
    return std::move(*r);
}

std::string timestamp_text(std::int64_t t) {
    // Rounds down for negative times too, which keeps secs within 0 to 86399: t = -1 gives days =
    // -1 and secs = 86399, that is 1969-12-31T23:59:59Z.
    std::int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    std::int64_t secs = t - days * 86400;
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    // Years are counted from March, which puts the leap day last. For 951782400, days is 11016, z
    // 730484, era 4 and doe 146096; yoe is 399, so y is 1999 and doy 365. Then mp is 11, d is 29
    // and m is 2, and the step for January and February raises y to 2000: 2000-02-29.
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, secs / 3600, (secs / 60) % 60, secs % 60);
}

// The hash has no salt, so the same token gives the same text each time and can serve as a lookup
// key in the snapshot.
std::string token_hash(std::string_view token) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
    return base64url(digest, sizeof digest);
}

// Checked before a presented token is hashed or the store is read, so malformed input costs no
// file access.
bool token_well_formed(std::string_view t) {
    if (t.size() < 32 || t.size() > 256) return false;
    for (char c : t)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// The lock needs a file of its own: each update replaces the snapshot by a rename, and a lock held
// on the old inode would not exclude a process that opens the new one.
std::filesystem::path AuthorizationStore::lock_path() const {
    auto p = path_;
    p.replace_extension("lock");
    return p;
}

// Seconds since the Unix epoch; a clock set on the store takes the place of the system clock.
std::int64_t AuthorizationStore::now() const {
    if (clock) return clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs `change` on the current state under an exclusive lock and persists the result; if it
// returns an error, the snapshot stays as it was. The callback must not start another locked
// update: that would open a second descriptor, conflict with this lock and end in StoreBusy. The
// calling thread can sleep here for up to about lock_wait.
std::expected<void, Error> AuthorizationStore::locked_update(
    const std::function<std::expected<void, Error>(State&, std::int64_t)>& change) const {
    auto dir = path_.parent_path();
    if (dir.empty()) return std::unexpected(Error("authorization directory missing"));
    int lock_fd = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd < 0) return std::unexpected(os_err("open authorization write lock", errno));
    // Closing the descriptor releases the flock, so every return path below gives up the lock.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{lock_fd};
    // The mode passed to open applies only to a file it creates and is narrowed by the umask; this
    // sets 0600 on an existing lock file as well.
    while (::fchmod(lock_fd, 0600) != 0) {
        if (errno != EINTR) return std::unexpected(os_err(os_error_text(errno), errno));
    }
    auto deadline = std::chrono::steady_clock::now() + lock_wait;
    for (;;) {
        // Tried before the deadline is looked at, so even a zero lock_wait gets one attempt.
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(os_err("acquire authorization write lock", errno));
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(Error("authorization store is busy", ErrorKind::StoreBusy));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Read after the lock is taken and not from the cache, so that the change builds on the last
    // committed state and no other update is lost.
    auto state = read_state(path_);
    if (!state) return std::unexpected(std::move(state.error()));
    if (auto r = change(*state, now()); !r) return r;
    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // Created in the snapshot's own directory, because rename replaces a file atomically only
        // within one file system. O_EXCL turns a name collision into EEXIST, which leads to
        // another random name, up to 16 attempts.
        tmp = dir / (".tmp" + random_alnum(6));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return std::unexpected(os_err("create temporary authorization snapshot", errno));
    // Callers build the error from errno before this runs, so close and unlink cannot disturb the
    // reported code.
    auto fail = [&](Error e) -> std::expected<void, Error> {
        ::close(fd);
        (void)::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    };
    auto text = write_state(*state);
    std::size_t off = 0;
    // write may accept only part of the text, so the loop continues from the offset reached.
    while (off < text.size()) {
        auto n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_err(os_error_text(errno), errno));
        }
        off += static_cast<std::size_t>(n);
    }
    // The contents are synced before the rename, so that a crash does not leave the snapshot's
    // name pointing at data that was not yet on disk.
    if (auto s = common::fs::full_fsync(fd); !s) return fail(os_err("sync authorization snapshot", s.error().code.value()));
    ::close(fd);
    // Readers that take no lock see either the whole old file or the whole new one.
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
        int err = errno;
        (void)::unlink(tmp.c_str());
        return std::unexpected(os_err("replace authorization snapshot", err));
    }
    (void)common::fs::fsync_dir(dir);
    // Also reached when the directory sync fails: the rename has taken effect by then and readers
    // already see the new state.
    return {};
}

std::expected<void, Error> AuthorizationStore::configure(const ServerConfig& config) const {
    if (auto v = validate(config); !v) return std::unexpected(Error(v.error()));
    return locked_update([&](State& s, std::int64_t) -> std::expected<void, Error> {
        // The public URL may change only while no pairings or devices are stored; expired entries
        // count too. Setting the same URL again is accepted, so a restart with new lifetimes
        // works. Those lifetimes apply to later pairings and renewals, as stored expiry times are
        // not recomputed.
        bool allowed = s.public_url.empty() || s.public_url == config.public_url || (s.pairings.empty() && s.devices.empty());
        if (!allowed) return std::unexpected(Error("revoke existing grants before changing --public-url"));
        s.public_url = config.public_url;
        s.pairing_ttl = static_cast<std::uint64_t>(seconds_of(config.pairing_ttl));
        s.device_ttl = static_cast<std::uint64_t>(seconds_of(config.device_ttl));
        s.renew_after = static_cast<std::uint64_t>(seconds_of(config.renew_after));
        s.version = 1;
        return {};
    });
}

std::expected<std::string, Error> AuthorizationStore::pair() const {
    std::string link;
    auto r = locked_update([&](State& s, std::int64_t now) -> std::expected<void, Error> {
        if (s.public_url.empty())
            return std::unexpected(Error("start `tolva daemon start --mode server` before generating a pairing link"));
        // Expired links are dropped before the limit is checked, so they take no places. A link
        // ending at 1600 is already expired when now is 1600.
        std::erase_if(s.pairings, [now](const auto& p) { return p.second <= now; });
        if (s.pairings.size() >= MAX_PAIRINGS) return std::unexpected(Error("too many outstanding pairing links"));
        auto bytes = common::random::random_bytes(32);
        auto token = base64url(bytes.data(), bytes.size());
        // Only the hash is stored; the token itself exists just in the returned link and cannot be
        // recovered from the snapshot.
        s.pairings[token_hash(token)] = now + static_cast<std::int64_t>(s.pairing_ttl);
        // The token goes after "#" because browsers do not send the fragment to the server when
        // opening a link.
        link = s.public_url + "#" + token;
        return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return link;
}

// Trades a credential for a grant under the token the client chose as its next one. For "pair" the
// credential is the token from a link, for "renew" the device's current token. The grant is
// returned only once the new state has been written.
std::expected<AuthorizationGrant, Error> AuthorizationStore::exchange(std::string_view credential,
                                                                      const AuthorizationRequest& request) const {
    if (!token_well_formed(credential) || !next_token_well_formed(request.next_token))
        return std::unexpected(invalid_authorization());
    auto presented = token_hash(credential);
    auto next = token_hash(request.next_token);
    if (presented == next) return std::unexpected(Error("replacement credential must be new"));
    AuthorizationGrant grant;
    auto r = locked_update([&](State& s, std::int64_t now) -> std::expected<void, Error> {
        std::string id;
        if (request.action == "pair") {
            auto it = s.pairings.find(presented);
            if (it == s.pairings.end() || it->second <= now) return std::unexpected(invalid_authorization());
            if (s.devices.size() >= MAX_DEVICES) return std::unexpected(Error("device limit reached; revoke unused grants"));
            id = device_id_new();
            std::string browser;
            // Browser ids must be unique among the stored devices, expired ones included, so a
            // draw that is already taken is repeated.
            for (;;) {
                browser = common::random::random_hex(8);
                bool taken = false;
                for (const auto& [_, d] : s.devices) taken = taken || d.browser_id == browser;
                if (!taken) break;
            }
            Device d;
            d.browser_id = browser;
            d.token_hash = next;
            d.label = clean_label(request.label);
            d.expires_at = now + static_cast<std::int64_t>(s.device_ttl);
            d.renew_after = now + static_cast<std::int64_t>(s.renew_after);
            s.devices[id] = std::move(d);
            // Makes the link single-use. The removal and the new device are saved by the same
            // write, so neither can be persisted without the other.
            s.pairings.erase(it);
        } else if (request.action == "renew") {
            for (auto& [key, d] : s.devices) {
                if (d.expires_at <= now) continue;
                // Rotates the token: authenticate compares token_hash alone, so the old token
                // stops working for new connections once this is saved.
                if (d.token_hash == presented) {
                    d.previous_hash = presented;
                    d.token_hash = next;
                    d.expires_at = now + static_cast<std::int64_t>(s.device_ttl);
                    d.renew_after = now + static_cast<std::int64_t>(s.renew_after);
                    id = key;
                    break;
                }
                // Accepts a repeated renewal whose first answer was lost. After A was renewed to
                // B, previous_hash is A and token_hash is B; sending A with B again finds the same
                // device and leaves its expiry unchanged, while A with another token C is refused.
                if (d.previous_hash == presented && d.token_hash == next) {
                    id = key;
                    break;
                }
            }
            if (id.empty()) return std::unexpected(invalid_authorization());
        } else {
            return std::unexpected(Error("invalid authorization action"));
        }
        // Built after the branches above, so it carries the new expiry of a fresh or renewed
        // device.
        grant = grant_of(id, s.devices.at(id));
        return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return grant;
}

namespace {

// The last parse of each authorization file, keyed by what stat reports, so that the
// once-a-second re-check of every online device costs a stat instead of a parse of the whole
// file. It cannot answer with a revoked or changed grant: every change of the file, by the store
// (a rename) or by any edit, gives it a change time the kernel takes from the clock and no
// process can set, and a parse is kept only when the file's change time lay two seconds or more
// in the past when it was read. A later change therefore always carries a newer change time
// than the kept one (unless the system clock is set back by seconds), even where the file
// system's clock ticks coarsely and an inode number comes back; a file changed too recently to
// tell is read afresh every time.
struct ParsedFile {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    // Shared and const, so a caller can go on reading its state after the cache entry is replaced
    // or cleared.
    std::shared_ptr<const State> state;
};

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

constexpr std::int64_t SETTLED_NS = 2000000000;

std::expected<std::shared_ptr<const State>, Error> read_state_cached(const std::filesystem::path& path) {
    // Guards the cache, which all stores in the process share. It is not held while the file is
    // parsed, so two threads may parse the same file at once; each gets a valid state and the last
    // one to finish is kept.
    static std::mutex mutex;
    static std::map<std::string, ParsedFile> cache;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
        std::lock_guard lock(mutex);
        auto it = cache.find(path.string());
        if (it != cache.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
            it->second.size == st.st_size && same_time(it->second.mtime, st.st_mtim) && same_time(it->second.ctime, st.st_ctim))
            return it->second.state;
    }
    auto state = read_state(path);
    if (!state) return std::unexpected(std::move(state.error()));
    auto shared = std::make_shared<const State>(std::move(*state));
    struct stat after{};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Kept only when the file did not move while it was read, and had settled before.
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    // The clock is read before this second stat, so a change made in between shows a difference
    // below the threshold and is not kept. A file changed 1.5 seconds ago is parsed again next
    // time; from 2 seconds on the parse is reused. A missing file is not cached, since this stat
    // fails.
    if (::stat(path.c_str(), &after) == 0 && ns(now) - ns(after.st_ctim) >= SETTLED_NS &&
        after.st_ino == st.st_ino && after.st_dev == st.st_dev &&
        after.st_size == st.st_size && same_time(after.st_mtim, st.st_mtim) && same_time(after.st_ctim, st.st_ctim)) {
        std::lock_guard lock(mutex);
        // Bounds the map; clearing it costs only a fresh parse for each path.
        if (cache.size() > 16) cache.clear();
        cache[path.string()] = ParsedFile{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, shared};
    }
    return shared;
}

}  // namespace

std::expected<Authenticated, Error> AuthorizationStore::authenticate(std::string_view credential) const {
    if (!token_well_formed(credential)) return std::unexpected(invalid_authorization());
    auto state = read_state_cached(path_);
    if (!state) return std::unexpected(std::move(state.error()));
    auto hash = token_hash(credential);
    auto t = now();
    // Devices are keyed by id, so the hash has to be searched for. previous_hash is deliberately
    // not compared here: it serves only a repeated renewal.
    for (const auto& [id, d] : (*state)->devices)
        if (d.token_hash == hash && d.expires_at > t) return Authenticated{id, d.browser_id};
    return std::unexpected(invalid_authorization());
}

// Checks by device id, not by token, so a connection stays authorized when its device renews.
// False means missing, expired or not verifiable; an error means the check could not be made for
// now.
std::expected<bool, Error> AuthorizationStore::is_authorized(std::string_view device_id) const {
    auto state = read_state_cached(path_);
    if (!state) {
        // Running out of descriptors or memory says nothing about the grant, so it is returned as
        // an error. Other failures, including a snapshot that does not parse, count as not
        // authorized.
        switch (state.error().os_error.value_or(0)) {
            case EMFILE:
            case ENFILE:
            case ENOMEM:
            case ENOBUFS:
                return std::unexpected(std::move(state.error()));
            default:
                break;
        }
        common::log::warn(AUTH_TARGET, "could not check persisted browser authorization", {{"error", state.error().chain()}});
        return false;
    }
    auto it = (*state)->devices.find(std::string(device_id));
    // A grant ends at the very second of expires_at, as in authenticate.
    return it != (*state)->devices.end() && now() < it->second.expires_at;
}

// Lists expired devices too, since they stay in the snapshot until they are revoked.
std::expected<std::vector<DeviceSummary>, Error> AuthorizationStore::devices() const {
    auto state = read_state(path_);
    if (!state) return std::unexpected(std::move(state.error()));
    std::vector<DeviceSummary> out;
    for (const auto& [id, d] : state->devices) out.push_back({id, d.browser_id, d.label, timestamp_text(d.expires_at)});
    return out;
}

// An unknown id yields false, not an error, though the snapshot is still rewritten.
std::expected<bool, Error> AuthorizationStore::revoke(std::string_view device_id) const {
    bool removed = false;
    auto r = locked_update([&](State& s, std::int64_t) -> std::expected<void, Error> {
        removed = s.devices.erase(std::string(device_id)) > 0;
        return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return removed;
}

// Keeps the public URL and lifetimes, so new links can be made at once; with both maps empty,
// configure will also accept a different URL.
std::expected<void, Error> AuthorizationStore::revoke_all() const {
    return locked_update([](State& s, std::int64_t) -> std::expected<void, Error> {
        s.pairings.clear();
        s.devices.clear();
        return {};
    });
}

}  // namespace tolva::daemon::remote
