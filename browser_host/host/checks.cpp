// The host's pure rules: origins, request shape, reply records, the lease owner and the
// browser.connect checks.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include "browser_host/config.hpp"
#include "browser_host/host/host.hpp"
#include "common/random/random.hpp"

namespace bridge::host {

bool trusted_origin(std::string_view origin) {
    for (const auto& entry : extension_hosts())
        if (entry.origin == origin) return true;
    return false;
}

namespace {

// chmod through a descriptor opened without following links, so a folder swapped for a link
// after the check is refused instead of changing the link's target.
std::expected<void, IoError> make_private(const std::filesystem::path& path) {
    // A link at the last step fails with ELOOP or ENOTDIR, depending on which flag the kernel
    // applies first, so both mean the same refusal below.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(invalid("Unsafe bridge directory."));
        return std::unexpected(os_error(errno));
    }
    int rc = ::fchmod(fd, 0700);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(os_error(err));
    return {};
}

// Unsigned is tried first because nlohmann's is_number_integer() is also true for unsigned values,
// and a huge one read as signed would wrap. A float such as 1.0 is refused.
bool is_integer_equal(const nlohmann::json& v, std::int64_t expected) {
    if (v.is_number_unsigned()) return expected >= 0 && v.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
    if (v.is_number_integer()) return v.get<std::int64_t>() == expected;
    return false;
}

// Decodes the next code point of valid UTF-8 (nlohmann guarantees validity for parsed text).
char32_t next_code_point(std::string_view s, std::size_t& i) {
    // The lead byte's top bits give the length, and each following byte adds six bits. For C3 A9,
    // C3 >> 5 is 6, so n is 2; 3 shifted left by six, joined with 0x29, gives U+00E9.
    unsigned char c = s[i];
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (std::size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    i += n;
    return cp;
}

bool is_control(char32_t cp) { return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f); }

// The Unicode White_Space set, wider than ASCII blanks; U+200B (zero width space) is not in it.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
           cp == 0x3000;
}

// Null means that obj is no object or lacks the key; a member holding JSON null still gives a
// pointer. The pointer reaches into obj and lasts no longer than it does.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

bool text_equals(const nlohmann::json& obj, const char* key, std::string_view expected) {
    const auto* v = member(obj, key);
    return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == expected;
}

}  // namespace

// Neither the method nor the secret is looked at here; the server checks those itself. Code that
// runs after a true result may index "params" as an object without testing again.
bool request_valid(const nlohmann::json& request) {
    if (!request.is_object()) return false;
    const auto* version = member(request, "version");
    const auto* id = member(request, "id");
    const auto* params = member(request, "params");
    return version != nullptr && is_integer_equal(*version, 1) && id != nullptr && id->is_string() &&
           valid_id(id->get_ref<const std::string&>()) && params != nullptr && params->is_object();
}

nlohmann::json response(const nlohmann::json& id, nlohmann::json result) {
    return nlohmann::json{{"version", 1}, {"id", id}, {"result", std::move(result)}};
}

nlohmann::json failure(const nlohmann::json& id, std::string_view code, std::string_view message) {
    return nlohmann::json{{"version", 1}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// The limit counts bytes, not characters: 256 admits 128 two-byte letters. Whole code points are
// tested because the bytes 0x80 to 0x9f also occur inside ordinary multi-byte characters.
bool bounded_text(const nlohmann::json& value, std::size_t max_bytes) {
    if (!value.is_string()) return false;
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty() || s.size() > max_bytes) return false;
    for (std::size_t i = 0; i < s.size();)
        if (is_control(next_code_point(s, i))) return false;
    return true;
}

// After the fixed prefix, "9222/extension#abc" splits at the first slash into port "9222" and path
// "extension#abc". A missing slash, another path or nothing after the "#" is refused.
bool valid_pairing_url(std::string_view url) {
    if (url.empty() || url.size() > 8192) return false;
    for (std::size_t i = 0; i < url.size();)
        if (is_white_space(next_code_point(url, i))) return false;
    constexpr std::string_view prefix = "ws://127.0.0.1:";
    if (!url.starts_with(prefix)) return false;
    auto rest = url.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    auto port = rest.substr(0, slash);
    // One plus sign is accepted, so "+80" reads as 80; in "++80" the second one fails the digit
    // test.
    if (port.starts_with('+')) port.remove_prefix(1);
    if (port.empty()) return false;
    std::uint32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so value is at most 65535 before the next multiplication and
        // cannot overflow 32 bits however long the text. "65536" fails on its last digit.
        if (value > 65535) return false;
    }
    if (value == 0) return false;
    auto path = rest.substr(slash + 1);
    constexpr std::string_view fragment = "extension#";
    return path.starts_with(fragment) && path.size() > fragment.size();
}

// The lease must be exactly kLeaseTtlMs, and the profile must be the one this host announced.
// Members not named here are ignored.
bool valid_connect(const nlohmann::json& params, std::string_view host_profile_id) {
    const auto* owner = member(params, "ownerId");
    if (owner == nullptr || !owner->is_string() || !valid_id(owner->get_ref<const std::string&>())) return false;
    const auto* account = member(params, "accountId");
    if (account == nullptr || !bounded_text(*account, 256)) return false;
    if (!text_equals(params, "profileId", host_profile_id)) return false;
    const auto* ttl = member(params, "ttlMs");
    if (ttl == nullptr || !is_integer_equal(*ttl, kLeaseTtlMs)) return false;
    const auto* url = member(params, "pairingUrl");
    return url != nullptr && url->is_string() && valid_pairing_url(url->get_ref<const std::string&>());
}

bool is_loopback(std::string_view address_text) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(address_text, ec);
    if (ec) return false;
    // An IPv4-mapped IPv6 address is unwrapped first, because the IPv6 test recognises just that
    // family's own loopback address.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
    return address.is_loopback();
}

// The connection counts as well as the three ids, so the same client on a new connection is not
// the owner. Expiry is not looked at; the server's wake-up handling ends old leases.
bool Owner::matches(std::uint64_t connection_id, const nlohmann::json& params) const {
    return connection_id == connection && text_equals(params, "ownerId", ownerId) &&
           text_equals(params, "profileId", profileId) && text_equals(params, "accountId", accountId);
}

nlohmann::json Owner::release(std::string_view method) const {
    return nlohmann::json{{"version", 1},
                          {"id", common::random::uuid_v4()},
                          {"method", method},
                          {"params", {{"ownerId", ownerId}, {"accountId", accountId}, {"profileId", profileId}}}};
}

// lstat reports a link as a link, so the directory test below refuses it instead of judging its
// target. An existing folder is also reset to 0700. Just the last step is created: a missing
// parent ends in an error, so callers secure the parent first.
std::expected<void, IoError> secure_dir(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(os_error(errno));
        if (::mkdir(path.c_str(), 0700) != 0) {
            // Something else created the entry between lstat and mkdir; starting again puts it
            // through the same checks.
            if (errno == EEXIST) return secure_dir(path);
            return std::unexpected(os_error(errno));
        }
        // The umask can take bits away from mkdir's mode; fchmod sets exactly 0700.
        return make_private(path);
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(invalid("Unsafe bridge directory."));
    return make_private(path);
}

}  // namespace bridge::host
