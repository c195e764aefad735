#include "tolva/cli/commands/observation_view.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "common/json/codec.hpp"
#include "tolva/cli/commands/extract_output.hpp"

namespace tolva::cli::observation_view {

namespace cj = common::json;
using nlohmann::json;

namespace {

LocalError no_reply() { return ipc_client::local_error("file contains no synchronization reply"); }

// The reply's member at `key`, or nullptr when the value is no object or has no such member.
const json* member(const json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

const json* member_path(const json& v, const char* a, const char* b) {
    const json* first = member(v, a);
    return first ? member(*first, b) : nullptr;
}

// Integers only: 3 and 3.0 are different tabs.
std::optional<std::int64_t> as_i64(const json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

bool reusable(const json& reply, std::string_view session_id, const json& baseline) {
    const json* kind = member(reply, "kind");
    if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "unchanged") return false;
    const json* complete = member(reply, "history_complete");
    if (!complete || !complete->is_boolean() || !complete->get<bool>()) return false;
    const json* changes = member(reply, "changes");
    if (!changes || !changes->is_array() || !changes->empty()) return false;
    const json* previous = member(reply, "previous_context_id");
    if (!previous || !previous->is_string() || !context_id_matches(baseline, previous->get_ref<const std::string&>()))
        return false;
    auto tab = as_i64(member(reply, "tab_id")), base_tab = as_i64(member(baseline, "tab_id"));
    if (!tab || !base_tab || *tab != *base_tab) return false;
    const json* origin_session = member_path(baseline, "observation_origin", "session_id");
    if (!origin_session || !origin_session->is_string() || origin_session->get_ref<const std::string&>() != session_id)
        return false;
    const json* text = member_path(baseline, "observation", "text");
    if (!text || !text->is_string()) return false;
    const json* filtered = member_path(baseline, "presentation", "filtered");
    if (filtered && filtered->is_boolean() && filtered->get<bool>()) return false;
    // The observation must still serialise to exactly what was digested at its capture.
    const json* digest = member_path(baseline, "observation_origin", "payload_sha256");
    if (!digest || !digest->is_string()) return false;
    return digest->get_ref<const std::string&>() == payload_digest(baseline["observation"]);
}

// Lines split at line feeds; a carriage return ending a line is dropped; a final line feed
// opens no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

bool blank(std::string_view s) {
    while (std::size_t n = extract_output::white_space_length(s)) s.remove_prefix(n);
    return s.empty();
}

json copy_or_null(const json* v) { return v ? *v : json(nullptr); }

}  // namespace

std::string payload_digest(const json& value) {
    std::string text = cj::write(value, cj::Style::Compact);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

bool context_id_matches(const json& value, std::string_view id) {
    const json* context = member(value, "context_id");
    return context && context->is_string() && context->get_ref<const std::string&>() == id;
}

std::expected<json, LocalError> read_observation_file(const std::filesystem::path& path) {
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(ipc_client::local_error("open observation file", {"path contains a NUL byte"}));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ipc_client::os_error("open observation file", errno));
    // One byte past the limit tells an oversized file from one of exactly the limit.
    std::string bytes;
    std::size_t cap = max_observation_file_bytes + 1;
    bytes.resize(std::min<std::size_t>(cap, 64 * 1024));
    std::size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            if (bytes.size() == cap) break;
            bytes.resize(std::min(cap, bytes.size() * 2));
        }
        ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(ipc_client::os_error("read observation file", err));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(have);
    if (have > max_observation_file_bytes) return std::unexpected(ipc_client::local_error("observation file exceeds 32 MiB"));
    auto value = cj::parse(bytes);
    if (!value) return std::unexpected(ipc_client::local_error("decode observation file", {value.error().to_string()}));
    if (!value->is_object()) return std::unexpected(no_reply());
    if (auto post = value->find("post"); post != value->end()) {
        if (!post->is_object()) return std::unexpected(no_reply());
        return json(std::move(*post));
    }
    return std::move(*value);
}

void present_sync_reply(json& reply, std::string_view session_id, const std::optional<json>& baseline) {
    if (!reply.is_object()) return;
    if (auto observation = reply.find("observation"); observation != reply.end()) {
        json origin = json::object();
        origin["kind"] = "capture";
        origin["session_id"] = std::string(session_id);
        origin["capture_context_id"] = copy_or_null(member(reply, "context_id"));
        origin["payload_sha256"] = payload_digest(*observation);
        reply["observation_origin"] = std::move(origin);
        return;
    }
    if (!baseline) return;
    bool used = reusable(reply, session_id, *baseline);
    reply["cache_reuse"] = json{{"used", used},
                                {"reason", used ? "exact_unchanged_predecessor" : "no_exact_unchanged_predecessor"}};
    if (!used) return;
    reply["observation"] = baseline->at("observation");
    json origin = baseline->at("observation_origin");
    origin["kind"] = "reused";
    reply["observation_origin"] = std::move(origin);
}

ViewArgs read_view_args(const args::Matches& m) {
    ViewArgs a;
    a.file = m.get<std::string>("file").value_or("");
    a.start_line = static_cast<std::uint32_t>(m.get<std::uint64_t>("start_line").value_or(1));
    a.line_count = static_cast<std::uint32_t>(m.get<std::uint64_t>("line_count").value_or(120));
    a.find = m.get<std::string>("find");
    return a;
}

std::expected<json, LocalError> view_record(const ViewArgs& a) {
    auto reply = read_observation_file(a.file);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const json* text_value = member_path(*reply, "observation", "text");
    if (!text_value || !text_value->is_string())
        return std::unexpected(ipc_client::local_error("file has no VOM; view its baseline file or synchronize with --baseline"));
    if (a.find && blank(*a.find)) return std::unexpected(ipc_client::local_error("--find must not be empty"));

    auto lines = split_lines(text_value->get_ref<const std::string&>());
    std::uint64_t total = lines.size(), count = std::max<std::uint32_t>(a.line_count, 1);
    json matching = json::array();
    std::optional<std::uint64_t> first_match;
    if (a.find) {
        for (std::uint64_t i = 0; i < total; ++i)
            if (lines[i].find(*a.find) != std::string_view::npos) {
                matching.push_back(i + 1);
                if (!first_match) first_match = i + 1;
            }
    }
    std::uint64_t s;
    if (a.find && a.start_line <= 1) {
        std::uint64_t f = first_match.value_or(1), lead = std::min<std::uint64_t>(count - 1, 12);
        s = f - 1 >= lead ? f - 1 - lead : 0;
    } else {
        s = std::max<std::uint32_t>(a.start_line, 1) - 1;
    }
    s = std::min(s, total);
    std::uint64_t end = std::min(s + count, total);
    std::string shown;
    for (std::uint64_t i = s; i < end; ++i) {
        if (i > s) shown.push_back('\n');
        shown.append(lines[i]);
    }

    json v = json::object();
    v["browser_calls"] = 0;
    v["capture_truncated"] = copy_or_null(member_path(*reply, "observation", "truncated"));
    v["changes"] = copy_or_null(member(*reply, "changes"));
    v["end_line"] = end;
    v["historical"] = true;
    v["matching_lines"] = std::move(matching);
    v["no_match"] = a.find.has_value() && !first_match;
    v["observation_id"] = copy_or_null(member_path(*reply, "observation", "observation_id"));
    v["observation_origin"] = copy_or_null(member(*reply, "observation_origin"));
    v["partial_view"] = s > 0 || s + count < total;
    v["source_context_id"] = copy_or_null(member(*reply, "context_id"));
    // A path that is not UTF-8 is shown with its invalid bytes replaced.
    v["source_file"] = args::lossy_utf8(a.file);
    v["start_line"] = s + 1;
    v["tab_id"] = copy_or_null(member(*reply, "tab_id"));
    v["text"] = std::move(shown);
    v["total_lines"] = total;
    v["warning"] =
        "Historical local view; no new action context. Missing/truncated lines are unknown. Validate live state before "
        "acting; a new view does not refresh refs.";
    return v;
}

std::expected<void, CliError> dispatch(const ViewArgs& a) {
    auto record = view_record(a);
    if (!record) return std::unexpected(CliError(std::move(record.error())));
    std::string text = extract_output::pretty(*record);
    text.push_back('\n');
    (void)std::fwrite(text.data(), 1, text.size(), stdout);
    (void)std::fflush(stdout);
    return {};
}

}  // namespace tolva::cli::observation_view
