#pragma once
// Outbound HTTP(S) on libcurl for every program: one request at a time per call, the body
// streamed to the caller, redirects followed by this client (not by curl) so a policy hook sees
// every hop, and failures sorted into the categories callers report by.
//
// TLS verification is always on. A test may point the process at its own CA file and map host
// names to loopback ports (`set_test_overrides`); nothing else changes where a request goes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::http {

enum class ErrorKind : std::uint8_t {
    Builder,    // the request could not be built (bad URL, bad header value)
    Connect,    // resolving or connecting failed
    Timeout,    // a time limit passed before the response head
    Request,    // sending the request or reading the head failed
    Redirect,   // the redirect policy refused a hop, or too many hops
    Body,       // reading the body failed after the head arrived (time limits included)
    Decode,     // the body could not be decoded as the caller expected
    Status,     // an unsuccessful status, for callers that treat it as a failure
    Cancelled,  // the caller's cancellation check asked to stop, or every transfer was cancelled
};

struct Error {
    ErrorKind kind = ErrorKind::Request;
    bool timeout = false;  // a time limit passed (also for Body)
    bool connect = false;  // the failure happened while connecting
    std::string message;   // for logs and diagnostics; never shown with secrets
    std::string url;       // the URL the failure concerns; empty when none
    std::optional<int> status;
    // The request carried credentials to where they are never sent (plain http to a host that
    // is not loopback, or an address with user information or a backslash): nothing was sent.
    bool credentials_refused = false;
};

struct Header {
    std::string name;  // responses: lower case
    std::string value;
};

struct Response {
    int status = 0;
    std::string url;  // after redirects
    std::vector<Header> headers;
    // The first header of that name (compared without case), if any.
    std::optional<std::string_view> header(std::string_view name) const;
    bool has_header(std::string_view name) const { return header(name).has_value(); }
};

struct RedirectHop {
    std::string_view from;   // the URL that answered with the redirect
    std::string_view to;     // the absolute target
    std::size_t visited;     // URLs requested so far, the first one included
};
// True follows the hop; false makes the redirect answer itself the response.
using RedirectPolicy = std::function<bool(const RedirectHop& hop)>;

struct ClientOptions {
    std::chrono::milliseconds connect_timeout{30000};
    // From sending to the end of the body, every redirect hop included: each hop gets what the
    // earlier ones left, and a hop with nothing left is not sent (Timeout). None: no overall limit.
    std::optional<std::chrono::milliseconds> request_timeout;
    // A request whose bytes sent and received over the last `low_speed_time` (redirect hops and
    // the wait for the head included) average under `low_speed_bytes` a second is a time-out, so
    // a silent or dribbling server cannot hold a call forever. A zero time turns the check off.
    long low_speed_bytes = 1024;
    std::chrono::seconds low_speed_time{30};
    // Hops beyond this are refused; only http and https targets are ever followed.
    std::size_t max_redirects = 10;
    // True: a hop to anything but https is refused (Redirect), so a chain never leaves TLS.
    bool https_redirects_only = false;
    // Decides each hop after the built-in rules; none follows every allowed hop.
    RedirectPolicy redirect_policy;
    // False: a 3xx answer is the response and nothing is followed.
    bool follow_redirects = true;
    std::string user_agent = "Quillary";
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    // Replaces the client's request time limit for this request.
    std::optional<std::chrono::milliseconds> timeout;
    // Body: either text, or `body_size` bytes read from `body_fd` from its current offset.
    std::string body;
    int body_fd = -1;
    std::uint64_t body_size = 0;
    // Sent before and after the bytes of `body_fd` (a multipart envelope around a file).
    std::string body_prefix;
    std::string body_suffix;
    // A new connection, closed after this exchange: a request that must not be repeated is
    // never sent on a connection that may already be dead, where a client would resend it.
    bool fresh_connection = false;
};

// Called once with the final response head before any body byte; false stops the transfer
// (the call then fails with Cancelled).
using HeadHandler = std::function<bool(const Response& head)>;
// Called with each piece of the final response body; false stops the transfer (Cancelled).
using BodyHandler = std::function<bool(std::span<const char> piece)>;
// Polled during the transfer; true stops it (Cancelled).
using CancelCheck = std::function<bool()>;

class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;

    // Sends the request, follows redirects, and streams the final body. Without a body handler
    // the body is read and dropped. An unsuccessful status is not a failure here. A redirect is
    // judged on its head; the body of one that is followed or refused is never read.
    //
    // An `authorization` header goes only to https, or to plain http on a loopback host; a hop
    // to another host drops it, and a hop from https to http while it is set is refused.
    std::expected<Response, Error> send(const Request& request, const BodyHandler& on_body = {},
                                        const HeadHandler& on_head = {}, const CancelCheck& cancelled = {}) const;

    // Sends and reads the whole body into memory, refusing bodies above `limit` bytes (Body).
    std::expected<std::pair<Response, std::string>, Error> fetch(const Request& request, std::size_t limit = 64u << 20,
                                                                 const CancelCheck& cancelled = {}) const;

    const ClientOptions& options() const { return options_; }

private:
    ClientOptions options_;
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

// Test-only routing: a CA file trusted instead of the system's, and "host:port:addr:port"
// entries that send a host's connections to another address. Set once at start.
struct TestOverrides {
    std::string ca_file;
    std::vector<std::string> connect_to;
};
void set_test_overrides(TestOverrides overrides);
// The overrides in force, for the other clients of a program (its WebSocket client) that must
// trust the same test CA.
TestOverrides test_overrides();

// Ends every transfer in flight, within about a second, and fails every later one at once,
// both as Cancelled: a program that exits never waits on a server. It cannot be undone.
void cancel_all_transfers();
bool transfers_cancelled();

// The standard reason phrase of a status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(int status);

// Every byte a tab or 0x20-0xFF except 0x7F: what a header value may carry.
bool valid_header_value(std::string_view value);
// Visible ASCII and tab only.
bool visible_ascii(std::string_view value);

// Resolves a reference (a Location value) against an absolute base URL.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

}  // namespace common::http
