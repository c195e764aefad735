#include "tolva/ipc_client/client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "common/base64/base64.hpp"
#include "common/json/writer.hpp"
#include "tolva/protocol/frame.hpp"

namespace tolva::ipc_client {

void make_room_for(const IpcConnection& conn, std::size_t bytes) {
    constexpr std::size_t DEFAULT_ROOM = 208 * 1024;
    if (bytes <= DEFAULT_ROOM) return;
    int size = static_cast<int>(std::min<std::size_t>(bytes, INT_MAX / 2));
    (void)::setsockopt(conn.native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

std::expected<std::string, LocalError> exchange_line(IpcConnection& conn, std::string_view wire, Limits limits) {
    make_room_for(conn, wire.size());
    if (auto w = conn.write_all(wire, limits.write); !w) return std::unexpected(std::move(w.error()));
    auto line = conn.read_line(limits.read);
    if (!line) return std::unexpected(std::move(line.error()));
    line->resize(trim_trailing_whitespace(*line).size());
    return std::move(*line);
}

std::expected<std::string, LocalError> exchange(IpcConnection& conn, std::string_view id, protocol::Method method,
                                                nlohmann::json params, Limits limits) {
    return exchange_optional(conn, id, method, std::move(params), limits);
}

std::string encode_request_line(std::string_view id, protocol::Method method, std::optional<nlohmann::json> params) {
    // JSON string escaping keeps line feeds out of the frame, so the appended one ends the line.
    std::string wire = protocol::Frame::encode(protocol::RequestFrame{std::string(id), method, std::move(params)});
    wire.push_back('\n');
    return wire;
}

void encode_chunk_line(std::string& line, std::string_view id, std::string_view transfer_id, std::uint64_t offset,
                       std::string_view bytes) {
    constexpr std::string_view open = "{\"id\":", method_key = ",\"method\":", data_key = ",\"params\":{\"data_base64\":\"",
                               offset_key = "\",\"offset\":", transfer_key = ",\"transfer_id\":", close = "}}\n";
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, offset).ptr;
    std::string_view method = protocol::wire_name(protocol::Method::TransferChunk);
    // Sized in full first, so the half megabyte of text is written once and never moved.
    std::size_t size = open.size() + common::json::escaped_size(id) + method_key.size() + common::json::escaped_size(method) +
                       data_key.size() + common::base64::encoded_size(bytes.size()) + offset_key.size() +
                       static_cast<std::size_t>(end - digits) + transfer_key.size() + common::json::escaped_size(transfer_id) +
                       close.size();
    line.clear();
    line.reserve(size);
    line += open;
    common::json::append_escaped(line, id);
    line += method_key;
    common::json::append_escaped(line, method);
    line += data_key;
    common::base64::append_encoded(line, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    line += offset_key;
    line.append(digits, end);
    line += transfer_key;
    common::json::append_escaped(line, transfer_id);
    line += close;
}

std::expected<std::string, LocalError> exchange_optional(IpcConnection& conn, std::string_view id,
                                                         protocol::Method method,
                                                         std::optional<nlohmann::json> params, Limits limits) {
    std::string wire = encode_request_line(id, method, std::move(params));
    return exchange_line(conn, wire, limits);
}

}  // namespace tolva::ipc_client
