#include "tolva/protocol/system.hpp"

#include <fmt/format.h>

namespace tolva::protocol {

namespace {

constexpr std::uint64_t k_version_number_limit = std::uint64_t{1} << 53;

std::optional<std::uint64_t> version_number(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v >= k_version_number_limit) return std::nullopt;
    }
    return v;
}

bool gate(std::string_view version, std::pair<std::uint64_t, std::uint64_t> minimum) {
    auto v = parse_major_minor(version);
    if (!v) return false;
    return *v >= minimum && *v < std::pair<std::uint64_t, std::uint64_t>{2, 0};
}

// Semantic version parsing, one position at a time.
class SemverParser {
public:
    explicit SemverParser(std::string_view text) : text_(text) {}

    std::expected<SemanticVersion, std::string> run() {
        if (text_.empty()) return std::unexpected("empty string, expected a semver version");
        SemanticVersion v;
        auto major = number("major version number");
        if (!major) return std::unexpected(major.error());
        if (auto e = expect_dot("major version number"); !e) return std::unexpected(e.error());
        auto minor = number("minor version number");
        if (!minor) return std::unexpected(minor.error());
        if (auto e = expect_dot("minor version number"); !e) return std::unexpected(e.error());
        auto patch = number("patch version number");
        if (!patch) return std::unexpected(patch.error());
        v.major = *major;
        v.minor = *minor;
        v.patch = *patch;
        if (pos_ < text_.size() && text_[pos_] == '-') {
            ++pos_;
            auto pre = identifiers("pre-release identifier", true);
            if (!pre) return std::unexpected(pre.error());
            v.pre = *pre;
        }
        if (pos_ < text_.size() && text_[pos_] == '+') {
            ++pos_;
            auto build = identifiers("build metadata", false);
            if (!build) return std::unexpected(build.error());
            v.build = *build;
        }
        if (pos_ < text_.size()) return std::unexpected(unexpected_char("patch version number"));
        return v;
    }

private:
    std::string unexpected_char(std::string_view where) const {
        return fmt::format("unexpected character '{}' while parsing {}", text_[pos_], where);
    }
    std::string end_of_input(std::string_view where) const {
        return fmt::format("unexpected end of input while parsing {}", where);
    }

    std::expected<std::uint64_t, std::string> number(std::string_view where) {
        std::size_t start = pos_;
        std::uint64_t v = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
            if (v > (UINT64_MAX - d) / 10) return std::unexpected(fmt::format("value of {} exceeds u64::MAX", where));
            v = v * 10 + d;
            ++pos_;
        }
        if (pos_ == start) {
            if (pos_ == text_.size()) return std::unexpected(end_of_input(where));
            return std::unexpected(unexpected_char(where));
        }
        if (pos_ - start > 1 && text_[start] == '0') return std::unexpected(fmt::format("invalid leading zero in {}", where));
        return v;
    }

    std::expected<void, std::string> expect_dot(std::string_view where) {
        if (pos_ == text_.size()) return std::unexpected(end_of_input(where));
        if (text_[pos_] != '.') return std::unexpected(unexpected_char(where));
        ++pos_;
        return {};
    }

    std::expected<std::string, std::string> identifiers(std::string_view where, bool numeric_rules) {
        std::size_t start = pos_;
        for (;;) {
            std::size_t seg = pos_;
            bool all_digits = true;
            while (pos_ < text_.size()) {
                char c = text_[pos_];
                bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
                if (!alnum) break;
                if (c < '0' || c > '9') all_digits = false;
                ++pos_;
            }
            if (pos_ == seg) {
                if (pos_ == text_.size()) return std::unexpected(fmt::format("empty identifier segment in {}", where));
                return std::unexpected(text_[pos_] == '.' || text_[pos_] == '+'
                                           ? fmt::format("empty identifier segment in {}", where)
                                           : unexpected_char(where));
            }
            if (numeric_rules && all_digits && pos_ - seg > 1 && text_[seg] == '0')
                return std::unexpected(fmt::format("invalid leading zero in {}", where));
            if (pos_ < text_.size() && text_[pos_] == '.') {
                ++pos_;
                continue;
            }
            break;
        }
        return std::string(text_.substr(start, pos_ - start));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::expected<SemanticVersion, std::string> SemanticVersion::parse(std::string_view text) {
    return SemverParser(text).run();
}

std::string SemanticVersion::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

std::optional<std::uint64_t> parse_protocol_major(std::string_view text) {
    return version_number(text.substr(0, text.find('.')));
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_major_minor(std::string_view text) {
    auto dot = text.find('.');
    auto major = version_number(text.substr(0, dot));
    if (!major) return std::nullopt;
    if (dot == std::string_view::npos) return std::pair{*major, std::uint64_t{0}};
    std::string_view rest = text.substr(dot + 1);
    std::string_view minor_text = rest.substr(0, rest.find('.'));
    if (minor_text.empty()) return std::pair{*major, std::uint64_t{0}};
    auto minor = version_number(minor_text);
    if (!minor) return std::nullopt;
    return std::pair{*major, *minor};
}

std::expected<HandshakeCompat, std::string> evaluate_handshake_compat(std::string_view peer,
                                                                      std::optional<std::string_view> peer_min,
                                                                      std::string_view local,
                                                                      std::string_view local_min) {
    auto peer_major = parse_protocol_major(peer);
    auto local_major = parse_protocol_major(local);
    if (!peer_major || !local_major || *peer_major != *local_major)
        return std::unexpected(fmt::format("protocol major mismatch (peer={}, local={})", peer, local));
    auto peer_version = parse_major_minor(peer);
    if (!peer_version) return std::unexpected(fmt::format("peer protocol version unparseable: {}", peer));
    // The local minimum is this program's own constant; were it unparseable it could not
    // refuse anyone, so no peer is held to it.
    if (auto minimum = parse_major_minor(local_min); minimum && *peer_version < *minimum)
        return std::unexpected(
            fmt::format("peer protocol {} is below local min_compatible_protocol {}", peer, local_min));
    if (peer_min) {
        auto local_version = parse_major_minor(local);
        if (!local_version) return std::unexpected(fmt::format("local protocol version unparseable: {}", local));
        auto wanted = parse_major_minor(*peer_min);
        if (!wanted) return std::unexpected(fmt::format("peer min_compatible_protocol unparseable: {}", *peer_min));
        if (*local_version < *wanted)
            return std::unexpected(
                fmt::format("local protocol {} is below peer min_compatible_protocol {}", local, *peer_min));
    }
    return peer == local ? HandshakeCompat::Exact : HandshakeCompat::Compatible;
}

bool supports_borrow_confirmation_timeout(std::string_view v) { return gate(v, {1, 2}); }
bool supports_interaction_policy(std::string_view v) { return gate(v, {1, 3}); }
bool supports_incognito_sessions(std::string_view v) { return gate(v, {1, 4}); }
bool supports_click_move_click(std::string_view v) { return gate(v, {1, 7}); }
bool supports_target_control(std::string_view v) { return gate(v, {1, 8}); }

}  // namespace tolva::protocol

COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::SemanticVersion)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::BrowserPeerInfo)
COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::HandshakeParams)
