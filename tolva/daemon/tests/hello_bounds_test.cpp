// What the gateway's TLS answers to hellos built byte by byte: the real context, as `build_tls`
// makes it from PEM files, over memory buffers, each hello as a browser or an attacker would send
// it, and a second one after a request to retry.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tolva/daemon/remote/hello_bounds.hpp"
#include "tolva/daemon/remote/server.hpp"
#include "tolva/daemon/tests/peers/client_hello.hpp"
#include "tolva/daemon/tests/support.hpp"
#include "tolva/daemon/ws/paced_socket.hpp"

namespace tolva::daemon::remote {
namespace {

namespace hello = tolva_test::hello;
using hello::Bytes;

// A self-signed P-256 certificate and its key, as PEM files in `dir`.
void write_certificate(const std::filesystem::path& dir) {
    // The curve is part of what the tests see: signature scheme 0x0403, ECDSA on P-256 with
    // SHA-256, is the one this key can answer.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The certificate holds from now for 3600 seconds, so each run has to make a new one.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    auto* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed. Signing comes last because the signature covers every field set
    // above it.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    FILE* f = std::fopen((dir / "cert.pem").c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    f = std::fopen((dir / "key.pem").c_str(), "w");
    // With no cipher and no passphrase callback the key is written unencrypted, so it can be
    // loaded without a prompt.
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    // The certificate took its own reference to the key, so both are released here.
    X509_free(cert);
    EVP_PKEY_free(key);
}

// What the server's first record says: its own hello (and which group it took), a request to
// retry (and for which group), or an alert (and its description).
struct Answer {
    // The order is tied to the table of names in the printing operator, which is indexed by this
    // value.
    enum Kind { ServerHello, Retry, Alert, Nothing } kind = Nothing;
    // A group number for a hello or a retry, the description byte for an alert, and 0 when the
    // record named no group or could not be told. Equality compares it too, so the right kind with
    // the wrong group fails a test.
    unsigned value = 0;
    bool operator==(const Answer&) const = default;
};

// GoogleTest prints both sides of a failed comparison through this, so a wrong answer shows as
// words, such as "retry 29", and not as raw bytes.
std::ostream& operator<<(std::ostream& o, const Answer& a) {
    static const char* names[] = {"server hello", "retry", "alert", "nothing"};
    return o << names[a.kind] << " " << a.value;
}

Answer server_hello(unsigned group) { return {Answer::ServerHello, group}; }
Answer retry(unsigned group) { return {Answer::Retry, group}; }
Answer alert(unsigned description) { return {Answer::Alert, description}; }

// The group of a ServerHello's key share (a retry request names one alone), from its extensions.
Answer read_answer(const Bytes& out) {
    // An unencrypted alert record is exactly 7 bytes: a five-byte record header, the level at 5
    // and the description at 6. Anything shorter has nothing to tell and counts as Nothing.
    if (out.size() < 7) return {};
    if (out[0] == 0x15) return alert(out[6]);
    // Record type 0x16 is a handshake and message type 0x02 a ServerHello. A request to retry has
    // that same message type and differs only in its random.
    if (out[0] != 0x16 || out[5] != 0x02) return {};
    // The fixed random of a request to retry.
    static const unsigned char RETRY[] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                          0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                          0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
    // Five bytes of record header and four of message header. The two-byte version follows at 9,
    // so the random fills 11 to 42 and the session id's length stands at 43.
    std::size_t at = 9;  // record header, message header
    const bool is_retry = out.size() >= at + 2 + 32 && std::equal(RETRY, RETRY + 32, out.begin() + at + 2);
    at += 2 + 32;
    // The checked access throws on an answer cut short here, which fails the test instead of
    // reading past the buffer. With a 32-byte session id, the position goes from 43 to 76, and
    // after suite and compression to 79.
    at += 1 + out.at(at);  // session id
    at += 3;               // suite, compression
    // The end of the extensions as their own length field gives it. In the example above the
    // length is at 79 and 80, and the first extension starts at 81.
    std::size_t end = at + 2 + ((std::size_t{out.at(at)} << 8) | out.at(at + 1));
    at += 2;
    // Held both to the declared end and to the bytes at hand, since the declared length may run
    // past what was written.
    while (at + 4 <= end && at + 4 <= out.size()) {
        unsigned type = (unsigned{out[at]} << 8) | out[at + 1];
        std::size_t n = (std::size_t{out[at + 2]} << 8) | out[at + 3];
        // Type 51 is the key share. Its body starts with the group, right after the extension's
        // four bytes of type and length, in a ServerHello as in a retry, so the rest of the body
        // is not needed.
        if (type == 51 && at + 6 <= out.size()) {
            unsigned group = (unsigned{out[at + 4]} << 8) | out[at + 5];
            return is_retry ? retry(group) : server_hello(group);
        }
        at += 4 + n;
    }
    // No key share was found: the kind is still known, and group 0 matches none that a test
    // expects.
    return {is_retry ? Answer::Retry : Answer::ServerHello, 0};
}

// One connection's server side with no network: what the client sends goes into one memory buffer
// and what the server writes is taken from the other. The handshake's state stays between calls of
// `send`, which is how a second hello reaches the same connection after a retry.
struct Server {
    std::shared_ptr<boost::asio::ssl::context> ctx;
    boost::asio::io_context io;
    ws::PacedSocket paced{io};
    SSL* ssl = nullptr;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    explicit Server(std::shared_ptr<boost::asio::ssl::context> c) : ctx(std::move(c)) {
        ssl = SSL_new(ctx->native_handle());
        // The SSL object owns both buffers from here on, so the destructor frees it alone. Freeing
        // them separately would free them twice.
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
        // As the gateway has it: the socket notes each hello's length.
        ws::refuse_handshake_messages(ssl, paced);
    }
    // Runs before the members are destroyed, so the SSL object is gone before the socket it was
    // tied to in the constructor.
    ~Server() { SSL_free(ssl); }
    // Feeds the records in, lets the handshake go as far as it can and judges the first record
    // that comes out. The handshake's own result is ignored: after its answer the server usually
    // just waits for more input, and a refusal shows as an alert.
    Answer send(const Bytes& records) {
        BIO_write(in, records.data(), static_cast<int>(records.size()));
        (void)SSL_do_handshake(ssl);
        // A refused hello leaves entries in the thread's OpenSSL error queue, which would
        // otherwise be there for the next connection on this thread.
        ERR_clear_error();
        // Everything pending is taken, not only the first record, so that the answer to a second
        // hello starts at the beginning of the buffer.
        Bytes bytes(static_cast<std::size_t>(BIO_ctrl_pending(out)));
        if (!bytes.empty()) BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
        return read_answer(bytes);
    }
};

// The certificate and the TLS context are made once for all tests of the suite, as they do not
// change, while each hello judged through `answer` gets a connection of its own. The statics are
// pointers so that their lifetime runs from the suite's set-up to its tear-down.
class HelloBounds : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new testing::TempHome();
        write_certificate(dir->root());
        auto built = build_tls((dir->root() / "cert.pem").string(), (dir->root() / "key.pem").string());
        ASSERT_TRUE(built) << built.error().chain();
        context = new std::shared_ptr<boost::asio::ssl::context>(*built);
    }
    static void TearDownTestSuite() {
        delete context;
        delete dir;
    }
    // `per_record` defaults to 16384, the most plaintext one TLS record may carry.
    static Answer answer(const hello::Spec& spec, std::size_t per_record = 16384) {
        Server server(*context);
        return server.send(hello::records(hello::message(spec), per_record));
    }
    static inline testing::TempHome* dir = nullptr;
    static inline std::shared_ptr<boost::asio::ssl::context>* context = nullptr;
};

// `n` consecutive numbers from `first`: values(3, 0x0100) gives 0x0100, 0x0101 and 0x0102. They
// serve as filler that makes a list long, with an entry the server knows added after them.
std::vector<std::uint16_t> values(std::size_t n, std::uint16_t first) {
    std::vector<std::uint16_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint16_t>(first + i));
    return out;
}

// An OCSP responder id by a key hash of `n` bytes: [2] EXPLICIT OCTET STRING, `n` + 4 bytes.
Bytes key_hash_responder(std::size_t n) {
    // Both lengths are single DER bytes, which reach 127, so `n` may be 125 at most. For n = 5 the
    // id is a2 07 04 05 and five bytes of 5a, nine in all.
    Bytes id{0xa2, static_cast<unsigned char>(n + 2), 0x04, static_cast<unsigned char>(n)};
    id.resize(4 + n, 0x5a);
    return id;
}

// Each row changes a default hello in one respect and states the exact answer. Rows that go one
// entry past a bound still end their list with something the server could use where that matters,
// so the refusal comes from the count and not from a lack of common ground.
TEST_F(HelloBounds, EachListIsHeldToItsBoundAndAHelloAtEveryBoundIsServed) {
    struct Row {
        const char* what;
        std::function<void(hello::Spec&)> change;
        Answer expected;
    };
    // Leaves `n` - 1 entries in the list, not `n`: with n = 4 it makes entries 0, 1 and 2. That is
    // why the identities row asks for the bound plus 2 to get one more than the bound.
    auto more = [](auto& list, std::size_t n, auto make) {
        list.clear();
        for (std::size_t i = 0; i + 1 < n; ++i) list.push_back(make(i));
    };
    const Answer served = server_hello(hello::X25519), past = alert(SSL_AD_ILLEGAL_PARAMETER);
    const std::vector<Row> rows{
        {"a plain X25519 hello", [](hello::Spec&) {}, served},
        {"a browser's", [](hello::Spec& s) { s = hello::browser(); }, served},
        {"a P-256 share alone", [](hello::Spec& s) { s.groups = {hello::P256}; }, server_hello(hello::P256)},
        {"a P-384 share first, X25519 listed: asked to retry with X25519",
         [](hello::Spec& s) { s.groups = {hello::P384, hello::P521, hello::P256, hello::X25519}; }, retry(hello::X25519)},
        {"valid shares, P-384 first: the X25519 one is taken",
         [](hello::Spec& s) {
             s.groups = {hello::P384, hello::X448, hello::P256, hello::X25519};
             // Every listed group gets a proper share, so the answer shows the server's own
             // preference and not the client's order.
             for (auto g : s.groups) s.shares.emplace_back(g, hello::share_of(g));
         },
         server_hello(hello::X25519)},
        {"a P-256 share before an X25519 one: the X25519 one is taken",
         [](hello::Spec& s) {
             s.groups = {hello::P256, hello::X25519};
             for (auto g : s.groups) s.shares.emplace_back(g, hello::share_of(g));
         },
         server_hello(hello::X25519)},
        {"only P-384 and X448", [](hello::Spec& s) { s.groups = {hello::P384, hello::X448}; },
         alert(SSL_AD_HANDSHAKE_FAILURE)},
        {"the most cipher suites",
         [](hello::Spec& s) {
             // The filler and the one real suite, 0x1301, make exactly the bound. The real one
             // comes last, so the hello is served only if the list is read to its end.
             s.suites = values(HELLO_SUITES_MOST - 1, 0x0100);
             s.suites.push_back(0x1301);
         },
         served},
        {"one cipher suite more",
         [](hello::Spec& s) {
             s.suites = values(HELLO_SUITES_MOST, 0x0100);
             s.suites.push_back(0x1301);
         },
         past},
        {"one group more",
         [](hello::Spec& s) {
             s.groups = values(HELLO_GROUPS_MOST, 0x0200);
             s.groups.push_back(hello::X25519);
             // Only one share is sent for the long group list, so the number of shares cannot be
             // what gets this hello refused.
             s.shares = {{hello::X25519, hello::share_of(hello::X25519)}};
         },
         past},
        {"one key share more",
         [](hello::Spec& s) {
             s.groups = values(HELLO_KEY_SHARES_MOST, 0x0200);
             // TLS wants each share's group listed among the groups, so the list grows with the
             // shares.
             s.groups.push_back(hello::X25519);
             for (auto g : s.groups) s.shares.emplace_back(g, g == hello::X25519 ? hello::share_of(g) : Bytes(32, 1));
         },
         past},
        {"one signature scheme more",
         [](hello::Spec& s) {
             s.signature_schemes = values(HELLO_SIGNATURE_SCHEMES_MOST, 0x0900);
             s.signature_schemes.push_back(0x0403);
         },
         past},
        {"one certificate signature scheme more",
         [](hello::Spec& s) { s.certificate_schemes = values(HELLO_SIGNATURE_SCHEMES_MOST + 1, 0x0900); }, past},
        {"certificate authorities past their bytes",
         [&](hello::Spec& s) { more(s.authorities, HELLO_AUTHORITIES_BYTES_MOST / 10, [](std::size_t) { return hello::common_name("ab"); }); },
         past},
        {"a status request past its bytes",
         [&](hello::Spec& s) {
             s.status_request = true;
             // Each id takes four bytes, two of its own and two of length. If the bound divides by
             // four, the entries take the bound less 4, and the five fixed bytes of the extension
             // bring it to one byte past.
             more(s.responder_ids, HELLO_STATUS_REQUEST_BYTES_MOST / 4, [](std::size_t) { return Bytes{0xa1, 0x00}; });
         },
         past},
        // A single responder id by its key hash, valid DER the library decodes: the extension is its
        // type, the id list's length, the id's, the id and the empty request extensions' length.
        {"a status request of exactly its bytes",
         [](hello::Spec& s) {
             s.status_request = true;
             // The 11 bytes taken off are 1 for the type, 2 for each of the three lengths and 4
             // for the DER headers of the id. Taking off 10 in the next row gives one byte more.
             s.responder_ids = {key_hash_responder(HELLO_STATUS_REQUEST_BYTES_MOST - 11)};
         },
         served},
        {"a status request of a byte more",
         [](hello::Spec& s) {
             s.status_request = true;
             s.responder_ids = {key_hash_responder(HELLO_STATUS_REQUEST_BYTES_MOST - 10)};
         },
         past},
        {"one identity more",
         [&](hello::Spec& s) { more(s.psk_identities, HELLO_PSK_IDENTITIES_MOST + 2, [](std::size_t i) { return Bytes(40, static_cast<unsigned char>(i)); }); },
         past},
        {"every bound at once", [](hello::Spec& s) { s = hello::at_every_bound(); }, served},
    };
    for (const auto& row : rows) {
        // A new hello for each row, so that no change carries over to the next.
        hello::Spec spec;
        row.change(spec);
        EXPECT_EQ(answer(spec), row.expected) << row.what;
    }
}

TEST_F(HelloBounds, MalformedListsAreRefusedAsTheLibraryWould) {
    // Lengths that do not add up: the key shares' list claims more than it holds.
    struct Row {
        const char* what;
        std::function<void(Bytes&)> spoil;
    };
    auto spec = hello::Spec();
    auto whole = hello::message(spec);
    // The key-share extension's body: its type, then its length, then the list's length.
    auto find = [&](const Bytes& m, unsigned type) {
        // Finds where an extension starts by its type and by two zero bytes: the high byte of its
        // length and that of its list's length. It therefore works only while both are under 256
        // bytes. From the index returned, the list's length is at 4 and 5, and the rows alter its
        // low byte.
        for (std::size_t i = 0; i + 4 < m.size(); ++i)
            if (m[i] == (type >> 8) && m[i + 1] == (type & 0xff) && m[i + 2] == 0 && m[i + 4] == 0) return i;
        return std::size_t{0};
    };
    const std::vector<Row> rows{
        {"a key share list longer than its extension", [&](Bytes& m) { m[find(m, 51) + 5] += 1; }},
        {"a group list of an odd length", [&](Bytes& m) { m[find(m, 10) + 5] -= 1; }},
    };
    for (const auto& row : rows) {
        // Only a length byte is altered in a fresh copy, and no byte is added or removed, so the
        // lengths around it still add up and the list is the one thing wrong.
        auto m = whole;
        row.spoil(m);
        Server server(*context);
        auto got = server.send(hello::records(m));
        EXPECT_EQ(got.kind, Answer::Alert) << row.what;
        EXPECT_EQ(got.value, unsigned{SSL_AD_DECODE_ERROR}) << row.what;
    }
}

// Both hellos go to one server, the first listing X25519 without a share so that a retry must
// follow. The second is the first with the row's change and the share asked for.
TEST_F(HelloBounds, ASecondHelloIsHeldToTheBoundsAndToAFirstHellosLength) {
    // Asked to retry by a first hello of no share, the client's second is held as its first is.
    struct Row {
        const char* what;
        std::function<void(hello::Spec&)> change;
        Answer expected;
    };
    const std::vector<Row> rows{
        {"a second hello as its first was, with its share", [](hello::Spec&) {}, server_hello(hello::X25519)},
        {"one group more",
         [](hello::Spec& s) {
             s.groups = values(HELLO_GROUPS_MOST, 0x0200);
             s.groups.push_back(hello::X25519);
         },
         alert(SSL_AD_ILLEGAL_PARAMETER)},
        {"longer than a first hello may be: padded past it",
         [](hello::Spec& s) {
             // Well within each list's bound, a message past the length alone.
             s.padding = hello_message_most();
         },
         alert(SSL_AD_ILLEGAL_PARAMETER)},
        {"as long as a first hello may be",
         [](hello::Spec& s) {
             s.padding = 0;
             // The 4 is the padding extension's own type and length. If the most were 1000 and the
             // unpadded hello 200, the padding would be 796, and 200 + 4 + 796 lands exactly on
             // the bound.
             auto n = hello::message(s).size() + 4;
             s.padding = hello_message_most() - n;
         },
         server_hello(hello::X25519)},
    };
    for (const auto& row : rows) {
        Server server(*context);
        hello::Spec first;
        first.groups = {hello::X25519};
        first.no_shares = true;
        // Without this retry the next hello would not be a second one and the row would prove
        // nothing, so the test stops here.
        ASSERT_EQ(server.send(hello::records(hello::message(first))), retry(hello::X25519)) << row.what;
        hello::Spec second = first;
        second.no_shares = false;
        row.change(second);
        // Set after the row's change, so that every row sends the X25519 share, even the one whose
        // group list starts with filler.
        second.shares = {{hello::X25519, hello::share_of(hello::X25519)}};
        EXPECT_EQ(server.send(hello::records(hello::message(second))), row.expected) << row.what;
    }
}

// Calls the judgement directly with a suite list and a lookup of extension bodies, so that bodies
// of a few bytes can be tried without a whole hello around them.
TEST(HelloJudgement, ListsAreCountedAndNothingIsReadPastWhatWasGiven) {
    auto ext = [](std::vector<std::pair<unsigned, Bytes>> given) {
        // The lookup keeps its own copy of the bodies and hands out views into it, so a view is
        // good only as long as the lookup lives. Here that is until the end of the expression that
        // calls the judgement.
        return [given](unsigned type) -> std::optional<std::span<const unsigned char>> {
            for (const auto& [t, b] : given)
                if (t == type) return std::span<const unsigned char>(b);
            return std::nullopt;
        };
    };
    // Two bytes make one suite, so this is the bound exactly, and two bytes more are one suite
    // past it. All are the same number, so entries are counted whether or not they repeat.
    Bytes suites(2 * HELLO_SUITES_MOST, 0x13);
    EXPECT_EQ(judge_hello(suites, ext({})).verdict, HelloVerdict::Within);
    suites.resize(suites.size() + 2);
    EXPECT_EQ(judge_hello(suites, ext({})).verdict, HelloVerdict::PastBounds);
    struct Row {
        unsigned type;
        Bytes body;
        HelloVerdict expected;
    };
    // Each body starts with its list's two-byte length. A share of one byte takes 2 for the group,
    // 2 for its length and 1 of key, so 5 is right, while 6 claims a byte that is not there. An
    // identity of one byte takes 2 + 1 + 4 for its age, which makes 7, and an empty binder list
    // follows. In the Malformed row for it, the age has only three bytes.
    const std::vector<Row> rows{
        {hello_ext::SUPPORTED_GROUPS, {}, HelloVerdict::Malformed},
        {hello_ext::SUPPORTED_GROUPS, {0x00}, HelloVerdict::Malformed},
        {hello_ext::SUPPORTED_GROUPS, {0x00, 0x02, 0x00, 0x1d}, HelloVerdict::Within},
        {hello_ext::SUPPORTED_GROUPS, {0x00, 0x04, 0x00, 0x1d}, HelloVerdict::Malformed},
        {hello_ext::KEY_SHARE, {0x00, 0x00}, HelloVerdict::Within},
        {hello_ext::KEY_SHARE, {0x00, 0x05, 0x00, 0x1d, 0x00, 0x01, 0x09}, HelloVerdict::Within},
        {hello_ext::KEY_SHARE, {0x00, 0x05, 0x00, 0x1d, 0x00, 0x02, 0x09}, HelloVerdict::Malformed},
        {hello_ext::KEY_SHARE, {0x00, 0x06, 0x00, 0x1d, 0x00, 0x01, 0x09}, HelloVerdict::Malformed},
        {hello_ext::PRE_SHARED_KEY, {0x00, 0x07, 0x00, 0x01, 0x61, 0, 0, 0, 0, 0x00, 0x00}, HelloVerdict::Within},
        {hello_ext::PRE_SHARED_KEY, {0x00, 0x06, 0x00, 0x01, 0x61, 0, 0, 0}, HelloVerdict::Malformed},
        {hello_ext::CERTIFICATE_AUTHORITIES, {0x00, 0x03, 0x00, 0x01, 0x30}, HelloVerdict::Within},
        {hello_ext::CERTIFICATE_AUTHORITIES, {0x00, 0x03, 0x00, 0x02, 0x30}, HelloVerdict::Malformed},
    };
    for (const auto& row : rows) {
        // The suite list is empty here, and the rows expected Within show that this alone is no
        // reason to refuse.
        EXPECT_EQ(judge_hello({}, ext({{row.type, row.body}})).verdict, row.expected)
            << row.type << " of " << row.body.size() << " bytes";
    }
}

}  // namespace
}  // namespace tolva::daemon::remote
