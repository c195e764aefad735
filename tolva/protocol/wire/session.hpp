#pragma once
// Wire forms of the session records the daemon builds itself (the tool.session_start params,
// the session.stop and session.list replies) and that the command line reads back and prints.

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/protocol/error.hpp"
#include "tolva/protocol/tools/session.hpp"
#include "tolva/protocol/tools/status.hpp"
#include "tolva/protocol/wire/encode.hpp"

namespace tolva::protocol::tools {

// One session a stop request could not stop.
struct StopFailure {
    std::string session_id;
    ErrorCode code = ErrorCode::ProtocolError;
    std::string message;
    bool operator==(const StopFailure&) const = default;
};
// The daemon's own name for it.
using CliSessionStopFailure = StopFailure;

// Reply of session.stop and session.stop_all. The three lists are written only when not empty
// and read as empty when absent.
struct StopReply {
    std::vector<std::string> stopped;
    std::vector<StopFailure> failed;
    std::vector<std::int64_t> returned_tab_ids;
    std::vector<tools::ReturnFailure> return_failures;
    bool operator==(const StopReply&) const = default;
};

// Reply of session.list (the session ListReply of the command line).
using Sessions = tools::SessionListResult;

// "code": the error code's word.
void serialize_code_field(nlohmann::json& map, ErrorCode code);
// "interaction": the policy's object.
void serialize_interaction(nlohmann::json& map, const tools::InteractionPolicy& policy);

nlohmann::json serialize(const tools::SessionStartParams& params);
nlohmann::json serialize(const StopReply& reply);
nlohmann::json serialize(const tools::SessionStatusEntry& entry);
nlohmann::json serialize(const Sessions& sessions);
nlohmann::json serialize_list(const std::vector<tools::ReturnFailure>& failures);

std::expected<tools::SessionStatusEntry, common::json::Error> deserialize_session_entry(const nlohmann::json& value);
// The `failed` list of a stop reply.
std::expected<std::vector<StopFailure>, common::json::Error> deserialize_stop_failures(const nlohmann::json& value);

// Session entries as a pretty-printed array, keys in declaration order, inside output the
// writer is already pretty-printing.
void write_pretty_list(common::json::Writer& writer, const std::vector<tools::SessionStatusEntry>& entries);

}  // namespace tolva::protocol::tools

template <>
struct common::json::Record<tolva::protocol::tools::StopFailure> {
    using R = tolva::protocol::tools::StopFailure;
    static constexpr std::string_view name = "StopFailure";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{common::json::required("session_id", &R::session_id),
                                              common::json::required("code", &R::code),
                                              common::json::required("message", &R::message)};
};

template <>
struct common::json::Record<tolva::protocol::tools::StopReply> {
    using R = tolva::protocol::tools::StopReply;
    static constexpr std::string_view name = "StopReply";
    static constexpr bool array_needs_all = true;
    static constexpr auto fields = std::tuple{common::json::required("stopped", &R::stopped),
                                              common::json::defaulted("failed", &R::failed),
                                              common::json::defaulted("returned_tab_ids", &R::returned_tab_ids),
                                              common::json::defaulted("return_failures", &R::return_failures)};
};

template <>
struct common::json::Codec<tolva::protocol::tools::StopReply> {
    using R = tolva::protocol::tools::StopReply;
    template <class Src>
    static std::expected<void, Error> read(Src& src, R& out) {
        return detail::read_record(src, out);
    }
    template <class Sink>
    static void write(Sink& sink, const R& v) {
        sink.begin_object();
        tolva::protocol::write_members_omitting_empty(sink, v);
        sink.end_object();
    }
};

// The codecs of these records are compiled once, in session.cpp.
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::StopFailure)
COMMON_JSON_EXTERN_CODEC(tolva::protocol::tools::StopReply)
