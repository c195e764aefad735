#include "tolva/cli/commands/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/cli/call/bindings.hpp"
#include "tolva/cli/call/ensure_daemon.hpp"
#include "tolva/cli/commands/actions.hpp"
#include "tolva/cli/commands/extract_output.hpp"

namespace tolva::cli::extract {

// The fields document as the user writes it: strict about its keys, and in the array form
// every value is needed.
struct FieldEntry {
    std::string key;
    std::optional<std::string> name;
    std::string selector;
    pt::ExtractSourceKind read = pt::ExtractSourceKind::Text;
    std::optional<std::string> attribute;
};
struct FieldsFile {
    std::vector<FieldEntry> fields;
};

}  // namespace tolva::cli::extract

template <>
struct common::json::Record<tolva::cli::extract::FieldEntry> {
    using R = tolva::cli::extract::FieldEntry;
    static constexpr std::string_view name = "ExtractField";
    static constexpr bool deny_unknown = true;
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("key", &R::key), optional("name", &R::name),
                                              required("selector", &R::selector), required("read", &R::read),
                                              optional("attribute", &R::attribute)};
};

template <>
struct common::json::Record<tolva::cli::extract::FieldsFile> {
    using R = tolva::cli::extract::FieldsFile;
    static constexpr std::string_view name = "FieldsFile";
    static constexpr bool deny_unknown = true;
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{required("fields", &R::fields)};
};

namespace tolva::cli::extract {

namespace cj = common::json;
namespace eo = extract_output;
namespace bind = business_rpc::bindings;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

LocalError system_error(int err) { return ipc_client::os_error("", err); }

std::expected<std::string, LocalError> read_fields_file(const fs::path& path) {
    auto context = fmt::format("read fields from {}", path.string());
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(ipc_client::local_error(context, {"path contains a NUL byte"}));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ipc_client::os_error(context, errno));
    // One byte past the limit tells an oversized file from one of exactly the limit.
    std::string bytes(max_fields_bytes + 1, '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(system_error(err));
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(have);
    return bytes;
}

// "output exists" when anything is at the path (links followed); "not found" passes.
std::expected<void, LocalError> check_free(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
        return std::unexpected(ipc_client::local_error(fmt::format("output exists: {} (use --overwrite)", path.string())));
    if (errno == ENOENT) return {};
    return std::unexpected(system_error(errno));
}

std::expected<void, LocalError> write_stdout(std::string_view a, std::string_view b = {}) {
    // An empty piece may have no data at all (the default second one), and fwrite's buffer
    // must never be null, even for no bytes.
    auto put = [](std::string_view text) {
        return text.empty() || std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    };
    ::flockfile(stdout);
    bool ok = put(a) && put(b) && std::fflush(stdout) == 0;
    int err = errno;
    ::funlockfile(stdout);
    if (!ok) return std::unexpected(system_error(err ? err : EIO));
    return {};
}

// Warnings and stop reasons come from the page: on a terminal their control characters are
// replaced, like every page text shown there.
void note(const std::string& line) {
    std::string text = output::page_text(line, ::isatty(STDERR_FILENO) == 1) + "\n";
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    (void)std::fflush(stderr);
}

std::string terminal_csv(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        auto end = text.find("\r\n");
        out += output::page_text(text.substr(0, end), true);
        if (end == std::string_view::npos) break;
        out += "\r\n";
        text.remove_prefix(end + 2);
    }
    return out;
}

}  // namespace

std::expected<std::vector<pt::ExtractField>, LocalError> load_extract_fields(const FieldsSource& source) {
    std::string bytes;
    if (const auto* path = std::get_if<fs::path>(&source)) {
        auto read = read_fields_file(*path);
        if (!read) return std::unexpected(std::move(read.error()));
        bytes = std::move(*read);
    } else {
        bytes = std::get<std::string>(source);
    }
    if (bytes.size() > max_fields_bytes) return std::unexpected(ipc_client::local_error("fields JSON exceeds 256 KiB"));
    auto doc = cj::from_text<FieldsFile>(bytes);
    if (!doc) return std::unexpected(ipc_client::local_error("parse extraction fields", {doc.error().to_string()}));
    std::vector<pt::ExtractField> out;
    out.reserve(doc->fields.size());
    for (auto& f : doc->fields)
        out.push_back(pt::ExtractField{std::move(f.key), std::move(f.name), std::move(f.selector), f.read, std::move(f.attribute)});
    return out;
}

void order_rows_by_columns(pt::ExtractResult& result) {
    if (result.columns.empty()) return;
    // Of two columns with one key the later position counts.
    std::unordered_map<std::string_view, std::size_t> position;
    position.reserve(result.columns.size());
    for (std::size_t i = 0; i < result.columns.size(); ++i) position[result.columns[i].key] = i;
    const std::size_t after_all = result.columns.size();
    std::vector<std::pair<std::size_t, std::size_t>> order;
    std::vector<pt::ExtractCell> sorted;
    for (auto& row : result.rows) {
        auto& cells = row.cells;
        if (cells.size() < 2) continue;
        order.clear();
        bool in_order = true;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            auto it = position.find(cells[i].key);
            order.emplace_back(it == position.end() ? after_all : it->second, i);
            if (i && order[i].first < order[i - 1].first) in_order = false;
        }
        if (in_order) continue;
        // Equal positions keep the order received.
        std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        sorted.clear();
        sorted.reserve(cells.size());
        for (const auto& [pos, index] : order) sorted.push_back(std::move(cells[index]));
        cells.swap(sorted);
    }
}

ExtractArgs read_args(const args::Matches& m) {
    ExtractArgs a;
    auto action = m.get<std::string>("action").value_or("discover");
    a.action = cj::enum_from_wire<pt::ExtractAction>(action).value_or(pt::ExtractAction::Discover);
    a.session = m.get<std::string>("session").value_or("");
    a.tab_id = m.get<std::int64_t>("tab_id");
    a.selector = m.get<std::string>("selector");
    a.target = m.get<std::string>("target");
    a.ref_ = m.get<std::string>("ref");
    a.item_selector = m.get<std::string>("item_selector");
    if (auto f = m.get<std::string>("fields")) a.fields = fs::path(*f);
    a.fields_json = m.get<std::string>("fields_json");
    auto u32 = [&](std::string_view id) -> std::optional<std::uint32_t> {
        auto v = m.get<std::uint64_t>(id);
        if (!v) return std::nullopt;
        return static_cast<std::uint32_t>(*v);
    };
    a.max_rows = u32("max_rows");
    a.max_columns = u32("max_columns");
    a.max_bytes = u32("max_bytes");
    a.timeout_ms = u32("timeout_ms");
    a.output_format = m.get<std::string>("output_format").value_or("json") == "csv" ? OutputFormat::Csv : OutputFormat::Json;
    if (auto o = m.get<std::string>("out")) a.out = fs::path(*o);
    a.overwrite = m.flag("overwrite");
    a.csv_safe = m.flag("csv_safe");
    return a;
}

std::expected<void, CliError> dispatch(const ExtractArgs& a, bool json_mode) {
    auto local = [](std::string text) { return std::unexpected(CliError(ipc_client::local_error(std::move(text)))); };
    bool csv = a.output_format == OutputFormat::Csv;
    if (csv && json_mode && !a.out) return local("--json with --format csv requires --out; otherwise stdout is CSV");
    if (a.action != pt::ExtractAction::List && (a.fields || a.fields_json || a.item_selector))
        return local("--fields, --fields-json and --item-selector require list extraction");
    if (a.action == pt::ExtractAction::Discover && (a.target || a.ref_ || csv))
        return local("discover accepts a selector scope and JSON output only");
    if (a.csv_safe && !csv) return local("--csv-safe requires --format csv");

    pt::ExtractParams p;
    if (a.fields || a.fields_json) {
        auto fields = a.fields ? load_extract_fields(*a.fields) : load_extract_fields(*a.fields_json);
        if (!fields) return std::unexpected(CliError(std::move(fields.error())));
        p.fields = std::move(*fields);
    }
    if (a.out && !a.overwrite) {
        if (auto free = check_free(*a.out); !free) return std::unexpected(CliError(std::move(free.error())));
        if (csv)
            if (auto free = check_free(eo::extract_metadata_path(*a.out)); !free)
                return std::unexpected(CliError(std::move(free.error())));
    }

    auto socket = ensure_daemon::daemon_socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    p.session_id = a.session;
    p.action = a.action;
    p.tab_id = a.tab_id;
    p.selector = a.selector;
    p.ref = a.ref_;
    p.target_id = a.target;
    p.item_selector = a.item_selector;
    p.max_rows = a.max_rows;
    p.max_columns = a.max_columns;
    p.max_bytes = a.max_bytes;
    p.timeout_ms = a.timeout_ms;
    auto r = bind::call(bind::extract, *socket, p);
    if (!r) {
        if (const auto* rpc = std::get_if<CliError::Rpc>(&r.error().value); rpc && rpc->code == ErrorCode::UnknownMethod)
            return std::unexpected(CliError(CliError::Rpc{
                ErrorCode::Unsupported,
                "Structured extraction needs a matching CLI, daemon and extension; update them and restart the daemon",
                std::nullopt, std::nullopt}));
        return std::unexpected(std::move(r.error()));
    }
    pt::ExtractResult& result = *r;
    // The CSV text looks every cell up by its column's key, so the order of a row's cells
    // changes none of its bytes; only the JSON document shows it.
    if (!csv) order_rows_by_columns(result);

    std::string bytes;
    std::optional<std::string> metadata;
    if (csv) {
        auto rendered = eo::write_extract_csv(result, a.csv_safe);
        if (!rendered) return std::unexpected(CliError(std::move(rendered.error())));
        bytes = std::move(rendered->csv);
        metadata = std::move(rendered->metadata);
    } else {
        bytes = eo::write_extract_json(result);
    }

    if (!a.out) {
        // JSON escapes control characters; CSV shown on a terminal has the page's control
        // characters replaced like every page text there, its record ends kept.
        if (csv && ::isatty(STDOUT_FILENO) == 1) bytes = terminal_csv(bytes);
        auto written = write_stdout(bytes, csv ? "" : "\n");
        if (!written) return std::unexpected(CliError(std::move(written.error())));
    } else {
        auto saved = eo::save_extract_output(*a.out, bytes, metadata, a.overwrite);
        if (!saved) return std::unexpected(CliError(std::move(saved.error())));
        std::string out_text = args::lossy_utf8(a.out->native());
        if (json_mode) {
            json summary = json::object();
            summary["byte_size"] = bytes.size();
            summary["columns"] = eo::columns_value(result.columns);
            summary["coverage"] = eo::coverage_value(result.coverage);
            summary["metadata_path"] = csv ? json(args::lossy_utf8(eo::extract_metadata_path(*a.out).native())) : json(nullptr);
            summary["path"] = out_text;
            summary["source"] = eo::source_value(result.source);
            summary["warnings"] = result.warnings;
            auto written = write_stdout(eo::pretty(summary), "\n");
            if (!written) return std::unexpected(CliError(std::move(written.error())));
        } else {
            auto written = write_stdout(fmt::format("Saved {} rows to {}\n", result.rows.size(), out_text));
            if (!written) return std::unexpected(CliError(std::move(written.error())));
        }
    }

    if (result.coverage.truncated)
        note(fmt::format("warning: extraction is truncated ({})", result.coverage.stop_reason.value_or("budget")));
    if (csv && !a.out) {
        for (const auto& w : result.warnings) note(fmt::format("warning: {}", w));
        note(fmt::format("coverage: loaded_dom; dataset_complete={}; use --out to retain detailed metadata",
                         result.coverage.dataset_complete == pt::ExtractCompleteness::Unknown ? "Unknown" : "Incomplete"));
    }
    return {};
}

}  // namespace tolva::cli::extract
