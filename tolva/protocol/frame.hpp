#pragma once
// Protocol frames: requests, responses and events, one JSON object each. The kind of a frame
// follows from the keys its object holds; there is no tag on the wire.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/protocol/error.hpp"
#include "tolva/protocol/method.hpp"

namespace tolva::protocol {

using DecodeError = common::json::Error;

struct RequestFrame {
    std::string id;
    Method method = Method::SystemPing;
    // Absent: the call has no parameters. A JSON null read by Frame::parse stays null.
    std::optional<nlohmann::json> params;

    // The first message of an extension connection: only a request is accepted, from an object
    // or from an array [id, method, params?]; params that are null count as absent.
    static std::expected<RequestFrame, DecodeError> parse(std::string_view text);

    bool operator==(const RequestFrame&) const = default;
};

struct ResponseFrame {
    std::string id;
    // The result (any JSON value, null included) or the error.
    std::expected<nlohmann::json, RpcError> body;

    // The same text Frame::encode gives for this response.
    static std::string serialize(const ResponseFrame& response);

    bool operator==(const ResponseFrame&) const = default;
};

struct EventFrame {
    EventName event = EventName::SystemHeartbeat;
    // Always present; an empty object when the sender left it out.
    nlohmann::json payload = nlohmann::json::object();

    bool operator==(const EventFrame&) const = default;
};

struct Frame {
    std::variant<RequestFrame, ResponseFrame, EventFrame> value;

    Frame(RequestFrame r) : value(std::move(r)) {}
    Frame(ResponseFrame r) : value(std::move(r)) {}
    Frame(EventFrame e) : value(std::move(e)) {}

    const RequestFrame* request() const { return std::get_if<RequestFrame>(&value); }
    const ResponseFrame* response() const { return std::get_if<ResponseFrame>(&value); }
    const EventFrame* event() const { return std::get_if<EventFrame>(&value); }

    // Compact JSON text of one frame (no line feed).
    static std::string encode(const Frame& frame);
    // Reads one complete JSON text into a frame.
    static std::expected<Frame, DecodeError> parse(std::string_view text);

    bool operator==(const Frame&) const = default;
};

// A request's params are kept as a generic value, where a member given twice would silently
// keep its last value; this finds the first such member of the params object in the frame's
// text ("duplicate field `x` at line 1 column N"), or nothing.
std::optional<std::string> duplicate_params_member(std::string_view frame_text);

// Diagnostic renderings: Request(RequestFrame { id: "a", method: ToolClick, params: None }).
std::string debug_string(const RequestFrame& frame);
std::string debug_string(const ResponseFrame& frame);
std::string debug_string(const EventFrame& frame);
std::string debug_string(const Frame& frame);

}  // namespace tolva::protocol

template <>
struct common::json::Record<tolva::protocol::RequestFrame> {
    using R = tolva::protocol::RequestFrame;
    static constexpr std::string_view name = "RequestFrame";
    static constexpr auto fields =
        std::tuple{common::json::required("id", &R::id), common::json::required("method", &R::method),
                   common::json::optional("params", &R::params)};
};

// The codecs of these records are compiled once, in frame.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::RequestFrame)
