#pragma once
// The discovery record daemon.json: which process serves the home, on which socket and port,
// since when and in which version, and whether it belongs to its host.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json/codec.hpp"
#include "tolva/daemon/error.hpp"

namespace tolva::daemon {

struct DaemonInfo {
    std::uint32_t pid = 0;
    std::string sock_path;
    std::uint16_t ws_port = 0;
    std::string version;
    std::uint64_t started_at_epoch_secs = 0;
    // Written only when true; absent reads as false.
    std::optional<bool> host_managed;

    bool is_host_managed() const { return host_managed.value_or(false); }
    // Socket paths compare component by component, so "a//b/" equals "a/b".
    bool operator==(const DaemonInfo& other) const;
};

namespace info {

// The pretty-printed file text: one member per line, no line feed after "}".
std::string to_file_text(const DaemonInfo& info);
std::expected<DaemonInfo, common::json::Error> parse_text(std::string_view text);

std::expected<void, Error> write(const DaemonInfo& info);
std::expected<void, Error> write_to_path(const DaemonInfo& info, const std::filesystem::path& target);
// Nothing when the file does not exist.
std::expected<std::optional<DaemonInfo>, Error> read();
std::expected<std::optional<DaemonInfo>, Error> read_from_path(const std::filesystem::path& path);
// A missing file counts as removed.
std::expected<void, Error> remove();

}  // namespace info
}  // namespace tolva::daemon

template <>
struct common::json::Record<tolva::daemon::DaemonInfo> {
    using R = tolva::daemon::DaemonInfo;
    static constexpr std::string_view name = "DaemonInfo";
    static constexpr auto fields = std::tuple{
        common::json::required("pid", &R::pid),
        common::json::required("sock_path", &R::sock_path),
        common::json::required("ws_port", &R::ws_port),
        common::json::required("version", &R::version),
        common::json::required("started_at_epoch_secs", &R::started_at_epoch_secs),
        common::json::optional("host_managed", &R::host_managed)};
};
