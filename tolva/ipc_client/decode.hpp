#pragma once
// Turning one reply line into exactly one outcome: the expected record, the daemon's error as
// received, or a local error naming the check that refused the reply.

#include <expected>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/ipc_client/error.hpp"

namespace tolva::ipc_client {

// How a result record is read from the reply's `result` value. Records declare their JSON form
// with the codec; a plain JSON value is handed over unchanged.
template <class R>
struct ResultReader {
    static std::expected<R, common::json::Error> read(const nlohmann::json& value) {
        return common::json::from_value<R>(value);
    }
};

template <>
struct ResultReader<nlohmann::json> {
    static std::expected<nlohmann::json, common::json::Error> read(const nlohmann::json& value) { return value; }
};

// Parses the line as a frame and checks that it is a response to `expected_id`; hands back its
// result value, or the daemon's error, or the local error of the failed check.
std::expected<nlohmann::json, IpcCallError> response_result(std::string_view line, std::string_view expected_id);

template <class R>
std::expected<R, IpcCallError> decode_response(std::string_view line, std::string_view expected_id) {
    auto result = response_result(line, expected_id);
    if (!result) return std::unexpected(std::move(result.error()));
    auto record = ResultReader<R>::read(*result);
    if (!record) return std::unexpected(IpcCallError(local_error("decode result", {record.error().to_string()})));
    return std::move(*record);
}

}  // namespace tolva::ipc_client
