/*
 * Converts protocol frames to and from JSON text and renders them for diagnostics. Requests go
 * through the record codec, while responses and events are written by hand because their shape
 * depends on the content. Frame::parse first collects the known keys in any order, then picks the
 * frame kind from those present, and lastly checks the end of the text. A separate scan of the raw
 * text finds repeated params members, which can no longer be seen once params is a JSON value.
 */
#include "tolva/protocol/frame.hpp"

#include <algorithm>
#include <vector>

#include "tolva/protocol/debug.hpp"

namespace tolva::protocol {

namespace cj = common::json;

namespace {

// A starting reservation, not a limit: longer frames make the string grow.
constexpr std::size_t k_first_capacity = 128;

// Shared by Frame::encode and ResponseFrame::serialize, which keeps their texts identical.
void write_response(cj::Writer& w, const ResponseFrame& r) {
    w.begin_object();
    w.key("id");
    w.string(r.id);
    // Tests which side of the expected is held, not the JSON value, so a null result is still
    // written as "result":null.
    if (r.body) {
        w.key("result");
        w.value(*r.body);
    } else {
        w.key("error");
        cj::write_any(w, r.body.error());
    }
    w.end_object();
}

enum class Key { Id, Method, Params, Result, Error, Event, Payload, Other };

Key classify(std::string_view k) {
    if (k == "id") return Key::Id;
    if (k == "method") return Key::Method;
    if (k == "params") return Key::Params;
    if (k == "result") return Key::Result;
    if (k == "error") return Key::Error;
    if (k == "event") return Key::Event;
    if (k == "payload") return Key::Payload;
    return Key::Other;
}

// Reads a value into an empty slot and refuses a key seen before. The slot is engaged before the
// read, so after a failure it holds an unfinished value and the caller must give up, as
// Frame::parse does.
template <class T>
std::expected<void, DecodeError> read_once(cj::Reader& r, std::optional<T>& slot, std::string_view key) {
    if (slot) return std::unexpected(r.error(cj::msg::duplicate_field(key)));
    // emplace hands over the inner value, not the optional, so a JSON null is stored as a present
    // null.
    return cj::read_into(r, slot.emplace());
}

}  // namespace

// Malformed text also gives nothing here, so an empty answer does not mean that the frame is
// valid. Only direct members of params are compared; nested objects are skipped whole. For
// {"params":{"a":1,"b":2,"a":3}} the third member matches the stored "a" and is reported.
std::optional<std::string> duplicate_params_member(std::string_view frame_text) {
    cj::Reader r(frame_text);
    if (!r.begin_object()) return std::nullopt;
    std::string_view key;
    for (;;) {
        auto more = r.next_key(key);
        if (!more || !*more) return std::nullopt;
        if (key != "params") {
            if (!r.skip_value()) return std::nullopt;
            continue;
        }
        auto kind = r.peek();
        if (!kind || *kind != cj::Kind::Object) return std::nullopt;
        if (!r.begin_object()) return std::nullopt;
        std::vector<std::string> seen;
        for (;;) {
            std::string_view member;
            auto next = r.next_key(member);
            if (!next || !*next) return std::nullopt;
            if (std::find(seen.begin(), seen.end(), member) != seen.end())
                return r.error(cj::msg::duplicate_field(member)).to_string();
            // Stored as a copy, so the list does not depend on how long the reader keeps the view
            // valid.
            seen.emplace_back(member);
            if (!r.skip_value()) return std::nullopt;
        }
    }
}

std::string Frame::encode(const Frame& frame) {
    std::string out;
    out.reserve(k_first_capacity);
    cj::Writer w(out);
    if (const auto* req = frame.request()) {
        cj::write_any(w, *req);
    } else if (const auto* resp = frame.response()) {
        write_response(w, *resp);
    } else {
        // Requests and responses are ruled out above, which leaves the event alternative to
        // dereference.
        const auto& ev = *frame.event();
        w.begin_object();
        w.key("event");
        w.string(wire_name(ev.event));
        w.key("payload");
        w.value(ev.payload);
        w.end_object();
    }
    return out;
}

std::string ResponseFrame::serialize(const ResponseFrame& response) {
    std::string out;
    out.reserve(k_first_capacity);
    cj::Writer w(out);
    write_response(w, response);
    return out;
}

std::expected<Frame, DecodeError> Frame::parse(std::string_view text) {
    cj::Reader r(text);
    auto kind = r.peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != cj::Kind::Object) return std::unexpected(r.invalid_type("a protocol frame object"));
    if (auto b = r.begin_object(); !b) return std::unexpected(std::move(b.error()));

    std::optional<std::string> id;
    std::optional<Method> method;
    std::optional<EventName> event;
    std::optional<nlohmann::json> params, result, payload;
    std::optional<RpcError> error;
    std::string_view key;
    for (;;) {
        auto more = r.next_key(key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        std::expected<void, DecodeError> read;
        switch (classify(key)) {
            case Key::Id: read = read_once(r, id, "id"); break;
            case Key::Method: read = read_once(r, method, "method"); break;
            case Key::Params: read = read_once(r, params, "params"); break;
            case Key::Result: read = read_once(r, result, "result"); break;
            case Key::Error: read = read_once(r, error, "error"); break;
            case Key::Event: read = read_once(r, event, "event"); break;
            case Key::Payload: read = read_once(r, payload, "payload"); break;
            // Unknown keys are tolerated, but their value must be consumed to reach the next key.
            case Key::Other: read = r.skip_value(); break;
        }
        if (!read) return std::unexpected(std::move(read.error()));
    }

    // Frame has no default constructor, hence the optional that one of the branches fills.
    std::optional<Frame> frame;
    // The order of these tests sets the precedence: event, then method, then id. An object with
    // both event and id becomes an event and the id is dropped. Known keys that end up unused have
    // still been decoded, so a bad value in one of them fails the frame.
    if (event) {
        // A payload given as null stays null; the empty object stands in only for a missing key.
        EventFrame ev{*event, payload ? std::move(*payload) : nlohmann::json::object()};
        frame.emplace(std::move(ev));
    } else if (method) {
        if (!id) return std::unexpected(r.error(cj::msg::missing_field("id")));
        frame.emplace(RequestFrame{std::move(*id), *method, std::move(params)});
    } else if (id) {
        // These checks look at which keys were present, so {"id":"a","result":null} is a valid
        // success.
        if (result && error)
            return std::unexpected(r.error("ambiguous response frame: expected exactly one of result or error"));
        if (!result && !error) return std::unexpected(r.error("invalid protocol frame: expected result or error"));
        ResponseFrame resp{std::move(*id), {}};
        if (result)
            resp.body = std::move(*result);
        else
            resp.body = std::unexpected(std::move(*error));
        frame.emplace(std::move(resp));
    } else {
        return std::unexpected(r.error(cj::msg::missing_field("id")));
    }
    // Comes after the shape checks, so a missing or ambiguous field is reported ahead of trailing
    // text.
    if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
    return std::move(*frame);
}

// Goes through the record codec instead of Frame::parse, which is why the array form is accepted
// here.
std::expected<RequestFrame, DecodeError> RequestFrame::parse(std::string_view text) {
    return cj::from_text<RequestFrame>(text);
}

std::string debug_string(const RequestFrame& f) {
    std::string out = "RequestFrame { id: ";
    detail::append_debug_str(out, f.id);
    out += ", method: ";
    out += debug_name(f.method);
    out += ", params: ";
    detail::append_debug_option(out, f.params);
    out += " }";
    return out;
}

std::string debug_string(const ResponseFrame& f) {
    std::string out = "ResponseFrame { id: ";
    detail::append_debug_str(out, f.id);
    out += ", body: ";
    if (f.body) {
        out += "Ok(";
        detail::append_debug_json(out, *f.body);
    } else {
        out += "Err(";
        out += debug_string(f.body.error());
    }
    out += ") }";
    return out;
}

std::string debug_string(const EventFrame& f) {
    std::string out = "EventFrame { event: ";
    out += debug_name(f.event);
    out += ", payload: ";
    detail::append_debug_json(out, f.payload);
    out += " }";
    return out;
}

std::string debug_string(const Frame& frame) {
    if (const auto* req = frame.request()) return "Request(" + debug_string(*req) + ")";
    if (const auto* resp = frame.response()) return "Response(" + debug_string(*resp) + ")";
    return "Event(" + debug_string(*frame.event()) + ")";
}

}  // namespace tolva::protocol

COMMON_JSON_INSTANTIATE_CODEC(tolva::protocol::RequestFrame)
