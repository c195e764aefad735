#include "tolva/daemon/transfer/handlers.hpp"

#include <fmt/format.h>

#include "common/base64/base64.hpp"
#include "common/json/codec.hpp"
#include "common/json/reader.hpp"
#include "tolva/daemon/transfer/registry.hpp"
#include "tolva/protocol/tools/transfer.hpp"

namespace tolva::daemon::ipc {

using nlohmann::json;
using protocol::ErrorCode;
using protocol::RpcError;
namespace tools = protocol::tools;

namespace {

template <class T>
std::expected<T, RpcError> decode(const json& params) {
    auto r = common::json::from_value<T>(params);
    if (!r) return std::unexpected(RpcError{ErrorCode::InvalidParams, r.error().to_string(), std::nullopt});
    return std::move(*r);
}

template <class T>
ResponseBody reply(std::expected<T, RpcError> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return common::json::to_value(*r);
}

}  // namespace

ResponseBody handle_transfer_begin(const std::shared_ptr<DaemonState>& state, const json& params) {
    auto p = decode<tools::TransferBeginParams>(params);
    if (!p) return std::unexpected(std::move(p.error()));
    if (!state->sessions->get(p->session_id))
        return std::unexpected(RpcError{ErrorCode::NotFound, fmt::format("session {} unknown", p->session_id), std::nullopt});
    return reply(state->transfers->begin_upload(p->session_id, p->name, p->byte_size));
}

ResponseBody handle_transfer_chunk(const std::shared_ptr<DaemonState>& state, const json& params) {
    auto p = decode<tools::TransferChunkParams>(params);
    if (!p) return std::unexpected(std::move(p.error()));
    return reply(state->transfers->write_chunk(p->transfer_id, p->offset, p->data_base64));
}

ResponseBody handle_transfer_finish(const std::shared_ptr<DaemonState>& state, const json& params) {
    auto p = decode<tools::TransferIdParams>(params);
    if (!p) return std::unexpected(std::move(p.error()));
    return reply(state->transfers->finish_upload(p->transfer_id));
}

ResponseBody handle_transfer_read(const std::shared_ptr<DaemonState>& state, const json& params) {
    auto p = decode<tools::TransferChunkParams>(params);
    if (!p) return std::unexpected(std::move(p.error()));
    return reply(state->transfers->read_chunk(p->transfer_id, p->offset));
}

ResponseBody handle_transfer_release(const std::shared_ptr<DaemonState>& state, const json& params) {
    auto p = decode<tools::TransferIdParams>(params);
    if (!p) return std::unexpected(std::move(p.error()));
    return common::json::to_value(tools::TransferReleaseResult{state->transfers->release(p->transfer_id)});
}

namespace {

struct ChunkLine {
    std::string id;
    std::string transfer_id;
    std::uint64_t offset = 0;
    std::string_view data_base64;
};

// A string that lies in the line itself: a view into the reader's scratch (the string had
// escapes) would not outlive the next read.
bool in_line(std::string_view line, std::string_view s) {
    return s.data() >= line.data() && s.data() + s.size() <= line.data() + line.size();
}

std::optional<ChunkLine> read_chunk_line(std::string_view line) {
    common::json::Reader r(line);
    if (!r.begin_object()) return std::nullopt;
    ChunkLine out;
    bool id = false, method = false, params = false;
    std::string_view key;
    for (;;) {
        auto more = r.next_key(key);
        if (!more) return std::nullopt;
        if (!*more) break;
        if (key == "id" && !id) {
            auto v = r.read_string_view();
            if (!v) return std::nullopt;
            out.id = *v;
            id = true;
        } else if (key == "method" && !method) {
            auto v = r.read_string_view();
            if (!v || *v != "transfer.chunk") return std::nullopt;
            method = true;
        } else if (key == "params" && !params) {
            if (!r.begin_object()) return std::nullopt;
            bool transfer_id = false, offset = false, data = false;
            for (;;) {
                auto member = r.next_key(key);
                if (!member) return std::nullopt;
                if (!*member) break;
                if (key == "transfer_id" && !transfer_id) {
                    auto v = r.read_string_view();
                    if (!v) return std::nullopt;
                    out.transfer_id = *v;
                    transfer_id = true;
                } else if (key == "offset" && !offset) {
                    auto v = r.read_number();
                    if (!v || v->type != common::json::Number::Type::Unsigned) return std::nullopt;
                    out.offset = v->u;
                    offset = true;
                } else if (key == "data_base64" && !data) {
                    auto v = r.read_string_view();
                    if (!v || !in_line(line, *v)) return std::nullopt;
                    out.data_base64 = *v;
                    data = true;
                } else {
                    return std::nullopt;
                }
            }
            if (!transfer_id || !offset || !data) return std::nullopt;
            params = true;
        } else {
            return std::nullopt;
        }
    }
    if (!id || !method || !params || !r.finish()) return std::nullopt;
    return out;
}

// The line as the command line writes it, with the data member the first of the params and
// near the start: its text is decoded in the one pass that finds its closing quote, and only
// the rest of the line, the text cut out, goes through the JSON reader. Anything else (another
// order, an escape or a bad symbol in the text, a line that is no such request) is left to the
// reading of the whole line, which answers it as before.
std::optional<InPlaceReply> plain_chunk_in_place(const std::shared_ptr<DaemonState>& state, std::string_view line) {
    constexpr std::string_view data_key = "\"data_base64\":\"";
    constexpr std::size_t head = 4096;
    auto at = line.substr(0, head).find(data_key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + data_key.size();
    std::string_view rest = line.substr(start);
    std::uint8_t* room = file_transfer::decoding_room(common::base64::decoded_room(rest.size()));
    if (room == nullptr) return std::nullopt;
    auto text = common::base64::decode_until(rest, '"', room);
    // A text that does not decode may hold an escape, which the JSON reading of the whole line
    // resolves before decoding.
    if (!text || !text->bytes) return std::nullopt;
    std::string shell;
    shell.reserve(line.size() - text->length);
    shell.append(line.substr(0, start)).append(line.substr(start + text->length));
    // The cut must have emptied exactly the params' data member: then the whole line is that
    // request with an escape-free text of alphabet symbols in it.
    auto chunk = read_chunk_line(shell);
    if (!chunk || !chunk->data_base64.empty() || chunk->data_base64.data() != shell.data() + start) return std::nullopt;
    std::span<const std::uint8_t> bytes(room, *text->bytes);
    return InPlaceReply{std::move(chunk->id), reply(state->transfers->write_decoded(chunk->transfer_id, chunk->offset, bytes))};
}

}  // namespace

std::optional<InPlaceReply> transfer_chunk_in_place(const std::shared_ptr<DaemonState>& state, std::string_view line) {
    if (auto answered = plain_chunk_in_place(state, line)) return answered;
    auto chunk = read_chunk_line(line);
    if (!chunk) return std::nullopt;
    return InPlaceReply{std::move(chunk->id),
                        reply(state->transfers->write_chunk(chunk->transfer_id, chunk->offset, chunk->data_base64))};
}

InPlaceHandler transfer_in_place_handler(std::shared_ptr<DaemonState> state) {
    return [state = std::move(state)](std::string_view line) { return transfer_chunk_in_place(state, line); };
}

}  // namespace tolva::daemon::ipc
