#include "tolva/ipc_client/client.hpp"

#include "tolva/protocol/frame.hpp"

namespace tolva::ipc_client {

std::expected<std::string, LocalError> exchange(IpcConnection& conn, std::string_view id, protocol::Method method,
                                                nlohmann::json params, Limits limits) {
    // JSON string escaping keeps line feeds out of the frame, so the appended one ends the line.
    std::string wire = protocol::Frame::encode(protocol::RequestFrame{std::string(id), method, std::move(params)});
    wire.push_back('\n');
    if (auto w = conn.write_all(wire, limits.write); !w) return std::unexpected(std::move(w.error()));
    auto line = conn.read_line(limits.read);
    if (!line) return std::unexpected(std::move(line.error()));
    line->resize(trim_trailing_whitespace(*line).size());
    return std::move(*line);
}

std::string encode_request_line(std::string_view id, protocol::Method method, std::optional<nlohmann::json> params) {
    std::string wire = protocol::Frame::encode(protocol::RequestFrame{std::string(id), method, std::move(params)});
    wire.push_back('\n');
    return wire;
}

std::expected<std::string, LocalError> exchange_optional(IpcConnection& conn, std::string_view id,
                                                         protocol::Method method,
                                                         std::optional<nlohmann::json> params, Limits limits) {
    std::string wire = encode_request_line(id, method, std::move(params));
    if (auto w = conn.write_all(wire, limits.write); !w) return std::unexpected(std::move(w.error()));
    auto line = conn.read_line(limits.read);
    if (!line) return std::unexpected(std::move(line.error()));
    line->resize(trim_trailing_whitespace(*line).size());
    return std::move(*line);
}

}  // namespace tolva::ipc_client
