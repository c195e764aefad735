#pragma once
// `tolva session start|stop|list|request`, the start and stop other commands reuse, and the
// extra lines under a start the daemon could not place on a browser.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>

#include "tolva/cli/args/parser.hpp"
#include "tolva/cli/error.hpp"
#include "tolva/ipc_client/results.hpp"

namespace tolva::cli::session {

// What `start_session` sends; absent values are left out of the request.
struct StartRecord {
    std::optional<std::string> resume_session;
    std::optional<std::string> request_id;
    std::optional<std::string> name;
    std::optional<std::string> browser;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    bool incognito = false;
    std::optional<bool> focus;
};

// The params object of the start (keys sorted when written).
nlohmann::json start_params(const StartRecord& record);

// Gates incognito on the daemon's protocol, then one session.start (or session.start_tracked
// with a request id). Prints nothing.
std::expected<ipc_client::StartReply, CliError> start_session(const std::string& socket, const StartRecord& record);

// session.stop for exactly one session; the caller judges the failures in the reply.
std::expected<ipc_client::StopReply, CliError> stop_session(const std::string& socket, const std::string& session_id);

// The connected browsers or the matching instances under a refused start.
class StartExtras : public RenderExtras {
public:
    explicit StartExtras(const CliError& error) : error_(error) {}
    std::expected<void, std::string> write_extras(std::FILE* out) override;
    // The lines themselves; `terminal`: whether they go to one.
    std::string text(bool terminal) const;

private:
    const CliError& error_;
};

std::expected<void, CliError> dispatch(const args::Matches& m, bool json);

}  // namespace tolva::cli::session
