/*
 * Reads the marker text kept for an installed skill, sorts it into one of the SourceMarker states,
 * and writes a BundleMarker back as one line of JSON. read_skill_marker loads the file and hands
 * its text to classify_marker, which tries two fixed texts, then the bundle form with its rules,
 * then the older form with a single digest. The parsers share one Reader per text and consume it
 * strictly forwards, so each attempt starts with a new one. Text that fits no form becomes the
 * Invalid state; an Error is kept for a file that cannot be read.
 */
#include "tolva/skill_install/marker.hpp"


#include "common/fs/fs.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace tolva::skill_install {

namespace fs = std::filesystem;
using common::json::Kind;
using common::json::Reader;

// No release before this one shipped a skill, so there is nothing to migrate from yet.
const std::string_view OFFICIAL_SKILL_HASHES =
    "# SHA-256 digests of the official single-file SKILL.md texts of earlier releases,\n"
    "# each with the LF line ends it was released with and as a CRLF copy.\n"
    "# Migration data only: never extended from what is found on users' machines.\n";

// Accepts the 64 hex digits of a SHA-256 in lower case only; a caller with upper-case digits has
// to lower them first, as classify_marker does.
bool is_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Compares `digest` with each whole line of the list. The '#' lines are compared too, but cannot
// equal a digest made of hex digits.
bool is_official_skill_digest(std::string_view digest) {
    std::string_view rest = OFFICIAL_SKILL_HASHES;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        if (rest.substr(0, nl) == digest) return true;
        // A last line without a line feed has been compared by now, since substr with npos takes
        // the rest; the break keeps npos + 1 from wrapping to 0 and looping for ever.
        if (nl == rest.npos) break;
        rest.remove_prefix(nl + 1);
    }
    return false;
}

namespace {

// Marker parsing needs only "did it parse"; the reader's messages are not shown anywhere.
struct Fail {};
template <class T>
using R = std::expected<T, Fail>;

R<std::uint8_t> read_u8(Reader& r) {
    auto k = r.peek();
    if (!k || *k != Kind::Number) return std::unexpected(Fail{});
    auto n = r.read_number();
    // The range is checked before the cast, which would otherwise turn 300 into 44 and let a wrong
    // version pass for another one.
    if (!n || n->type != common::json::Number::Type::Unsigned || n->u > 255) return std::unexpected(Fail{});
    return static_cast<std::uint8_t>(n->u);
}

R<SkillSource> read_source(Reader& r) {
    auto k = r.peek();
    if (!k || *k != Kind::String) return std::unexpected(Fail{});
    std::string s;
    if (!r.read_string(s)) return std::unexpected(Fail{});
    if (s == "bundled") return SkillSource::Bundled;
    if (s == "custom") return SkillSource::Custom;
    return std::unexpected(Fail{});
}

// Has three outcomes: Fail for a wrong kind or a read error, an empty optional for null, and the
// string itself, which may be empty.
R<std::optional<std::string>> read_opt_string(Reader& r) {
    auto k = r.peek();
    if (!k) return std::unexpected(Fail{});
    if (*k == Kind::Null) {
        if (!r.read_null()) return std::unexpected(Fail{});
        return std::optional<std::string>{};
    }
    if (*k != Kind::String) return std::unexpected(Fail{});
    std::string s;
    if (!r.read_string(s)) return std::unexpected(Fail{});
    return std::optional<std::string>(std::move(s));
}

// A map of path -> string (or null when `nullable`); a repeated path keeps its later value.
template <class Map>
R<Map> read_map(Reader& r, bool nullable) {
    auto k = r.peek();
    if (!k || *k != Kind::Object || !r.begin_object()) return std::unexpected(Fail{});
    Map out;
    std::string_view key;
    while (true) {
        auto more = r.next_key(key);
        if (!more) return std::unexpected(Fail{});
        if (!*more) break;
        // `key` is a view that does not own its text, so the name is copied before the value is
        // read from the same reader.
        std::string name(key);
        auto v = read_opt_string(r);
        // Refusing null here is what lets the next line dereference twice. A Map with plain string
        // values must therefore be read with `nullable` false.
        if (!v || (!nullable && !*v)) return std::unexpected(Fail{});
        if constexpr (std::is_same_v<typename Map::mapped_type, std::string>) out[name] = std::move(**v);
        else out[name] = std::move(*v);
    }
    return out;
}

// Takes two layouts: an object with named keys in any order, or an array holding version, source,
// files and optionally previous, in that order. It checks shape and types only; the version
// number, paths and digests are left to marker_rules_hold.
R<BundleMarker> parse_bundle_marker(std::string_view text) {
    Reader r(text);
    auto k = r.peek();
    if (!k) return std::unexpected(Fail{});
    BundleMarker m;
    bool have_version = false, have_source = false, have_files = false, have_previous = false;
    // Shared by both layouts. A null `previous` ends up the same as a missing one: the optional
    // stays empty.
    auto read_previous = [&]() -> R<void> {
        auto pk = r.peek();
        if (!pk) return std::unexpected(Fail{});
        if (*pk == Kind::Null) {
            if (!r.read_null()) return std::unexpected(Fail{});
            m.previous.reset();
            return {};
        }
        auto p = read_map<PreviousMap>(r, true);
        if (!p) return std::unexpected(Fail{});
        m.previous = std::move(*p);
        return {};
    };
    if (*k == Kind::Array) {
        if (!r.begin_array()) return std::unexpected(Fail{});
        int index = 0;
        while (true) {
            auto more = r.next_element();
            if (!more) return std::unexpected(Fail{});
            if (!*more) break;
            switch (index++) {
                case 0: { auto v = read_u8(r); if (!v) return std::unexpected(Fail{}); m.version = *v; have_version = true; break; }
                case 1: { auto v = read_source(r); if (!v) return std::unexpected(Fail{}); m.source = *v; have_source = true; break; }
                case 2: { auto v = read_map<DigestMap>(r, false); if (!v) return std::unexpected(Fail{}); m.files = std::move(*v); have_files = true; break; }
                case 3: if (!read_previous()) return std::unexpected(Fail{}); break;
                // A fifth element fails the parse, as an unknown key does in the object layout.
                default: return std::unexpected(Fail{});
            }
        }
    } else if (*k == Kind::Object) {
        if (!r.begin_object()) return std::unexpected(Fail{});
        std::string_view key;
        while (true) {
            auto more = r.next_key(key);
            if (!more) return std::unexpected(Fail{});
            if (!*more) break;
            // The have_ flags do two jobs: a repeated key falls through to the final else and
            // fails, and the check at the end finds fields that did not come.
            if (key == "version" && !have_version) {
                auto v = read_u8(r);
                if (!v) return std::unexpected(Fail{});
                m.version = *v;
                have_version = true;
            } else if (key == "source" && !have_source) {
                auto v = read_source(r);
                if (!v) return std::unexpected(Fail{});
                m.source = *v;
                have_source = true;
            } else if (key == "files" && !have_files) {
                auto v = read_map<DigestMap>(r, false);
                if (!v) return std::unexpected(Fail{});
                m.files = std::move(*v);
                have_files = true;
            } else if (key == "previous" && !have_previous) {
                // A flag is needed because a null leaves m.previous empty: with
                // {"previous":null,"previous":{}} the optional alone would not show that the key
                // had been seen.
                have_previous = true;
                if (!read_previous()) return std::unexpected(Fail{});
            } else {
                return std::unexpected(Fail{});  // unknown or repeated key
            }
        }
    } else {
        return std::unexpected(Fail{});
    }
    // `previous` is not asked for here, since it may be left out.
    if (!have_version || !have_source || !have_files || !r.finish()) return std::unexpected(Fail{});
    return m;
}

struct LegacyMarker {
    std::uint8_t version = 0;
    SkillSource source = SkillSource::Bundled;
    std::optional<std::string> sha256;
};

// Takes the same two layouts as parse_bundle_marker, with `sha256` in place of the file maps. A
// missing digest and a null one both leave the optional empty; classify_marker decides whether
// that is acceptable.
R<LegacyMarker> parse_legacy_marker(std::string_view text) {
    Reader r(text);
    auto k = r.peek();
    if (!k) return std::unexpected(Fail{});
    LegacyMarker m;
    bool have_version = false, have_source = false, have_sha = false;
    if (*k == Kind::Array) {
        if (!r.begin_array()) return std::unexpected(Fail{});
        int index = 0;
        while (true) {
            auto more = r.next_element();
            if (!more) return std::unexpected(Fail{});
            if (!*more) break;
            switch (index++) {
                case 0: { auto v = read_u8(r); if (!v) return std::unexpected(Fail{}); m.version = *v; have_version = true; break; }
                case 1: { auto v = read_source(r); if (!v) return std::unexpected(Fail{}); m.source = *v; have_source = true; break; }
                case 2: { auto v = read_opt_string(r); if (!v) return std::unexpected(Fail{}); m.sha256 = std::move(*v); break; }
                default: return std::unexpected(Fail{});
            }
        }
    } else if (*k == Kind::Object) {
        if (!r.begin_object()) return std::unexpected(Fail{});
        std::string_view key;
        while (true) {
            auto more = r.next_key(key);
            if (!more) return std::unexpected(Fail{});
            if (!*more) break;
            if (key == "version" && !have_version) {
                auto v = read_u8(r);
                if (!v) return std::unexpected(Fail{});
                m.version = *v;
                have_version = true;
            } else if (key == "source" && !have_source) {
                auto v = read_source(r);
                if (!v) return std::unexpected(Fail{});
                m.source = *v;
                have_source = true;
            } else if (key == "sha256" && !have_sha) {
                auto v = read_opt_string(r);
                if (!v) return std::unexpected(Fail{});
                m.sha256 = std::move(*v);
                have_sha = true;
            } else {
                return std::unexpected(Fail{});
            }
        }
    } else {
        return std::unexpected(Fail{});
    }
    if (!have_version || !have_source || !r.finish()) return std::unexpected(Fail{});
    return m;
}

// Checks what the parser does not: version 2, a bundled source, the main skill file among the
// files, and well-formed paths and digests.
bool marker_rules_hold(const BundleMarker& m) {
    if (m.version != 2 || m.source != SkillSource::Bundled) return false;
    if (m.files.empty() || !m.files.contains(std::string(skill_main_file))) return false;
    for (const auto& [path, digest] : m.files)
        if (!is_safe_resource_path(path) || !is_digest(digest)) return false;
    if (m.previous) {
        // `previous` must name each current file and may name more. With files a.md and b.md, a
        // `previous` holding just a.md fails, while one that adds c.md passes. As `files` is not
        // empty here, an empty `previous` object fails too.
        for (const auto& [path, digest] : m.files)
            if (!m.previous->contains(path)) return false;
        // A null digest is allowed in `previous` but not in `files`.
        for (const auto& [path, digest] : *m.previous)
            if (!is_safe_resource_path(path) || (digest && !is_digest(*digest))) return false;
    }
    return true;
}

}  // namespace

// The order of the attempts matters: the first form that fits decides, and later ones are not
// tried.
SourceMarker classify_marker(std::string_view content) {
    if (content == old_built_in_marker_text) return {SourceMarker::LegacyBuiltIn{}};
    if (content == custom_marker_text) return {SourceMarker::Custom{}};
    if (auto m = parse_bundle_marker(content)) {
        // Text in bundle form that breaks a rule is Invalid at once and does not go on to the
        // legacy parser. Older markers get past this point because `sha256` is an unknown key to
        // the bundle parser, or because the required `files` is missing.
        if (!marker_rules_hold(*m)) return {SourceMarker::Invalid{}};
        return {SourceMarker::BuiltIn{std::move(*m)}};
    }
    auto legacy = parse_legacy_marker(content);
    if (!legacy || legacy->version != 1) return {SourceMarker::Invalid{}};
    // Tested before the digest, so a custom marker needs none, while a bundled one without a
    // digest is Invalid.
    if (legacy->source == SkillSource::Custom) return {SourceMarker::Custom{}};
    if (!legacy->sha256) return {SourceMarker::Invalid{}};
    // Digits A to F are lowered first, because is_digest refuses them and is_official_skill_digest
    // compares byte by byte. A digest in mixed case is thus accepted and stored in lower case.
    std::string lowered = *legacy->sha256;
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!is_digest(lowered)) return {SourceMarker::Invalid{}};
    return {SourceMarker::LegacyHashed{std::move(lowered)}};
}

std::expected<SourceMarker, Error> read_skill_marker(const fs::path& marker) {
    auto bytes = common::fs::read_file(marker);
    if (!bytes) {
        // A missing file is an ordinary answer, the Absent state. Other failures, such as denied
        // permission, go back as an Error that names the path, so they are not taken for a skill
        // without a marker.
        if (bytes.error().code == std::errc::no_such_file_or_directory) return SourceMarker{SourceMarker::Absent{}};
        return std::unexpected(with_context(os_error("", bytes.error().code.value()), "read " + marker.string()));
    }
    return classify_marker(*bytes);
}

// Writes the object layout that parse_bundle_marker reads, with fixed key order, no spaces and one
// line feed at the end. It does not apply marker_rules_hold, so a marker that breaks the rules is
// written all the same and classified as Invalid when read back.
std::string BundleMarker::to_json_line() const {
    std::string out = "{\"version\":" + std::to_string(version) + ",\"source\":";
    out += source == SkillSource::Bundled ? "\"bundled\"" : "\"custom\"";
    out += ",\"files\":{";
    bool first = true;
    for (const auto& [path, digest] : files) {
        if (!first) out += ',';
        first = false;
        common::json::append_escaped(out, path);
        out += ':';
        common::json::append_escaped(out, digest);
    }
    out += '}';
    // The key is left out when there is no `previous`, which reads back the same as null.
    if (previous) {
        out += ",\"previous\":{";
        // Reset for the second map; otherwise its first entry would follow the brace with a comma
        // and the JSON would not parse.
        first = true;
        for (const auto& [path, digest] : *previous) {
            if (!first) out += ',';
            first = false;
            common::json::append_escaped(out, path);
            out += ':';
            // An entry without a digest is written as null, not dropped, so its path is still
            // there when the marker is checked against `files`.
            if (digest) common::json::append_escaped(out, *digest);
            else out += "null";
        }
        out += '}';
    }
    out += "}\n";
    return out;
}

}  // namespace tolva::skill_install
