#include "tolva/daemon/remote/hello_bounds.hpp"

#include <openssl/ssl.h>

#include "tolva/daemon/remote/waiting.hpp"
#include "tolva/daemon/ws/paced_socket.hpp"

namespace tolva::daemon::remote {

namespace {

// A reader over one extension's body that never reads past it.
struct Reader {
    std::span<const unsigned char> bytes;
    bool failed = false;
    std::size_t left() const { return bytes.size(); }
    unsigned u8() {
        if (bytes.size() < 1) return fail();
        unsigned v = bytes[0];
        bytes = bytes.subspan(1);
        return v;
    }
    unsigned u16() {
        if (bytes.size() < 2) return fail();
        unsigned v = (unsigned{bytes[0]} << 8) | bytes[1];
        bytes = bytes.subspan(2);
        return v;
    }
    void skip(std::size_t n) {
        if (bytes.size() < n) {
            fail();
            return;
        }
        bytes = bytes.subspan(n);
    }
    // The next `n` bytes as a reader of their own.
    Reader sub(std::size_t n) {
        if (bytes.size() < n) {
            fail();
            return Reader{{}, true};
        }
        Reader r{bytes.first(n)};
        bytes = bytes.subspan(n);
        return r;
    }
    unsigned fail() {
        failed = true;
        bytes = {};
        return 0;
    }
};

// How many entries a list of two-byte values behind a two-byte length holds, which must be the
// whole body; nothing when its lengths do not add up.
std::optional<std::size_t> u16_list(std::span<const unsigned char> body) {
    Reader r{body};
    auto n = r.u16();
    if (r.failed || n != r.left() || n % 2 != 0) return std::nullopt;
    return n / 2;
}

// Entries of `inner`-length-prefixed items in a list behind a two-byte length, each followed by
// `trailer` bytes; nothing when the lengths do not add up.
std::optional<std::size_t> prefixed_items(Reader& list, bool inner_u16, std::size_t before, std::size_t trailer) {
    std::size_t count = 0;
    while (list.left() > 0) {
        list.skip(before);
        auto n = inner_u16 ? list.u16() : list.u8();
        list.skip(n);
        list.skip(trailer);
        if (list.failed) return std::nullopt;
        ++count;
    }
    return count;
}

HelloJudgement past(std::string_view what) { return {HelloVerdict::PastBounds, what}; }
HelloJudgement malformed(std::string_view what) { return {HelloVerdict::Malformed, what}; }

// Whether the hello's key shares, already found to add up, hold one of X25519.
bool offers_x25519_share(SSL* ssl) {
    const unsigned char* body = nullptr;
    std::size_t n = 0;
    if (SSL_client_hello_get0_ext(ssl, hello_ext::KEY_SHARE, &body, &n) != 1) return false;
    Reader r{{body, n}};
    r.u16();
    while (r.left() > 0 && !r.failed) {
        auto group = r.u16();
        r.skip(r.u16());
        if (!r.failed && group == 0x001d) return true;
    }
    return false;
}

int on_hello(SSL* ssl, int* alert, void*) {
    // The message as the library reassembled it, seen as it came in: a first hello is bounded by
    // what a waiting connection keeps, a second by what the socket let its first record announce;
    // this holds the bound where no socket watched for that announcement.
    auto* paced = ws::paced_socket_of(ssl);
    if (paced && paced->longest_hello() > hello_message_most()) {
        paced->hello_refused("hello length", false);
        *alert = SSL_AD_ILLEGAL_PARAMETER;
        return SSL_CLIENT_HELLO_ERROR;
    }
    const unsigned char* suites = nullptr;
    const std::size_t suite_bytes = SSL_client_hello_get0_ciphers(ssl, &suites);
    auto judgement = judge_hello({suites, suite_bytes}, [ssl](unsigned type) -> std::optional<std::span<const unsigned char>> {
        const unsigned char* body = nullptr;
        std::size_t n = 0;
        if (SSL_client_hello_get0_ext(ssl, type, &body, &n) != 1) return std::nullopt;
        return std::span<const unsigned char>(body, n);
    });
    switch (judgement.verdict) {
        case HelloVerdict::Within:
            // The library takes the client's first share of a group the server offers: a P-256 one
            // listed before an X25519 one costs a fifth more.
            if (offers_x25519_share(ssl)) SSL_set1_groups_list(ssl, "X25519");
            return SSL_CLIENT_HELLO_SUCCESS;
        case HelloVerdict::Malformed:
            if (paced) paced->hello_refused(judgement.what, true);
            *alert = SSL_AD_DECODE_ERROR;
            return SSL_CLIENT_HELLO_ERROR;
        case HelloVerdict::PastBounds:
            break;
    }
    if (paced) paced->hello_refused(judgement.what, false);
    *alert = SSL_AD_ILLEGAL_PARAMETER;
    return SSL_CLIENT_HELLO_ERROR;
}

}  // namespace

std::size_t hello_message_most() { return waiting_bytes(true) - 2 * HELLO_HEADER; }

HelloJudgement judge_hello(std::span<const unsigned char> suites,
                           const std::function<std::optional<std::span<const unsigned char>>(unsigned)>& extension) {
    if (suites.size() / 2 > HELLO_SUITES_MOST) return past("cipher suites");
    for (unsigned type : {hello_ext::SUPPORTED_GROUPS, hello_ext::SIGNATURE_ALGORITHMS, hello_ext::SIGNATURE_ALGORITHMS_CERT}) {
        auto body = extension(type);
        if (!body) continue;
        auto n = u16_list(*body);
        const char* what = type == hello_ext::SUPPORTED_GROUPS ? "supported groups"
                           : type == hello_ext::SIGNATURE_ALGORITHMS ? "signature algorithms"
                                                                     : "certificate signature algorithms";
        if (!n) return malformed(what);
        if (*n > (type == hello_ext::SUPPORTED_GROUPS ? HELLO_GROUPS_MOST : HELLO_SIGNATURE_SCHEMES_MOST)) return past(what);
    }
    if (auto body = extension(hello_ext::KEY_SHARE)) {
        Reader r{*body};
        auto n = r.u16();
        if (r.failed || n != r.left()) return malformed("key shares");
        auto shares = prefixed_items(r, true, 2, 0);
        if (!shares) return malformed("key shares");
        if (*shares > HELLO_KEY_SHARES_MOST) return past("key shares");
    }
    if (auto body = extension(hello_ext::CERTIFICATE_AUTHORITIES)) {
        if (body->size() > HELLO_AUTHORITIES_BYTES_MOST) return past("certificate authorities");
        Reader r{*body};
        auto n = r.u16();
        if (r.failed || n != r.left() || !prefixed_items(r, true, 0, 0)) return malformed("certificate authorities");
    }
    if (auto body = extension(hello_ext::STATUS_REQUEST)) {
        if (body->size() > HELLO_STATUS_REQUEST_BYTES_MOST) return past("status request");
    }
    if (auto body = extension(hello_ext::PRE_SHARED_KEY)) {
        Reader r{*body};
        auto n = r.u16();
        auto identities = r.sub(n);
        if (r.failed) return malformed("pre-shared keys");
        // Each identity is followed by its obfuscated age.
        auto count = prefixed_items(identities, true, 0, 4);
        if (!count) return malformed("pre-shared keys");
        if (*count > HELLO_PSK_IDENTITIES_MOST) return past("pre-shared keys");
    }
    return {};
}

void bound_hellos(SSL_CTX* ctx) { SSL_CTX_set_client_hello_cb(ctx, on_hello, nullptr); }

}  // namespace tolva::daemon::remote
