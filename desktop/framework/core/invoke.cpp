#include "desktop/framework/core/invoke.hpp"

#include <fmt/format.h>

#include <cmath>

namespace fw {

detail::ResponderState::~ResponderState() {
  if (!answered.exchange(true) && deliver) deliver(false, nlohmann::json(Resolver::dropped_text(command)));
}

std::string Resolver::dropped_text(std::string_view command) {
  return fmt::format("command {} ended without an answer", command);
}

bool Resolver::finish(bool ok, std::variant<nlohmann::json, Bytes> value) const {
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->deliver) state_->deliver(ok, std::move(value));
  return true;
}

bool Resolver::resolve(nlohmann::json value) const { return finish(true, std::move(value)); }
bool Resolver::resolve_bytes(Bytes bytes) const { return finish(true, std::move(bytes)); }
bool Resolver::reject(nlohmann::json value) const { return finish(false, std::move(value)); }

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

namespace detail {

std::string unexpected_text(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      std::string s = fmt::format("{}", d);
      if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected);
}

std::string invalid_value(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected_text(v), expected);
}

}  // namespace detail
}  // namespace fw
