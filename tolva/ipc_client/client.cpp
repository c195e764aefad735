#include "tolva/ipc_client/client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include "tolva/protocol/frame.hpp"

namespace tolva::ipc_client {

void make_room_for(const IpcConnection& conn, std::size_t bytes) {
    constexpr std::size_t DEFAULT_ROOM = 208 * 1024;
    if (bytes <= DEFAULT_ROOM) return;
    int size = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX / 2));
    (void)::setsockopt(conn.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

std::expected<std::string, LocalError> exchange(IpcConnection& conn, std::string_view id, protocol::Method method,
                                                nlohmann::json params, Limits limits) {
    // JSON string escaping keeps line feeds out of the frame, so the appended one ends the line.
    std::string wire = protocol::Frame::encode(protocol::RequestFrame{std::string(id), method, std::move(params)});
    wire.push_back('\n');
    make_room_for(conn, wire.size());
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
    make_room_for(conn, wire.size());
    if (auto w = conn.write_all(wire, limits.write); !w) return std::unexpected(std::move(w.error()));
    auto line = conn.read_line(limits.read);
    if (!line) return std::unexpected(std::move(line.error()));
    line->resize(trim_trailing_whitespace(*line).size());
    return std::move(*line);
}

}  // namespace tolva::ipc_client
