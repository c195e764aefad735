#include "tolva/daemon/remote/server.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/log/log.hpp"
#include "tolva/daemon/paths.hpp"
#include "tolva/daemon/remote/authorization.hpp"
#include "tolva/daemon/remote/config.hpp"
#include "tolva/daemon/remote/hello_bounds.hpp"
#include "tolva/daemon/remote/tcp_progress.hpp"
#include "tolva/daemon/remote/waiting.hpp"
#include "tolva/daemon/state.hpp"
#include "tolva/daemon/ws/link.hpp"
#include "tolva/daemon/ws/link_stream.hpp"
#include "tolva/daemon/ws/peer_owner.hpp"

namespace tolva::daemon::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr std::string_view AUTH_PREFIX = "tolva-auth.";
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(50);
constexpr const char* TLS_GROUPS = "X25519:P-256";
constexpr const char* TLS12_CIPHERS = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL";

void set_cloexec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string openssl_error(std::string_view what) {
    unsigned long code = ERR_get_error();
    std::string text;
    if (code) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text = buf;
    }
    ERR_clear_error();
    return text.empty() ? std::string(what) : fmt::format("{}: {}", what, text);
}

// ---- TLS ----

// The certificate and key files come from the command line: their names, and the labels read
// from them, reach the terminal and the log only through the control-character filter.
std::string shown(std::string_view text) { return common::log::escape_control(text); }

// A path as one word of a shell command the user may copy.
std::string shell_word(std::string_view text) {
    bool plain = !text.empty();
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("@%+=:,./_-").find(c) != std::string_view::npos))
            plain = false;
    if (plain) return std::string(text);
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

Error tls_file_error(std::string message) { return Error(std::move(message), ErrorKind::TlsFile); }

// A certificate chain or key is a few kilobytes; the limit only keeps a wrong path (a device, a
// large file) from being read on and on.
constexpr std::size_t PEM_FILE_LIMIT = 1 << 20;

// One of the two files, as its errors name it: "TLS certificate file gateway.pem".
struct TlsFile {
    std::string_view role;
    const std::string& path;
    std::string name() const { return fmt::format("{} {}", role, shown(path)); }
};

std::expected<std::string, Error> read_tls_file(const TlsFile& file) {
    auto fail = [&](std::string_view what, int err) {
        auto e = os_err(fmt::format("{} {}", what, file.name()), err);
        e.kind = ErrorKind::TlsFile;
        return std::unexpected(std::move(e));
    };
    int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open", errno);
    std::string text;
    // Room for the whole file at once, so that no copy of a key is left behind in freed memory
    // by a growing buffer.
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_size > 0)
        text.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), PEM_FILE_LIMIT) + 1);
    char buf[8192];
    for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail("read", err);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        ::explicit_bzero(buf, static_cast<std::size_t>(n));
        if (text.size() > PEM_FILE_LIMIT) {
            ::close(fd);
            return std::unexpected(tls_file_error(fmt::format("{} is larger than 1 MiB: not a PEM file", file.name())));
        }
    }
    ::close(fd);
    return text;
}

// Every PEM block in file order: (label, header, DER bytes). The bytes may be a private key:
// they are wiped when the block goes.
struct PemBlock {
    std::string name;
    std::string header;
    std::string data;
    PemBlock(std::string n, std::string h, std::string d) : name(std::move(n)), header(std::move(h)), data(std::move(d)) {}
    PemBlock(PemBlock&&) = default;
    PemBlock& operator=(PemBlock&&) = default;
    ~PemBlock() { ::explicit_bzero(data.data(), data.size()); }
};

struct BioCloser {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioCloser>;

std::expected<std::vector<PemBlock>, Error> read_pem_blocks(const TlsFile& file) {
    auto text = read_tls_file(file);
    if (!text) return std::unexpected(std::move(text.error()));
    struct Wipe {
        std::string& text;
        ~Wipe() { ::explicit_bzero(text.data(), text.size()); }
    } wipe{*text};
    Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    if (!bio) return std::unexpected(tls_file_error(openssl_error(fmt::format("read {}", file.name()))));
    std::vector<PemBlock> blocks;
    blocks.reserve(8);
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
            auto err = ERR_peek_last_error();
            bool end = ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
            ERR_clear_error();
            if (end) break;
            return std::unexpected(tls_file_error(fmt::format("{} holds a malformed PEM block", file.name())));
        }
        blocks.emplace_back(name, header ? header : "", std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len)));
        OPENSSL_free(name);
        OPENSSL_free(header);
        ::explicit_bzero(data, static_cast<std::size_t>(len));
        OPENSSL_free(data);
    }
    return blocks;
}

// What a file holds instead of what was looked for.
std::string found_instead(const std::vector<PemBlock>& blocks) {
    if (blocks.empty()) return "it holds no PEM text (the file must be PEM, not DER)";
    std::vector<std::string> names;
    for (const auto& b : blocks)
        if (std::find(names.begin(), names.end(), b.name) == names.end()) names.push_back(b.name);
    std::string list;
    for (const auto& n : names) list += (list.empty() ? "" : ", ") + shown(n);
    return fmt::format("its PEM blocks: {}", list);
}

struct X509Closer {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyCloser {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Certificate = std::unique_ptr<X509, X509Closer>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyCloser>;

std::expected<std::vector<Certificate>, Error> read_chain(const TlsFile& file) {
    auto blocks = read_pem_blocks(file);
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    std::vector<Certificate> chain;
    for (const auto& b : *blocks) {
        if (b.name != "CERTIFICATE") continue;
        const auto* p = reinterpret_cast<const unsigned char*>(b.data.data());
        Certificate x(d2i_X509(nullptr, &p, static_cast<long>(b.data.size())));
        if (!x)
            return std::unexpected(tls_file_error(
                openssl_error(fmt::format("{} holds a certificate that cannot be read (number {} in the file)", file.name(),
                                          chain.size() + 1))));
        chain.push_back(std::move(x));
    }
    if (chain.empty())
        return std::unexpected(tls_file_error(fmt::format("{} holds no certificate; {}", file.name(), found_instead(*blocks))));
    return chain;
}

// The first private-key block; one that is encrypted is refused with the way to decrypt it, as
// the daemon runs unattended and never asks for a pass phrase.
std::expected<PrivateKey, Error> read_key(const TlsFile& file) {
    auto blocks = read_pem_blocks(file);
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    for (const auto& b : *blocks) {
        if (b.name != "PRIVATE KEY" && b.name != "RSA PRIVATE KEY" && b.name != "EC PRIVATE KEY" &&
            b.name != "ENCRYPTED PRIVATE KEY")
            continue;
        // The encrypted PKCS#8 form has its own label; the older one marks its block with
        // Proc-Type headers.
        if (b.name == "ENCRYPTED PRIVATE KEY" || !b.header.empty()) {
            auto word = shell_word(shown(file.path));
            return std::unexpected(tls_file_error(fmt::format(
                "{} holds an encrypted private key, and the daemon takes only unencrypted ones: decrypt it with "
                "`openssl pkey -in {} -out {}.plain` (it asks for the pass phrase) and give "
                "that file to --tls-key",
                file.name(), word, word)));
        }
        const auto* p = reinterpret_cast<const unsigned char*>(b.data.data());
        PrivateKey key;
        if (b.name == "RSA PRIVATE KEY")
            key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(b.data.size())));
        else if (b.name == "EC PRIVATE KEY")
            key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(b.data.size())));
        else
            key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(b.data.size())));
        if (!key)
            return std::unexpected(tls_file_error(openssl_error(fmt::format("{} holds a private key that cannot be read", file.name()))));
        return key;
    }
    return std::unexpected(tls_file_error(fmt::format("{} holds no private key; {}", file.name(), found_instead(*blocks))));
}

}  // namespace

std::expected<std::shared_ptr<ssl::context>, Error> build_tls(const std::string& cert_path, const std::string& key_path) {
    TlsFile cert_file{"TLS certificate file", cert_path};
    TlsFile key_file{"TLS key file", key_path};
    auto chain = read_chain(cert_file);
    if (!chain) return std::unexpected(std::move(chain.error()));
    auto key = read_key(key_file);
    if (!key) return std::unexpected(std::move(key.error()));
    auto mismatch = [&] {
        return tls_file_error(fmt::format("{} does not match the first certificate in {}, which must be the server's own "
                                          "(the chain goes leaf first)",
                                          key_file.name(), cert_file.name()));
    };
    if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
        ERR_clear_error();
        return std::unexpected(mismatch());
    }
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* raw = ctx->native_handle();
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
    // A peer picks the key exchange, so every one offered must be cheap: the finite-field groups
    // cost the server up to an 8192-bit exponentiation per hello, which a client can replay
    // without computing anything. Elliptic curves only, in both versions; TLS 1.2 has no static
    // RSA exchange either. A hello that offers none of them fails at once.
    SSL_CTX_set_dh_auto(raw, 0);
    // And of the curves only those that cost a handshake no more than X25519 does: a P-384 or
    // X448 share costs three to four times as much, and the library takes a client's first share
    // of a group it offers whatever the server prefers. A client that also lists one of these two
    // is asked to retry with it; every TLS 1.3 client implements P-256.
    if (SSL_CTX_set1_groups_list(raw, TLS_GROUPS) != 1) return std::unexpected(Error(openssl_error("set key exchange groups")));
    bound_hellos(raw);
    if (SSL_CTX_set_cipher_list(raw, TLS12_CIPHERS) != 1) return std::unexpected(Error(openssl_error("set TLS 1.2 ciphers")));
    // Most device links sit idle: their record buffers go back to the heap between records.
    SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
    // What the TLS library refuses here (a key too small for its security level, say) is
    // still about one of the files.
    if (SSL_CTX_use_certificate(raw, chain->front().get()) != 1)
        return std::unexpected(tls_file_error(openssl_error(fmt::format("use the first certificate in {}", cert_file.name()))));
    for (std::size_t i = 1; i < chain->size(); ++i)
        if (SSL_CTX_add1_chain_cert(raw, (*chain)[i].get()) != 1)
            return std::unexpected(tls_file_error(
                openssl_error(fmt::format("use certificate number {} in {}", i + 1, cert_file.name()))));
    if (SSL_CTX_use_PrivateKey(raw, key->get()) != 1)
        return std::unexpected(tls_file_error(openssl_error(fmt::format("use the private key in {}", key_file.name()))));
    if (SSL_CTX_check_private_key(raw) != 1) {
        ERR_clear_error();
        return std::unexpected(mismatch());
    }
    SSL_CTX_set_alpn_select_cb(
        raw,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) -> int {
            static const unsigned char ours[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
            unsigned char* selected = nullptr;
            if (SSL_select_next_proto(&selected, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED)
                return SSL_TLSEXT_ERR_ALERT_FATAL;
            *out = selected;
            return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    return ctx;
}

namespace {

// ---- replies ----

std::string http_date() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::string_view reason(unsigned status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 503: return "Service Unavailable";
        default: return "";
    }
}

std::string error_body(std::string_view code) { return fmt::format("{{\"error\":\"{}\"}}", code); }

std::string denied() { return json_response(401, error_body("invalid_authorization")); }

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        auto part = value.substr(0, comma);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (ascii_iequal(part, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

std::optional<std::string> all_of_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (ascii_iequal(n, name)) return v;
    return std::nullopt;
}

bool credential_chars(std::string_view t) {
    if (t.size() < 32 || t.size() > 256) return false;
    for (char c : t)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// The path of a request target; an absolute-form target contributes its path component.
std::string target_path(std::string_view target) {
    if (!target.empty() && target.front() != '/') {
        auto scheme_end = target.find("://");
        if (scheme_end != std::string_view::npos) {
            auto rest = target.substr(scheme_end + 3);
            auto slash = rest.find('/');
            return slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
        }
    }
    return std::string(target);
}

// ---- serving one connection ----

// What the gateway reads and drops of a connection it has answered while its client may still be
// sending: about what a client has in flight when the answer reaches it, its window and a
// sender's buffer, far more than an authorization body. The time is what an ordinary client takes
// over a stage: one that reads the answer at once closes within a round trip.
constexpr std::size_t LINGER_BYTES = 64 * 1024;
constexpr auto LINGER_TIME = std::chrono::seconds(1);

// Closed with its peer's bytes unread, or still coming, a connection is reset, and a reset that
// reaches the client before it has read the answer takes the answer with it. So, its answer sent
// and its sending side shut, a connection whose request may not have been read whole has what its
// peer still sends read and dropped, as an HTTP server does, until its end, its reset,
// LINGER_BYTES or LINGER_TIME, and is closed then; it keeps its place meanwhile, and a client that
// reads its answer and closes gives it back within a round trip. Nothing of it is decrypted or
// parsed: the bytes come off the TCP socket itself. The kernel wakes the loop for it only at its
// end, a reset, or once the bytes that are in fill the low-water mark or its buffer (held small,
// so that bytes cut one to a segment are compacted as they come): each wake reads what is queued,
// at most what is left of LINGER_BYTES, and one that brings less than a client's piece and is no
// end (bytes dribbled, urgent data, which no client sends once it has its answer) ends the
// lingering there.
asio::awaitable<void> linger(ws::PacedSocket& socket, bool read_whole) {
    auto& own = socket.socket();
    // A descriptor the reactor refused after a pause is read by nothing: it goes with the close.
    if (!own.is_open()) co_return;
    const int fd = own.native_handle();
    int queued = 0;
    if (read_whole && ::ioctl(fd, FIONREAD, &queued) == 0 && queued == 0) co_return;
    ws::hold_buffer(fd);
    int mark = static_cast<int>(LINGER_BYTES);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(LINGER_TIME);
    std::size_t left = LINGER_BYTES;
    for (bool woken = false;; woken = true) {
        // Whether the kernel has news now, before the bytes are read: a wake without it is old
        // news, which the reactor hands on from before the mark was set.
        const bool news = woken && ws::readable_now(fd);
        std::size_t brought = 0;
        for (;;) {
            // Dropped unread: no one ever looks at these bytes.
            static thread_local unsigned char sink[16384];
            auto n = ::recv(fd, sink, std::min(left, sizeof sink), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // Its end, its reset, or all it may send.
            if (n <= 0) co_return;
            brought += static_cast<std::size_t>(n);
            left -= static_cast<std::size_t>(n);
            if (left == 0) co_return;
        }
        if (woken && (news || brought > 0) && brought < ws::PACED_LEAST_PIECE) co_return;
        auto woke = co_await (own.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                              own.async_wait(tcp::socket::wait_error, asio::as_tuple(asio::use_awaitable)) ||
                              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (woke.index() == 2) co_return;
        auto [ec] = woke.index() == 0 ? std::get<0>(woke) : std::get<1>(woke);
        if (ec) co_return;
    }
}

// The answer, then the close, lingering (above) unless the request was read whole and nothing of
// the peer's waits unread.
template <class Stream>
asio::awaitable<void> write_and_close(Stream& stream, ws::PacedSocket& socket, std::string bytes, bool read_whole) {
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    if (!ec) co_await linger(socket, read_whole);
    socket.close(ignored);
}

enum class OnDeadline : std::uint8_t { Close, Cancel };

// Once the deadline passes (unless `finished` was set first) the socket is closed, or only its
// reads are ended, that under way and every later one, when an answer must still go out. A
// contender leaves the registry before its socket closes: the registry reads the descriptor, which
// may be reused once closed. `contender` outlives the deadline's owner, which sets `finished` when
// it goes.
asio::awaitable<void> deadline(ws::PacedSocket* socket, std::chrono::milliseconds limit, std::shared_ptr<bool> finished,
                               std::shared_ptr<asio::steady_timer> timer, OnDeadline action,
                               Places::Ticket* contender) {
    timer->expires_after(limit);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || *finished) co_return;
    boost::system::error_code ignored;
    if (action == OnDeadline::Cancel) {
        socket->stop_reads();
        co_return;
    }
    if (contender) (void)contender->leave();
    socket->close(ignored);
}

struct Deadline {
    std::shared_ptr<bool> finished = std::make_shared<bool>(false);
    std::shared_ptr<asio::steady_timer> timer;
    Deadline(asio::any_io_executor ex, ws::PacedSocket* socket, std::chrono::milliseconds limit,
             OnDeadline action = OnDeadline::Close, Places::Ticket* contender = nullptr)
        : timer(std::make_shared<asio::steady_timer>(ex)) {
        asio::co_spawn(ex, deadline(socket, limit, finished, timer, action, contender), asio::detached);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() { done(); }
    void done() {
        *finished = true;
        timer->cancel();
    }
};

Headers headers_of(const http::request_parser<http::string_body>& parser) {
    Headers out;
    for (const auto& f : parser.get()) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
}

asio::awaitable<std::string> authorize(std::shared_ptr<Gateway> gateway, const Headers& headers, std::string body) {
    auto credential = one_header(headers, "authorization");
    if (!credential || !credential->starts_with("Bearer ")) co_return denied();
    auto token = credential->substr(7);
    if (!credential_chars(token)) co_return denied();
    auto request = parse_authorization_request(body);
    if (!request) co_return json_response(400, error_body("invalid_request"));
    auto store = gateway->store;
    auto parsed = std::move(*request);
    std::expected<AuthorizationGrant, Error> outcome = std::unexpected(Error("blocking task failed"));
    try {
        auto call = [store, token, parsed] { return store.exchange(token, parsed); };
        outcome = co_await on_blocking_pool<std::expected<AuthorizationGrant, Error>>(*gateway->blocking, call);
    } catch (...) {
        co_return denied();
    }
    if (!outcome) {
        if (outcome.error().is(ErrorKind::StoreBusy)) co_return json_response(503, error_body("authorization_store_busy"), 1);
        co_return denied();
    }
    nlohmann::json reply = nlohmann::json::object();
    auto body_text = fmt::format("{{\"device_id\":{},\"expires_at\":{},\"renew_after\":{},\"service_name\":{}}}",
                                 nlohmann::json(outcome->device_id).dump(), nlohmann::json(outcome->expires_at).dump(),
                                 nlohmann::json(outcome->renew_after).dump(), nlohmann::json(outcome->service_name).dump());
    co_return json_response(200, body_text);
}

struct Admission {
    std::string reply;  // set when refused
    std::string device_id;
    std::string browser_id;
    std::string protocol;
    SharedPermit slot;
};

asio::awaitable<Admission> admit(std::shared_ptr<Gateway> gateway, const Headers& headers) {
    Admission out;
    auto origin = one_header(headers, "origin");
    if (!origin || !ws::origin_allowed(*origin)) {
        out.reply = denied();
        co_return out;
    }
    auto protocol = one_header(headers, "sec-websocket-protocol");
    if (!protocol || !protocol->starts_with(AUTH_PREFIX)) {
        out.reply = denied();
        co_return out;
    }
    auto token = protocol->substr(AUTH_PREFIX.size());
    auto store = gateway->store;
    std::expected<Authenticated, Error> who = std::unexpected(Error("blocking task failed"));
    try {
        auto call = [store, token] { return store.authenticate(token); };
        who = co_await on_blocking_pool<std::expected<Authenticated, Error>>(*gateway->blocking, call);
    } catch (...) {
        who = std::unexpected(Error("blocking task failed"));
    }
    if (!who) {
        out.reply = denied();
        co_return out;
    }
    {
        std::lock_guard lock(gateway->active_mutex);
        auto it = gateway->active_connections.find(who->device_id);
        if (it != gateway->active_connections.end()) {
            out.slot = it->second.slot;
        } else {
            out.slot = gateway->connection_slots->try_acquire();
            if (!out.slot) {
                std::lock_guard warn(gateway->warning_mutex);
                if (warning_due(gateway->last_capacity_warning, Clock::now()))
                    common::log::warn(SERVER_TARGET, "remote browser capacity reached; rejecting new devices with HTTP 503");
            }
        }
    }
    if (!out.slot) {
        out.reply = json_response(503, error_body("connection_capacity_reached"), 5);
        co_return out;
    }
    out.device_id = who->device_id;
    out.browser_id = who->browser_id;
    out.protocol = *protocol;
    co_return out;
}

bool valid_ws_handshake(const http::request_parser<http::string_body>& parser, const Headers& headers) {
    const auto& req = parser.get();
    if (req.method() != http::verb::get || req.version() < 11) return false;
    auto connection = all_of_header(headers, "connection");
    auto upgrade = all_of_header(headers, "upgrade");
    auto version = all_of_header(headers, "sec-websocket-version");
    auto key = all_of_header(headers, "sec-websocket-key");
    if (!connection || !has_token(*connection, "upgrade")) return false;
    if (!upgrade || !ascii_iequal(*upgrade, "websocket")) return false;
    if (!version || *version != "13") return false;
    // The WebSocket layer keeps a key of at most 24 bytes (the base64 of 16).
    return key && !key->empty() && key->size() <= 24;
}

// After the 101: a second look at the grant, the device's entry, then the extension link.
// `descriptor` is held for as long as the link runs.
template <class Ws>
asio::awaitable<void> hand_off(std::shared_ptr<Ws> ws, std::shared_ptr<Gateway> gateway, Admission admission,
                               Places::SharedPlace http_permit, SharedPermit descriptor) {
    if (gateway->closed.load()) co_return;
    auto store = gateway->store;
    auto device = admission.device_id;
    bool authorized = false;
    try {
        // A store the daemon cannot read now opens no new link; the device tries again.
        auto call = [store, device] { return store.is_authorized(device).value_or(false); };
        authorized = co_await on_blocking_pool<bool>(*gateway->blocking, call);
    } catch (...) {
        authorized = false;
    }
    if (!authorized) co_return;
    EndOwner owner;
    auto listener = std::make_unique<EndListener>(owner.state());
    std::optional<ActiveConnection> replaced;
    {
        std::lock_guard lock(gateway->active_mutex);
        auto it = gateway->active_connections.find(device);
        if (it != gateway->active_connections.end()) {
            if (it->second.end_signal.listener_count() > 0) it->second.end_signal.set();
            replaced.emplace(std::move(it->second));
            it->second = ActiveConnection{std::move(owner), admission.slot};
        } else {
            gateway->active_connections.emplace(device, ActiveConnection{std::move(owner), admission.slot});
        }
    }
    replaced.reset();
    auto auth = std::make_shared<ConnectionAuthorization>(admission.device_id, admission.browser_id, gateway,
                                                          std::move(listener));
    http_permit.reset();
    admission.slot.reset();
    ws::LinkLimits limits;
    if (gateway->daemon_state) limits.handshake = gateway->daemon_state->options.ws_handshake_limit;
    auto state = gateway->daemon_state;
    gateway.reset();
    try {
        (void)co_await ws::drive_connection(ws, std::move(state), limits, std::move(auth));
    } catch (...) {
    }
}

void warn_places(Places& places, Places::Event event, const std::string& caller, const std::string& prefix = {},
                 std::string_view list = {});

// How the read of a request head ended: `Cut` when it is longer than BUFFER_LIMIT bytes or the
// connection ended before it was whole.
enum class HeadRead : std::uint8_t { Whole, TooManyLines, Cut };

// Reads into `buffer` until it holds a whole request head, from its request line to the blank
// line that ends it, of at most BUFFER_LIMIT bytes and HEAD_FIELDS_MOST lines after its request
// line. A head's answer turns on its length and its lines alone, whether it came in one read or
// many, after a wait for its place or not.
template <class Stream>
asio::awaitable<HeadRead> read_head(Stream& stream, ws::PacedSocket& socket, beast::flat_buffer& buffer) {
    constexpr std::string_view END = "\r\n\r\n";
    // Where the search for the end goes on: each byte dribbled is looked at once.
    std::size_t searched = 0;
    // The head's length once it is whole.
    std::size_t head = 0;
    auto whole = [&] {
        std::string_view seen(static_cast<const char*>(buffer.data().data()), std::min(buffer.size(), BUFFER_LIMIT));
        if (auto end = seen.find(END, searched); end != std::string_view::npos) {
            head = end + END.size();
            return true;
        }
        searched = seen.size() >= END.size() - 1 ? seen.size() - (END.size() - 1) : 0;
        return false;
    };
    // Each field costs the parser and the handler more than its bytes: a head of thousands of empty
    // fields costs several heads' worth, where no client sends more than a few dozen.
    auto judged = [&] {
        const auto* bytes = static_cast<const char*>(buffer.data().data());
        return head_lines_within(bytes, head) ? HeadRead::Whole : HeadRead::TooManyLines;
    };
    if (whole()) co_return judged();
    for (;;) {
        if (buffer.size() >= BUFFER_LIMIT) co_return HeadRead::Cut;
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(BUFFER_LIMIT - buffer.size()),
                                                       asio::as_tuple(asio::use_awaitable));
        buffer.commit(n);
        if (ec) co_return HeadRead::Cut;
        if (whole()) co_return judged();
        // A client sends its head at once: in one piece, or in pieces of a whole segment. Less
        // that leaves it unfinished decided nothing, and the next look waits. With TLS the socket
        // judges each record itself.
        if (n < ws::PACED_LEAST_PIECE && !socket.tls()) socket.found_nothing();
    }
}

// Reads the rest of a request's body, its length declared or not, into the parser, paced as the
// head is. Every byte of it counts toward the body's limit, its framing too (chunk-size lines,
// chunk extensions, trailers): the gateway reads and parses no more of a body than the limit,
// however it is framed, and a body that goes on past it is refused.
template <class Stream>
asio::awaitable<boost::system::error_code> read_body(Stream& stream, ws::PacedSocket& socket, beast::flat_buffer& buffer,
                                                     http::request_parser<http::string_body>& parser) {
    std::size_t left = BODY_LIMIT;
    std::size_t last = ws::PACED_LEAST_PIECE;
    parser.eager(true);
    for (;;) {
        if (auto view = std::min(buffer.size(), left); view > 0) {
            boost::system::error_code ec;
            auto used = parser.put(asio::buffer(buffer.data().data(), view), ec);
            buffer.consume(used);
            left -= used;
            if (ec && ec != http::error::need_more) co_return ec;
        }
        if (parser.is_done()) co_return boost::system::error_code{};
        // What is in already is all the body may take, and it is not whole.
        if (buffer.size() >= left) co_return http::error::body_limit;
        // A client sends its body at once: less that leaves it unfinished decided nothing, and the
        // next look waits. With TLS the socket judges each record itself.
        if (last < ws::PACED_LEAST_PIECE && !socket.tls()) socket.found_nothing();
        // Without TLS the kernel keeps a declared body until it is whole.
        if (auto declared = parser.content_length_remaining())
            socket.expect(static_cast<std::size_t>(*declared) - std::min<std::size_t>(static_cast<std::size_t>(*declared),
                                                                                      buffer.size()));
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(left - buffer.size()),
                                                       asio::as_tuple(asio::use_awaitable));
        buffer.commit(n);
        socket.expect(0);
        if (ec) co_return ec;
        last = n;
    }
}

// One request per connection: every answer but the 101 says `connection: close` and the
// connection closes once it is written. Its callers never have a second request to send on it:
// an extension makes one authorization request (the next renewal comes hours later) or one
// upgrade, and a browser opens a WebSocket on a connection of its own. Kept alive, the
// connection would only hold one of the few places for unauthenticated callers (and one of its
// caller's share) through the head limit, sending nothing, for no gain.
// `first` holds what was read of the request while the connection waited for its place.
template <class Stream>
asio::awaitable<void> serve_http(std::shared_ptr<beast::websocket::stream<Stream>> ws, std::shared_ptr<Gateway> gateway,
                                 Places::SharedPlace permit, asio::ip::address peer,
                                 std::unique_ptr<Places::Ticket> contender, SharedPermit descriptor,
                                 std::vector<unsigned char> first) {
    auto ex = co_await asio::this_coro::executor;
    auto& stream = ws->next_layer();
    ws::PacedSocket* socket = &beast::get_lowest_layer(*ws);
    // A waiter may have kept a whole request, its body after a head that fills the buffer alone.
    beast::flat_buffer buffer(std::max(BUFFER_LIMIT, first.size()));
    buffer.commit(asio::buffer_copy(buffer.prepare(first.size()), asio::buffer(first)));
    first = std::vector<unsigned char>();
    auto parser = std::make_unique<http::request_parser<http::string_body>>();
    // The head is whole in the buffer before the parser sees it, and no longer than its limit: the
    // parser's own count would turn on how the head was cut into reads.
    parser->header_limit(BUFFER_LIMIT);
    // A declared length over the limit is refused after the credential check, not by the parser.
    parser->body_limit(boost::none);
    {
        Deadline head(ex, socket, gateway->limits.head_read, OnDeadline::Close, contender.get());
        socket->next_stage(BUFFER_LIMIT);
        auto read = co_await read_head(stream, *socket, buffer);
        boost::system::error_code ec;
        if (read == HeadRead::Whole) {
            auto [parsed, n] =
                co_await http::async_read_header(stream, buffer, *parser, asio::as_tuple(asio::use_awaitable));
            ec = parsed;
        }
        head.done();
        // An evicted connection has given its permit away and ends here.
        if (contender->leave()) co_return;
        // Closed with nothing written, as a head too long is; an operator whose proxy adds fields
        // past the rule would otherwise see only resets.
        if (read == HeadRead::TooManyLines) warn_places(*gateway->places, Places::Event::HeadLines, permit->caller());
        if (read != HeadRead::Whole || ec || !socket->is_open()) co_return;
    }
    // Whether all the client sent of its request is read: an answer before then lingers.
    auto read_whole = [&] { return parser->is_done() && buffer.size() == 0; };
    auto& req = parser->get();
    auto headers = headers_of(*parser);
    std::string target(req.target());
    if (gateway->closed.load() || target.find('?') != std::string::npos) {
        co_await write_and_close(stream, *socket, denied(), read_whole());
        co_return;
    }
    auto path = target_path(target);
    if (req.method() == http::verb::get && path == gateway->ws_path) {
        auto admission = co_await admit(gateway, headers);
        if (!admission.reply.empty()) {
            co_await write_and_close(stream, *socket, std::move(admission.reply), read_whole());
            co_return;
        }
        // Its credential is one the store accepts: what it sends from now on is read as it comes.
        socket->stop_pacing();
        if (!valid_ws_handshake(*parser, headers) || buffer.size() != 0) {
            admission.slot.reset();
            co_await write_and_close(stream, *socket, json_response(400, error_body("invalid_upgrade")), read_whole());
            co_return;
        }
        http::request<http::empty_body> upgrade_request;
        upgrade_request.method(req.method());
        upgrade_request.target(req.target());
        upgrade_request.version(req.version());
        for (const auto& f : req) upgrade_request.insert(f.name_string(), f.value());
        // The WebSocket layer's own 101 always names its library in a `Server` header: the reply is
        // ours, and the layer only takes the upgrade on.
        std::string reply = fmt::format(
            "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n"
            "sec-websocket-accept: {}\r\nsec-websocket-protocol: {}\r\ndate: {}\r\n\r\n",
            ws::websocket_accept_key(req[http::field::sec_websocket_key]), admission.protocol, http_date());
        bool switched = false;
        {
            Deadline upgrade(ex, socket, gateway->limits.upgrade);
            auto [wec, written] =
                co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
            if (!wec) {
                stream.quiet = true;
                auto [aec] = co_await ws->async_accept(upgrade_request, asio::as_tuple(asio::use_awaitable));
                stream.quiet = false;
                switched = !aec && socket->is_open();
            }
            upgrade.done();
        }
        if (!switched) co_return;
        // This frame lives as long as the link: the request's buffers go before it starts.
        parser.reset();
        headers = Headers{};
        buffer.clear();
        buffer.shrink_to_fit();
        target = std::string();
        path = std::string();
        co_await hand_off(ws, std::move(gateway), std::move(admission), std::move(permit), std::move(descriptor));
        co_return;
    }
    if (req.method() == http::verb::post && path == gateway->authorize_path) {
        bool allowed = false;
        {
            std::lock_guard lock(gateway->rate_mutex);
            allowed = gateway->rate_limit.allow(peer, Clock::now());
        }
        if (!allowed) {
            co_await write_and_close(stream, *socket, json_response(429, error_body("rate_limited"), 60), read_whole());
            co_return;
        }
        auto credential = one_header(headers, "authorization");
        if (!credential || !credential->starts_with("Bearer ") || !credential_chars(std::string_view(*credential).substr(7))) {
            co_await write_and_close(stream, *socket, denied(), read_whole());
            co_return;
        }
        if (auto length = parser->content_length(); length && *length > BODY_LIMIT) {
            co_await write_and_close(stream, *socket, json_response(400, error_body("invalid_request")), read_whole());
            co_return;
        }
        parser->body_limit(BODY_LIMIT);
        if (!parser->is_done()) {
            // A body that is too slow only has its read cancelled, so the refusal still goes out.
            // Until the whole body is in, the request is a contender like one in its handshake
            // or head: the head alone showed no credential the store accepted.
            Deadline body_deadline(ex, socket, gateway->limits.body_read, OnDeadline::Cancel);
            auto waiting = gateway->places->enter(permit, ex, socket, false);
            socket->next_stage(BODY_LIMIT);
            auto ec = co_await read_body(stream, *socket, buffer, *parser);
            body_deadline.done();
            // An evicted connection has given its place away and ends here.
            if (waiting->leave()) co_return;
            if (ec || !socket->is_open()) {
                if (socket->is_open())
                    co_await write_and_close(stream, *socket, json_response(400, error_body("invalid_request")), false);
                co_return;
            }
        }
        auto reply = co_await authorize(gateway, headers, std::move(parser->get().body()));
        co_await write_and_close(stream, *socket, std::move(reply), read_whole());
        co_return;
    }
    co_await write_and_close(stream, *socket, json_response(404, error_body("not_found")), read_whole());
}

tcp::endpoint unmapped(const tcp::endpoint& e) {
    if (e.address().is_v6() && e.address().to_v6().is_v4_mapped())
        return tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, e.address().to_v6()), e.port());
    return e;
}

std::string local_caller(const std::optional<uid_t>& owner) {
    return owner ? fmt::format("local user {}", *owner) : std::string("local");
}

// Whom a connection counts against for the per-caller cap: its address (an IPv6 one by its /64),
// except on loopback, where every local process shares one address and the owning user tells
// callers apart. Empty when that needs the kernel's answer and it must be waited for.
std::optional<std::string> caller_now(tcp::endpoint peer, tcp::endpoint local) {
    peer = unmapped(peer);
    local = unmapped(local);
    if (!peer.address().is_loopback()) return caller_address_key(peer.address());
    auto owner = ws::peer_socket_owner_now(peer, local);
    if (!owner) return std::nullopt;
    return local_caller(*owner);
}

// The same, waiting for the kernel's answer when it must.
asio::awaitable<std::string> caller_key(tcp::endpoint peer, tcp::endpoint local) {
    if (auto now = caller_now(peer, local)) co_return *now;
    auto owner = co_await ws::peer_socket_owner(unmapped(peer), unmapped(local));
    co_return local_caller(owner);
}

// `caller` names whom the event was about (its address, /64 or local user; before it is known,
// the peer's address), `prefix` the wider prefix that was counted for it, when one was, and
// `list` what in a refused hello refused it.
void warn_places(Places& places, Places::Event event, const std::string& caller, const std::string& prefix,
                 std::string_view list) {
    auto count = places.warning_due(event);
    if (!count) return;
    std::string_view text;
    switch (event) {
        case Places::Event::Full:
            text = "remote HTTP connection capacity reached; dropping new connections";
            break;
        case Places::Event::Share:
            text = "remote connections of one caller fill its share of places and its waiting room; dropping its new "
                   "connections";
            break;
        case Places::Event::Waiting:
            text = "remote connections waiting for a place fill the waiting room; dropping new connections";
            break;
        case Places::Event::WaitedTooLong:
            text = "a remote connection waited the longest it may for a place; dropping it";
            break;
        case Places::Event::LetGoOwn:
            text = "a remote connection slower than an ordinary client gave its place to a newcomer of its own caller";
            break;
        case Places::Event::LetGoSlow:
            text = "remote HTTP connection capacity reached; a connection slower than an ordinary client gave its "
                   "place to a waiting newcomer of a prefix or caller holding no more places";
            break;
        case Places::Event::LetGoWaiting:
            text = "remote connections waiting for a place fill the waiting room; one that stayed silent, or of the "
                   "prefix or caller with the most waiting, gave its turn to a newcomer";
            break;
        case Places::Event::LetGoFull:
            text = "remote HTTP connection capacity reached; a connection of the prefix or caller holding the most "
                   "places gave its place to a newcomer";
            break;
        case Places::Event::Lookups:
            text = "remote connections waiting for their caller to be known reached their limit; dropping new "
                   "connections";
            break;
        case Places::Event::Descriptors:
            text = "remote connections hold every descriptor the gateway leaves itself below the process's limit; "
                   "dropping new connections";
            break;
        case Places::Event::HeadLines:
            text = "a remote request head has more than 100 lines; closing its connection";
            break;
        case Places::Event::HelloPast:
            text = "a remote TLS hello holds more than any client sends; refusing its connection";
            break;
        case Places::Event::HelloMalformed:
            text = "a remote TLS hello holds a list whose lengths do not add up; refusing its connection";
            break;
        case Places::Event::Count:
            return;
    }
    // The count is of those since the last line of the same kind, this one included.
    if (!list.empty())
        common::log::warn(SERVER_TARGET, text, {{"caller", caller}, {"list", list}, {"count", *count}});
    else if (prefix.empty())
        common::log::warn(SERVER_TARGET, text, {{"caller", caller}, {"count", *count}});
    else
        common::log::warn(SERVER_TARGET, text, {{"caller", caller}, {"prefix", prefix}, {"count", *count}});
}

void budget_refusal(Gateway& gateway, const std::string& caller) {
    if (auto count = gateway.handshakes->refusal_warning_due(Clock::now()))
        common::log::warn(SERVER_TARGET, "remote TLS handshake budget of a caller reached; dropping its new connections",
                          {{"caller", caller}, {"count", *count}});
}

// A waiting newcomer's turn; given up when the waiting ends, however it ends.
struct Turn {
    std::shared_ptr<Places> places;
    std::shared_ptr<Places::Waiter> waiter;
    Turn(std::shared_ptr<Places> p, std::shared_ptr<Places::Waiter> w) : places(std::move(p)), waiter(std::move(w)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { places->withdraw(*waiter); }
};

// The place of a new connection of `caller`, at once or once one is free for it; null when it is
// refused, waited too long, its peer went (see `waiter_gone`) or, with TLS, it began with what is
// no hello. While it waits it shows what it sends, kept in `peer` (see `watch_peer`), and one that
// has goes first.
asio::awaitable<Places::SharedPlace> take_place(std::shared_ptr<Gateway> gateway, std::string caller,
                                                tcp::socket* socket, bool tls, WaitingPeer* peer) {
    auto& places = *gateway->places;
    auto now = shown_now(*socket, tls);
    // Closed at once, nothing spent on it.
    if (now == Hello::NotTls) co_return nullptr;
    auto admission = places.admit(caller, now == Hello::Whole, socket->native_handle(), !tls);
    if (admission.let_go) warn_places(places, Places::Event::LetGoFull, admission.let_go_caller, admission.let_go_prefix);
    if (admission.let_go_waiting)
        warn_places(places, Places::Event::LetGoWaiting, admission.let_go_caller, admission.let_go_prefix);
    if (admission.place) co_return admission.place;
    if (!admission.waiter) {
        // Closed at once, nothing written.
        warn_places(places, admission.refusal, caller);
        co_return nullptr;
    }
    Turn turn(gateway->places, std::move(admission.waiter));
    keep_waiting_buffer(*socket);
    peer->buffer_held = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto give_up = Clock::now() + gateway->limits.place_wait;
    bool shown = false;
    for (;;) {
        // Its peer went, or sent more than a waiter keeps, seen by a watch that lost its race.
        if (peer->done) co_return nullptr;
        auto look = places.look(*turn.waiter);
        if (look.let_go)
            warn_places(places, look.let_go_caller == caller ? Places::Event::LetGoOwn : Places::Event::LetGoSlow,
                        look.let_go_caller, look.let_go_prefix);
        if (look.place) {
            // Handed a place as its peer went: the place goes back, to the next.
            if (waiter_gone(socket->native_handle(), tls)) co_return nullptr;
            co_return look.place;
        }
        if (!look.wake) co_return nullptr;
        if (Clock::now() >= give_up) {
            warn_places(places, Places::Event::WaitedTooLong, caller);
            co_return nullptr;
        }
        timer.expires_at(std::min(give_up, look.until));
        auto woke = co_await (watch_peer(socket, tls, shown, peer) || timer.async_wait(asio::use_awaitable) ||
                              abort_cancelled(look.wake));
        if (woke.index() != 0) continue;
        if (std::get<0>(woke) == Peer::Gone) co_return nullptr;
        shown = true;
        places.ready(*turn.waiter);
    }
}

// On the gateway's own threads: the TLS handshake, what a peer can make the gateway compute, on
// the hello already read. The rest of the request costs little, within its limits, and goes back
// to the daemon's loop with the socket, so that a device's request waits behind no one else's
// handshakes but its own. The handshake has what is left of the time since the connection took
// its place, `limit`.
asio::awaitable<void> shake_hands(std::shared_ptr<ws::TlsWs> ws, std::shared_ptr<Gateway> gateway,
                                  Places::SharedPlace permit, asio::ip::address peer,
                                  std::unique_ptr<Places::Ticket> ticket, std::vector<unsigned char> hello,
                                  Clock::time_point limit, SharedPermit descriptor) {
    auto ex = co_await asio::this_coro::executor;
    try {
        // Goes before the socket, as every contender does.
        auto contender = std::move(ticket);
        auto* raw = &beast::get_lowest_layer(*ws);
        // Its wait for one of these threads was the gateway's: its own stage starts now.
        if (!contender->next_stage(ex)) co_return;
        // The rest of the hello and the client's flight; a second hello, after a request to retry
        // with another key exchange, as long again.
        raw->next_stage(2 * waiting_bytes(true));
        {
            auto left = std::max(Clock::duration::zero(), limit - Clock::now());
            Deadline handshake(ex, raw, std::chrono::duration_cast<std::chrono::milliseconds>(left), OnDeadline::Close,
                               contender.get());
            auto [hec, used] = co_await ws->next_layer().next_layer().async_handshake(
                ssl::stream_base::server, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
            handshake.done();
            // Refused for what its hello held: an operator whose clients are refused so sees why.
            if (hec && !raw->hello_refusal().empty())
                warn_places(*gateway->places, raw->hello_malformed() ? Places::Event::HelloMalformed : Places::Event::HelloPast,
                            permit->caller(), {}, raw->hello_refusal());
            if (hec || !raw->is_open()) co_return;
        }
        raw->handshake_over();
        auto home = ws->get_executor();
        // Evicted meanwhile: its close was sent here, and it ends here.
        if (!contender->next_stage(home)) co_return;
        asio::co_spawn(home,
                       serve_http(std::move(ws), std::move(gateway), std::move(permit), peer, std::move(contender),
                                  std::move(descriptor), std::vector<unsigned char>()),
                       asio::detached);
    } catch (...) {
    }
}

// On the daemon's loop: whom the connection counts against, its place (waited for when its
// caller's are all taken), and a TLS connection's hello and budget; then its handshake moves to
// the gateway's own threads, its socket staying with the loop's reactor, which only moves bytes.
// `waiting` is held while the caller is looked up, `descriptor` as long as the socket is open.
// From when it takes its place the connection is a contender and its time limits run.
asio::awaitable<void> serve_remote_connection(tcp::socket socket, std::shared_ptr<Gateway> gateway, SharedPermit waiting,
                                              std::shared_ptr<ssl::context> tls, tcp::endpoint peer,
                                              tcp::endpoint local, std::optional<std::string> known,
                                              SharedPermit descriptor) {
    boost::system::error_code ec;
    std::string caller;
    bool spent = false;
    try {
        // Whom the connection counts against decides whose place it may take, so it is known
        // before any place is taken.
        // A caller known at its accept had its handshakes checked there.
        if (known) {
            caller = std::move(*known);
        } else {
            caller = co_await caller_key(peer, local);
            spent = tls && gateway->handshakes->spent(caller, Clock::now());
        }
    } catch (...) {
        co_return;
    }
    waiting.reset();
    if (spent) {
        budget_refusal(*gateway, caller);
        co_return;
    }
    try {
        // What the connection sent while it waited: its hello, or without TLS its request's first
        // bytes.
        WaitingPeer waited;
        auto permit = co_await take_place(gateway, caller, &socket, static_cast<bool>(tls), &waited);
        if (!permit) co_return;
        auto hello = std::move(waited.bytes);
        auto taken = Clock::now();
        socket.set_option(tcp::no_delay(true), ec);
        auto ex = co_await asio::this_coro::executor;
        if (!tls) {
            auto ws = std::make_shared<ws::PlainWs>(std::move(socket));
            auto* raw = &beast::get_lowest_layer(*ws);
            raw->pace(false);
            if (waited.buffer_held) raw->buffer_was_held();
            auto contender = gateway->places->enter(permit, ex, raw, true);
            co_await serve_http(std::move(ws), std::move(gateway), std::move(permit), peer.address(), std::move(contender),
                                std::move(descriptor), std::move(hello));
            co_return;
        }
        auto ws = std::make_shared<ws::TlsWs>(std::move(socket), *tls);
        auto* raw = &beast::get_lowest_layer(*ws);
        // The handshake takes the first record; whatever came after it is read again, record by
        // record, as what the connection sends later is.
        std::vector<unsigned char> later;
        if (hello_of(hello) == Hello::Whole) {
            auto first = record_size(hello.data());
            later.assign(hello.begin() + static_cast<std::ptrdiff_t>(first), hello.end());
            hello.resize(first);
        }
        raw->pace(true, hello);
        raw->unread(std::move(later));
        if (waited.buffer_held) raw->buffer_was_held();
        ws::refuse_handshake_messages(ws->next_layer().next_layer().native_handle(), *raw, hello_message_most());
        // A contender from here to the end of its request head.
        auto contender = gateway->places->enter(permit, ex, raw, true);
        {
            Deadline hello_read(ex, raw, gateway->limits.tls_handshake, OnDeadline::Close, contender.get());
            bool whole = co_await read_first_record(*raw, hello);
            hello_read.done();
            if (!whole || !raw->is_open()) co_return;
        }
        // A hello whose sender has gone costs nothing: its handshake would be for nobody.
        if (ws::peer_gone(raw->native_handle())) co_return;
        if (!gateway->handshakes->take(caller, Clock::now())) {
            budget_refusal(*gateway, caller);
            co_return;
        }
        auto on = asio::make_strand(gateway->connections);
        // Evicted meanwhile: its close was sent here, and it ends here.
        if (!contender->serve(on)) co_return;
        asio::co_spawn(on,
                       shake_hands(std::move(ws), std::move(gateway), std::move(permit), peer.address(),
                                   std::move(contender), std::move(hello), taken + gateway->limits.tls_handshake,
                                   std::move(descriptor)),
                       asio::detached);
    } catch (...) {
    }
}

// The sockets the gateway may hold at once: the process's limit on descriptors, less those it has
// open now and a reserve for the rest of the daemon, which must never run short because of the
// gateway: a lookup's own socket for each of the `lookups` at most that wait for the kernel's
// answer, and as many again for the authorization store's reads and writes, the log, the command
// line's connections and the audit and transfer files.
std::size_t gateway_descriptors(std::size_t lookups) {
    struct rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    std::size_t open = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++open;
    auto limit = static_cast<std::size_t>(files.rlim_cur);
    auto reserve = open + 2 * lookups;
    return limit > reserve ? limit - reserve : 0;
}

asio::awaitable<void> run_remote_accept_loop(std::shared_ptr<tcp::acceptor> listener, AbortToken shutdown,
                                             std::shared_ptr<Gateway> gateway, std::shared_ptr<ssl::context> tls,
                                             AbortToken accept_done) {
    // Connections whose caller is still being looked up hold no place yet; so many of them at
    // once are more than the gateway would serve.
    auto waiting = std::make_shared<Permits>(gateway->limits.places.capacity);
    std::optional<Clock::time_point> last_accept_warning;
    auto io = listener->get_executor();
    // The stop closes the listener between two of the loop's steps, so the accept under way, or
    // the next one, fails at once; the flag tells the loop it was the stop. Each accept waits on
    // the listener alone: a race of two waits per connection costs more than the connection's
    // refusal does.
    auto loop = co_await asio::this_coro::executor;
    auto waiter = shutdown->on_fire([listener, loop] {
        asio::post(loop, [listener] {
            boost::system::error_code ignored;
            listener->close(ignored);
        });
    });
    while (!shutdown->cancelled.load()) {
        auto strand = new_strand(io);
        auto [ec, socket] = co_await listener->async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (shutdown->cancelled.load()) break;
        if (ec) {
            // A failed accept never ends the gateway: errors of the one new connection are
            // retried at once; running out of descriptors or memory pauses briefly.
            if (classify_accept_error(ec.value()) == AcceptErrorAction::RetryNow) continue;
            if (warning_due(last_accept_warning, Clock::now()))
                common::log::warn(SERVER_TARGET, "remote gateway accept failed; pausing", {{"error", ec.message()}});
            asio::steady_timer pause(io, ACCEPT_PAUSE);
            co_await (pause.async_wait(asio::use_awaitable) || abort_cancelled(shutdown));
            continue;
        }
        set_cloexec(socket.native_handle());
        boost::system::error_code pec, lec;
        auto peer = socket.remote_endpoint(pec);
        auto local = socket.local_endpoint(lec);
        if (pec || lec) continue;
        // Before the process runs short: the daemon's other descriptors stay its own.
        auto descriptor = gateway->descriptors->try_acquire();
        if (!descriptor) {
            warn_places(*gateway->places, Places::Event::Descriptors, unmapped(peer).address().to_string());
            continue;
        }
        // A caller whose handshakes are spent is refused here, costing no more than its accept:
        // a flood of them otherwise stands between the loop and everyone else's connections.
        auto known = caller_now(peer, local);
        if (tls && known && gateway->handshakes->spent(*known, Clock::now())) {
            budget_refusal(*gateway, *known);
            continue;
        }
        auto looking_up = waiting->try_acquire();
        if (!looking_up) {
            warn_places(*gateway->places, Places::Event::Lookups, known.value_or(unmapped(peer).address().to_string()));
            continue;
        }
        asio::co_spawn(strand,
                       serve_remote_connection(std::move(socket), gateway, std::move(looking_up), tls, peer, local,
                                               std::move(known), std::move(descriptor)),
                       asio::detached);
        // The connection just taken is looked up before the next is: a flood that keeps many
        // connections waiting in the backlog would otherwise fill every lookup place with them
        // while the loop accepted, and a device's connection behind them would find none.
        co_await asio::post(loop, asio::use_awaitable);
    }
    if (waiter) shutdown->forget(waiter);
    gateway->closed.store(true);
    std::map<std::string, ActiveConnection> drained;
    {
        std::lock_guard lock(gateway->active_mutex);
        drained.swap(gateway->active_connections);
        for (auto& [_, entry] : drained)
            if (entry.end_signal.listener_count() > 0) entry.end_signal.set();
        drained.clear();
    }
    boost::system::error_code ignored;
    listener->close(ignored);
    accept_done->fire();
}

}  // namespace

std::shared_ptr<Permits::Permit> Permits::try_acquire() {
    auto current = available_.load();
    while (current > 0)
        if (available_.compare_exchange_weak(current, current - 1)) return std::make_shared<Permit>(shared_from_this());
    return nullptr;
}

double HandshakeBudget::refilled(const Bucket& b, Instant now) const {
    // A clock read earlier than the bucket's last use refills nothing.
    if (now <= b.at) return b.tokens;
    return std::min(burst_, b.tokens + per_second_ * std::chrono::duration<double>(now - b.at).count());
}

bool HandshakeBudget::take(const std::string& caller, Instant now) {
    std::lock_guard lock(mutex_);
    if (buckets_.size() >= prune_at_) {
        // Amortised: the map is swept when it has doubled since the last sweep.
        std::erase_if(buckets_, [&](const auto& e) { return refilled(e.second, now) >= burst_; });
        prune_at_ = std::max<std::size_t>(64, buckets_.size() * 2);
    }
    auto [it, fresh] = buckets_.try_emplace(caller, Bucket{burst_, now});
    double tokens = fresh ? burst_ : refilled(it->second, now);
    if (tokens < 1) return false;
    it->second = Bucket{tokens - 1, std::max(now, it->second.at)};
    return true;
}

bool HandshakeBudget::spent(const std::string& caller, Instant now) const {
    std::lock_guard lock(mutex_);
    auto it = buckets_.find(caller);
    return it != buckets_.end() && refilled(it->second, now) < 1;
}

std::optional<std::uint64_t> HandshakeBudget::refusal_warning_due(Instant now) {
    std::lock_guard lock(mutex_);
    ++refusals_since_;
    if (!warning_due(last_refusal_warning_, now)) return std::nullopt;
    return std::exchange(refusals_since_, 0);
}

std::size_t HandshakeBudget::tracked() const {
    std::lock_guard lock(mutex_);
    return buckets_.size();
}

AcceptErrorAction classify_accept_error(int err) {
    switch (err) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptErrorAction::Pause;
        case ECONNABORTED:
        case EINTR:
        case EAGAIN:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ETIMEDOUT:
        case ECONNRESET:
            return AcceptErrorAction::RetryNow;
        default:
            return AcceptErrorAction::Pause;
    }
}

std::string caller_address_key(const asio::ip::address& address) {
    if (address.is_v4()) return address.to_string();
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    // Every host on a link shares fe80::/64: there the address itself tells hosts apart.
    if (v6.is_link_local()) return address.to_string();
    // A host is handed a whole /64 and may take any address in it.
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

std::array<std::string, PREFIXES> caller_prefixes(const std::string& caller) {
    // The callers `caller_address_key` names: an IPv4 address, an IPv6 /64, a link-local address.
    std::string_view text = caller;
    bool slash64 = text.ends_with("/64");
    if (slash64) text.remove_suffix(3);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(std::string(text), ec);
    if (ec || address.is_v4() == slash64) return {caller, caller};
    if (address.is_v4()) {
        auto bytes = address.to_v4().to_bytes();
        bytes[3] = 0;
        auto net = asio::ip::address_v4(bytes).to_string() + "/24";
        return {net, net};
    }
    auto cut = [&](std::size_t bits) {
        auto bytes = address.to_v6().to_bytes();
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bits / 8), bytes.end(), 0);
        return fmt::format("{}/{}", asio::ip::address_v6(bytes).to_string(), bits);
    };
    return {cut(48), cut(56)};
}

std::string json_response(unsigned status, std::string_view body, std::optional<unsigned> retry_after) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\ncontent-type: application/json\r\ncache-control: no-store\r\nconnection: close\r\n",
                                  status, reason(status));
    if (retry_after) out += fmt::format("retry-after: {}\r\n", *retry_after);
    out += fmt::format("content-length: {}\r\ndate: {}\r\n\r\n", body.size(), http_date());
    out.append(body);
    return out;
}

std::optional<std::string> one_header(const Headers& headers, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [n, v] : headers) {
        if (!ascii_iequal(n, name)) continue;
        if (found) return std::nullopt;
        found = v;
    }
    if (!found) return std::nullopt;
    for (unsigned char c : *found)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
    return found;
}

asio::awaitable<std::expected<GatewayHandle, Error>> bind(tcp::endpoint address, std::shared_ptr<DaemonState> state,
                                                         asio::any_io_executor connections, GatewayLimits limits) {
    if (!state->options.server) co_return std::unexpected(Error("server mode required"));
    auto config = *state->options.server;
    if (auto v = validate(config); !v) co_return std::unexpected(Error(v.error()));
    std::shared_ptr<ssl::context> tls;
    if (config.tls_cert && config.tls_key) {
        auto built = build_tls(*config.tls_cert, *config.tls_key);
        if (!built) co_return std::unexpected(std::move(built.error()));
        tls = std::move(*built);
    }
    auto url = validate_endpoint(config.public_url);
    if (!url) co_return std::unexpected(Error(url.error()));
    auto io = co_await asio::this_coro::executor;
    auto listener = std::make_shared<tcp::acceptor>(io);
    boost::system::error_code ec;
    listener->open(address.protocol(), ec);
    if (!ec) set_cloexec(listener->native_handle());
    if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener->bind(address, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return std::unexpected(listener_bind_error(ec.value(), address.port(), true));
    auto local = listener->local_endpoint(ec);
    if (ec) co_return std::unexpected(os_error(ec.value()));
    auto home = paths::tolva_home();
    if (!home) co_return std::unexpected(std::move(home.error()));
    AuthorizationStore store(*home / std::string(AUTHORIZATION_FILE));
    auto pool = std::make_shared<BlockingPool>(4);
    std::expected<void, Error> configured = std::unexpected(Error("authorization store task failed"));
    try {
        auto call = [store, config] { return store.configure(config); };
        configured = co_await on_blocking_pool<std::expected<void, Error>>(*pool, call);
    } catch (...) {
    }
    if (!configured) {
        listener->close(ec);
        co_return std::unexpected(std::move(configured.error()));
    }
    auto gateway = std::make_shared<Gateway>(store, config.authorize_rate_limit, config.max_connections);
    gateway->ws_path = url->path;
    gateway->authorize_path = authorize_path_for(url->path);
    gateway->daemon_state = state;
    gateway->blocking = pool;
    gateway->limits = limits;
    gateway->places = std::make_shared<Places>(limits.places);
    gateway->handshakes = std::make_shared<HandshakeBudget>(limits.handshakes_per_second, limits.handshake_burst);
    // The lookups are as many as the places (the accept loop's).
    auto descriptors = gateway_descriptors(limits.places.capacity);
    auto bounds = limits.places.capacity * 2 + limits.places.waiting + config.max_connections;
    if (descriptors < bounds)
        common::log::warn(SERVER_TARGET,
                          "the limit on open files leaves the gateway fewer sockets than it would hold at most; it "
                          "refuses new connections beyond them",
                          {{"sockets", descriptors}, {"at_most", bounds}});
    gateway->descriptors = std::make_shared<Permits>(descriptors);
    gateway->connections = connections ? std::move(connections) : io;
    GatewayHandle handle{local, std::make_shared<AbortInner>(), std::make_shared<AbortInner>(), gateway};
    asio::co_spawn(asio::make_strand(io), run_remote_accept_loop(listener, handle.shutdown, gateway, tls, handle.accept_done),
                   asio::detached);
    if (test_hooks::gateway_bound) test_hooks::gateway_bound(handle);
    co_return handle;
}

}  // namespace tolva::daemon::remote
