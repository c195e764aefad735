#pragma once
// What a client's TLS hello may hold before the TLS library works through it. Before any
// credential a client chooses what its hello costs the gateway: the library looks each key share
// up in the client's own list of groups, decodes every certificate-authority name and responder
// id into objects of their own, tries each pre-shared-key identity that names the gateway's
// ticket key, and parses lists it never needed at lengths no client sends. A hello whose lists
// pass what any client sends is refused before that, with the alert the library itself sends for
// a message longer than it takes. A second hello (after a request to retry with another key
// exchange) that announces more than a first may be never gets this far on the gateway: the paced
// socket ends its connection at its first record, before the rest is read, and no alert goes out.
// Of the shares it offers, an X25519 one is taken first.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

struct ssl_ctx_st;

namespace tolva::daemon::remote {

// Browsers send about 16 suites, 4 to 7 groups, 2 or 3 key shares, 8 to 11 signature schemes,
// one pre-shared-key identity and no certificate authorities or responder ids; libraries up to
// about 90 suites (OpenSSL's whole list) and 10 groups. Each figure is well past what they send
// and what each costs at it is small beside a handshake, all of them together included.
inline constexpr std::size_t HELLO_SUITES_MOST = 256;
inline constexpr std::size_t HELLO_GROUPS_MOST = 64;
inline constexpr std::size_t HELLO_KEY_SHARES_MOST = 8;
inline constexpr std::size_t HELLO_SIGNATURE_SCHEMES_MOST = 64;
inline constexpr std::size_t HELLO_PSK_IDENTITIES_MOST = 4;
// These two are bounded by their bytes: a single name or identifier may be as dear to decode as
// a list of short ones.
inline constexpr std::size_t HELLO_AUTHORITIES_BYTES_MOST = 256;
inline constexpr std::size_t HELLO_STATUS_REQUEST_BYTES_MOST = 128;
// A hello message, its header counted: what fits in the most a waiting connection keeps of its
// hello, cut into two records (the first as long as a record may be).
std::size_t hello_message_most();

// The extension numbers looked at.
namespace hello_ext {
inline constexpr unsigned STATUS_REQUEST = 5;
inline constexpr unsigned SUPPORTED_GROUPS = 10;
inline constexpr unsigned SIGNATURE_ALGORITHMS = 13;
inline constexpr unsigned PRE_SHARED_KEY = 41;
inline constexpr unsigned CERTIFICATE_AUTHORITIES = 47;
inline constexpr unsigned SIGNATURE_ALGORITHMS_CERT = 50;
inline constexpr unsigned KEY_SHARE = 51;
}  // namespace hello_ext

enum class HelloVerdict : std::uint8_t { Within, PastBounds, Malformed };

// The verdict on a hello from its cipher suites' bytes and the body of each extension it holds
// (`extension(type)`: nothing when absent), and what it was about when it is refused. An
// extension whose lengths do not add up is malformed: the library would refuse it too, and
// nothing here reads past what was given.
struct HelloJudgement {
    HelloVerdict verdict = HelloVerdict::Within;
    std::string_view what;
};
HelloJudgement judge_hello(std::span<const unsigned char> suites,
                           const std::function<std::optional<std::span<const unsigned char>>(unsigned)>& extension);

// Has the TLS library consult the bounds at each hello the context's connections receive, the
// second after a retry request included, before it acts on any of it.
void bound_hellos(ssl_ctx_st* ctx);

}  // namespace tolva::daemon::remote
