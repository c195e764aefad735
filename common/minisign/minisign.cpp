/*
 * Parses minisign public keys and signature files into fixed-size byte arrays, then checks a
 * message or a file against them with libsodium. Parsing settles lengths and algorithm letters, so
 * the verifying functions work on complete arrays. Both of them compare key ids first, then check
 * the Ed25519 signature over the raw message or its digest, and last the global signature that
 * ties the trusted comment to the first signature. Failures come back as the error text of
 * std::expected.
 */
#include "common/minisign/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/base64/base64.hpp"

namespace common::minisign {

namespace {

// When several threads verify at the same time, one runs sodium_init and the others wait until it
// has returned.
void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Fails only when no random source exists; verification needs none.
        if (sodium_init() < 0) return;
    });
}

// The views point into text, so the caller's buffer must outlive them. Blank lines are kept as
// empty views, because parse_signature finds its parts by line number; a final line feed adds no
// extra line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The signed bytes are the 64 signature bytes followed directly by the comment, so "release 1.2.3"
// makes a 77-byte message. A comment moved over from another signature therefore fails here.
std::expected<void, std::string> check_global(const PublicKey& key, const Signature& sig) {
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0) {
        return std::unexpected(std::string("the trusted comment's signature does not verify"));
    }
    return {};
}

// The id is read from the signature text and proves nothing by itself; comparing it first gives a
// mixed-up key its own message.
std::expected<void, std::string> check_key(const PublicKey& key, const Signature& sig) {
    if (key.key_id != sig.key_id) {
        return std::unexpected(std::string("the signature was made with another key than the configured one"));
    }
    return {};
}

}  // namespace

// Uses the first line that is neither blank nor an untrusted comment and ignores what follows.
// Without such a line key_line stays empty and cannot reach the 42 bytes required below.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    auto lines = lines_of(text);
    std::string_view key_line;
    for (auto line : lines) {
        line = trim(line);
        if (line.empty() || line.starts_with("untrusted comment:")) continue;
        key_line = line;
        break;
    }
    auto raw = base64::decode(key_line);
    if (!raw) return std::unexpected(std::string("the public key is not valid base64"));
    // 42 bytes are 2 algorithm letters, 8 bytes of key id and 32 bytes of key, which fixes the
    // offsets 2 and 10 used by the copies.
    if (raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return std::unexpected(std::string("the public key is not an Ed25519 minisign key"));
    }
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: ")) {
        return std::unexpected(std::string("the signature is not a minisign signature"));
    }
    auto sig = base64::decode(trim(lines[1]));
    if (!sig) return std::unexpected(std::string("the signature is not valid base64"));
    // 74 bytes are 2 letters, 8 of key id and 64 of signature. A lower-case 'd' marks the legacy
    // form, 'D' the prehashed one.
    if (sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
        return std::unexpected(std::string("the signature uses an unsupported algorithm"));
    }
    auto global = base64::decode(trim(lines[3]));
    if (!global || global->size() != 64) return std::unexpected(std::string("the global signature is not valid base64"));
    Signature out;
    out.prehashed = (*sig)[1] == 'D';
    std::memcpy(out.key_id.data(), sig->data() + 2, 8);
    std::memcpy(out.signature.data(), sig->data() + 10, 64);
    // 17 is the length of "trusted comment: " with its space. The rest is not trimmed, since the
    // global signature covers those exact bytes.
    out.trusted_comment = std::string(lines[2].substr(17));
    std::memcpy(out.global_signature.data(), global->data(), 64);
    return out;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view message) {
    init();
    if (auto k = check_key(key, sig); !k) return k;
    int rc;
    if (sig.prehashed) {
        // The digest length is part of what was signed: verify_file has to use the same size for
        // its streamed digest.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        rc = crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size(), key.key.data());
    }
    if (rc != 0) return std::unexpected(std::string("the signature does not verify"));
    return check_global(key, sig);
}

std::expected<void, std::string> verify_file(const PublicKey& key, const Signature& sig,
                                             const std::filesystem::path& path) {
    init();
    if (auto k = check_key(key, sig); !k) return k;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("cannot open the signed file: " + std::string(std::strerror(errno)));
    // Closes the descriptor on each of the many returns below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (sig.prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<unsigned char> buf(1 << 20);
        for (;;) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            // A signal that interrupts the read is no error; the digest state is untouched and the
            // read is repeated.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected("cannot read the signed file: " + std::string(std::strerror(errno)));
            if (n == 0) break;
            crypto_generichash_update(&state, buf.data(), static_cast<std::size_t>(n));
        }
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&state, digest, sizeof digest);
        if (crypto_sign_verify_detached(sig.signature.data(), digest, sizeof digest, key.key.data()) != 0) {
            return std::unexpected(std::string("the signature does not verify"));
        }
        return check_global(key, sig);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(std::string("cannot inspect the signed file"));
    // mmap refuses a length of zero, so an empty file is verified as an empty message.
    if (st.st_size == 0) return verify(key, sig, std::string_view());
    void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return std::unexpected(std::string("cannot map the signed file"));
    // verify reads the mapping, so it has to finish before munmap; the result keeps no view into
    // the mapped bytes.
    auto r = verify(key, sig, std::string_view(static_cast<const char*>(map), static_cast<std::size_t>(st.st_size)));
    ::munmap(map, static_cast<std::size_t>(st.st_size));
    return r;
}

}  // namespace common::minisign
