#pragma once
// One daemon call: one request line out, one reply line in, on a connection of its own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/ipc_client/connection.hpp"
#include "tolva/ipc_client/decode.hpp"
#include "tolva/ipc_client/error.hpp"
#include "tolva/protocol/method.hpp"

namespace tolva::ipc_client {

// Sends the request frame {id, method, params} as one line and returns the reply line with its
// trailing white space removed. `params` is always written; null when the call has none.
std::expected<std::string, LocalError> exchange(IpcConnection& conn, std::string_view id, protocol::Method method,
                                                nlohmann::json params, Limits limits);

// The same exchange, but absent params leave the `params` member out of the frame entirely.
std::expected<std::string, LocalError> exchange_optional(IpcConnection& conn, std::string_view id,
                                                         protocol::Method method,
                                                         std::optional<nlohmann::json> params, Limits limits);

// A request longer than the socket's default send room (a transfer chunk: most of a megabyte)
// would go out in pieces, each waiting for the daemon to drain the last and waking it once
// more; room for the whole line lets it go in one write and be read in one or two. The system's
// own ceiling still holds, and a refusal only leaves the default.
void make_room_for(const IpcConnection& conn, std::size_t bytes);

// One request line: {"id", "method", "params" only when present}, followed by a line feed.
std::string encode_request_line(std::string_view id, protocol::Method method, std::optional<nlohmann::json> params);

// The transfer.chunk request line for `bytes`, written over `line`: the same text
// encode_request_line gives for params {data_base64, offset, transfer_id}, built in one pass.
// The chunk's base64 text is written straight into the line (base64 needs no JSON escaping),
// and the line's room is kept for the next chunk.
void encode_chunk_line(std::string& line, std::string_view id, std::string_view transfer_id, std::uint64_t offset,
                       std::string_view bytes);

// A transfer.read reply as the daemon writes it, {"id":<id>,"result":{"data_base64":"<text>",...}},
// read in place: the chunk's text is decoded straight into `room` in the pass that finds its
// end, and only the rest of the line, the text cut out, goes through the reply's checks. `room`
// needs common::base64::decoded_room(line.size()) bytes. Nothing when the line has another shape
// (an error reply, other members first, an escape in the text): it is then read the general way,
// which answers it as before.
struct ChunkReplyInPlace {
    std::uint64_t next_offset = 0;
    bool eof = false;
    std::size_t bytes = 0;  // decoded into `room`
};
std::optional<ChunkReplyInPlace> read_chunk_reply_in_place(std::string_view line, std::string_view id, std::uint8_t* room);

// Sends a request line already built (line feed included) and returns the reply line with its
// trailing white space removed.
std::expected<std::string, LocalError> exchange_line(IpcConnection& conn, std::string_view wire, Limits limits);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class P>
nlohmann::json params_value(const P& params) {
    if constexpr (std::is_same_v<P, std::nullopt_t>) {
        return nullptr;
    } else if constexpr (std::is_same_v<P, nlohmann::json>) {
        return params;
    } else if constexpr (is_optional<P>::value) {
        if (!params) return nullptr;
        return params_value(*params);
    } else {
        return common::json::to_value(params);
    }
}
}  // namespace detail

// `params`: std::nullopt (sent as null), a JSON value, or any record the codec can write.
template <class R, class P = std::nullopt_t>
std::expected<R, IpcCallError> ipc_call(IpcConnection& conn, std::string_view id, protocol::Method method,
                                        const P& params, Limits limits) {
    auto line = exchange(conn, id, method, detail::params_value(params), limits);
    if (!line) return std::unexpected(IpcCallError(std::move(line.error())));
    return decode_response<R>(*line, id);
}

template <class R, class P = std::nullopt_t>
std::expected<R, IpcCallError> ipc_call_fresh_id(IpcConnection& conn, protocol::Method method, const P& params,
                                                 Limits limits) {
    return ipc_call<R>(conn, random_id(), method, params, limits);
}

}  // namespace tolva::ipc_client
