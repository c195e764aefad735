/*
 * Turns version text into numbers and identifier strings, and orders the results. Parsing cuts the
 * build metadata and then the pre-release off the end, checks each, and splits what is left into
 * three numbers; the first failure returns an error that quotes the text given to `parse`.
 * Ordering compares the numbers first and walks the dotted identifiers only when these tie.
 */
#include "common/semver/semver.hpp"

#include <charconv>
#include <cctype>

#include <fmt/format.h>

namespace common::semver {

namespace {

// `part` is the piece to convert; `text` and `what` serve only the error message. A lone "0"
// passes, "01" does not.
std::expected<std::uint64_t, std::string> number(std::string_view part, std::string_view text, std::string_view what) {
    if (part.empty()) return std::unexpected(fmt::format("invalid version `{}`: empty {} number", text, what));
    if (part.size() > 1 && part[0] == '0') {
        return std::unexpected(fmt::format("invalid version `{}`: {} number has a leading zero", text, what));
    }
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The end pointer catches trailing characters, as in "1x", and the error code catches a value
    // past 64 bits, so 18446744073709551616 is also reported as not a number.
    if (ec != std::errc() || p != part.data() + part.size()) {
        return std::unexpected(fmt::format("invalid version `{}`: {} number is not a number", text, what));
    }
    return v;
}

// Empty identifiers fail, so "", "a..b" and "a." are all refused. `numeric_rule` adds the ban on
// leading zeros in all-digit identifiers: "01" fails under it, while "0" and "0a" pass.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        auto end = s.find('.', start);
        std::string_view id = s.substr(start, end == std::string_view::npos ? s.npos : end - start);
        if (id.empty()) return false;
        bool all_digits = true;
        for (char c : id) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
            all_digits = all_digits && std::isdigit(static_cast<unsigned char>(c));
        }
        if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Dotted identifiers, part by part: numbers by value, numbers below words, words by bytes; a
// list that runs out first is smaller.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    while (true) {
        // False orders before true, so the list with nothing left is the smaller, and two
        // exhausted lists are equal.
        if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
        auto da = a.find('.'), db = b.find('.');
        auto x = a.substr(0, da), y = b.substr(0, db);
        a = da == std::string_view::npos ? std::string_view() : a.substr(da + 1);
        b = db == std::string_view::npos ? std::string_view() : b.substr(db + 1);
        bool nx = digits(x), ny = digits(y);
        std::strong_ordering c = std::strong_ordering::equal;
        if (nx && ny) {
            // Comparing stripped digits by length and then by bytes gives numeric order at any
            // length without overflow: "10" beats "9" for being longer. An all-zero identifier
            // strips to nothing.
            auto tx = x.substr(std::min(x.find_first_not_of('0'), x.size()));
            auto ty = y.substr(std::min(y.find_first_not_of('0'), y.size()));
            c = tx.size() != ty.size() ? tx.size() <=> ty.size() : tx.compare(ty) <=> 0;
            // Equal values may differ in leading zeros, which build metadata allows: "007" sorts
            // after "7", so only identical identifiers tie.
            if (c == 0) c = x.size() <=> y.size();
        } else if (nx != ny) {
            c = nx ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            c = x.compare(y) <=> 0;
        }
        if (c != 0) return c;
    }
}

}  // namespace

std::string Version::to_string() const {
    std::string s = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

std::expected<Version, std::string> parse(std::string_view text) {
    Version v;
    std::string_view core = text;
    // The build goes first because it may contain hyphens: in "1.2.3+a-b" the hyphen must not
    // start a pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (!valid_identifiers(v.build, false)) {
            return std::unexpected(fmt::format("invalid version `{}`: bad build metadata", text));
        }
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (!valid_identifiers(v.pre, true)) return std::unexpected(fmt::format("invalid version `{}`: bad pre-release", text));
    }
    auto d1 = core.find('.');
    auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    if (d1 == std::string_view::npos || d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos) {
        return std::unexpected(fmt::format("invalid version `{}`: expected major.minor.patch", text));
    }
    auto major = number(core.substr(0, d1), text, "major");
    if (!major) return std::unexpected(major.error());
    auto minor = number(core.substr(d1 + 1, d2 - d1 - 1), text, "minor");
    if (!minor) return std::unexpected(minor.error());
    auto patch = number(core.substr(d2 + 1), text, "patch");
    if (!patch) return std::unexpected(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::expected<Version, std::string> parse_lenient(std::string_view text) {
    while (text.starts_with('v')) text.remove_prefix(1);
    // Errors quote the text without its leading "v" characters.
    return parse(text);
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // Settled here because `compare_identifiers` would put the empty pre-release, that is the
    // release, first.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
    return compare_identifiers(a.build, b.build);
}

}  // namespace common::semver
