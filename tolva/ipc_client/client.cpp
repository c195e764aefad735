#include "tolva/ipc_client/client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "common/base64/base64.hpp"
#include "common/json/writer.hpp"
#include "tolva/protocol/frame.hpp"
#include "tolva/protocol/tools/transfer.hpp"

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

std::optional<ChunkReplyInPlace> read_chunk_reply_in_place(std::string_view line, std::string_view id, std::uint8_t* room) {
    constexpr std::string_view open = "{\"id\":", data_key = ",\"result\":{\"data_base64\":\"";
    std::string shell;
    shell.reserve(open.size() + common::json::escaped_size(id) + data_key.size() + 64);
    shell += open;
    common::json::append_escaped(shell, id);
    shell += data_key;
    if (!line.starts_with(shell)) return std::nullopt;
    const std::string_view rest = line.substr(shell.size());
    auto text = common::base64::decode_until(rest, '"', room);
    // A text that does not decode may hold an escape, which the general reading resolves first.
    if (!text || !text->bytes) return std::nullopt;
    // With the text cut out, the result's first member is an empty data text: everything else
    // in the line passes the same checks as any reply. The general reading keeps the last of
    // two equal keys, so the rest may hold neither another data member nor an escape that could
    // spell one.
    const std::string_view after = rest.substr(text->length);
    if (after.find('\\') != std::string_view::npos || after.find("\"data_base64\"") != std::string_view::npos)
        return std::nullopt;
    shell.append(after);
    auto chunk = decode_response<protocol::tools::TransferChunkResult>(shell, id);
    if (!chunk || !chunk->data_base64 || !chunk->data_base64->empty()) return std::nullopt;
    return ChunkReplyInPlace{chunk->next_offset, chunk->eof, *text->bytes};
}

std::expected<std::string, LocalError> exchange_optional(IpcConnection& conn, std::string_view id,
                                                         protocol::Method method,
                                                         std::optional<nlohmann::json> params, Limits limits) {
    std::string wire = encode_request_line(id, method, std::move(params));
    return exchange_line(conn, wire, limits);
}

}  // namespace tolva::ipc_client
