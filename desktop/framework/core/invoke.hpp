#pragma once
// One command call from a page: its name, payload, caller and the resolver
// that answers it exactly once; and the decoding of named arguments with the
// framework's argument-error texts.
#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "desktop/framework/core/acl.hpp"
#include "desktop/framework/core/error.hpp"

namespace fw {

class App;

using Bytes = std::vector<uint8_t>;
// A byte-array argument handed to the command without a copy (a file of many megabytes).
using SharedBytes = std::shared_ptr<const Bytes>;
using Payload = std::variant<nlohmann::json, Bytes>;

namespace detail {
struct ResponderState {
  std::string command;
  std::atomic<bool> answered{false};
  // Called once with (ok, value) where value is JSON or bytes.
  std::function<void(bool, std::variant<nlohmann::json, Bytes>)> deliver;
  // Called once with (ok, JSON text) for answers written as text; when unset,
  // the text is parsed and handed to `deliver`.
  std::function<void(bool, std::string)> deliver_text;
  ~ResponderState();
};
}  // namespace detail

// Answers a call exactly once: the first resolve or reject wins and later ones
// return false. A call whose every resolver is dropped unanswered is rejected,
// so no page waits forever.
class Resolver {
 public:
  Resolver() = default;
  explicit Resolver(std::shared_ptr<detail::ResponderState> state) : state_(std::move(state)) {}
  bool resolve(nlohmann::json value = nullptr) const;
  bool resolve_bytes(Bytes bytes) const;
  bool reject(nlohmann::json value) const;
  // Resolves with JSON text as it stands, so records keep the member order
  // their writer gave them (a generic value would sort the keys). The text
  // must be one well-formed JSON value.
  bool resolve_json_text(std::string text) const;
  // Rejects with a record written as JSON text, keeping its member order.
  bool reject_json_text(std::string text) const;
  bool answered() const { return !state_ || state_->answered.load(); }
  static std::string dropped_text(std::string_view command);

 private:
  bool finish(bool ok, std::variant<nlohmann::json, Bytes> value) const;
  bool finish_json_text(bool ok, std::string text) const;
  std::shared_ptr<detail::ResponderState> state_;
};

struct CallerInfo {
  std::string label;         // the calling webview
  std::string window_label;  // the window that holds it
  std::string url;           // the calling page
  uint64_t document = 0;     // which of the webview's documents called
};

struct Invocation {
  std::string command;
  Payload payload = nlohmann::json::object();
  // Named arguments that commands declare as byte arrays, read from the message text straight
  // into bytes rather than into the payload: each holds the bytes, or the reason the value
  // (an array) is no byte array. A declared argument that is no array stays in the payload.
  std::map<std::string, std::expected<SharedBytes, std::string>, std::less<>> byte_arguments;
  CallerInfo webview;
  acl::CallOrigin origin;
  std::map<std::string, std::string> headers;
  std::vector<const acl::CommandGrant*> acl;  // the admitting grants, for plugin commands
  Resolver resolver;
  App* app = nullptr;
};

// --- argument decoding -------------------------------------------------------

// Reads one value of T from JSON; the error is the JSON reader's message.
// Records specialise this (or route to the project's record codec).
template <class T, class = void>
struct ArgReader;

namespace detail {
// Each byte that does not belong to a well-formed UTF-8 sequence becomes U+FFFD.
std::string utf8_lossy(std::string text);
std::string unexpected_text(const nlohmann::json& v);
std::string invalid_type(const nlohmann::json& v, std::string_view expected);
std::string invalid_value(const nlohmann::json& v, std::string_view expected);

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else return "i64";
}
}  // namespace detail

template <class T>
struct ArgReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::expected<T, std::string> read(const nlohmann::json& v) {
    constexpr auto name = detail::int_name<T>();
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(detail::invalid_value(v, name));
      }
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          return std::unexpected(detail::invalid_value(v, name));
        }
      } else {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
          return std::unexpected(detail::invalid_value(v, name));
        }
      }
      return static_cast<T>(i);
    }
    return std::unexpected(detail::invalid_type(v, name));
  }
};

template <>
struct ArgReader<double> {
  static std::expected<double, std::string> read(const nlohmann::json& v) {
    if (v.is_number()) return v.get<double>();
    return std::unexpected(detail::invalid_type(v, "f64"));
  }
};

template <>
struct ArgReader<bool> {
  static std::expected<bool, std::string> read(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return std::unexpected(detail::invalid_type(v, "a boolean"));
  }
};

template <>
struct ArgReader<std::string> {
  static std::expected<std::string, std::string> read(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::unexpected(detail::invalid_type(v, "a string"));
  }
};

template <>
struct ArgReader<nlohmann::json> {
  static std::expected<nlohmann::json, std::string> read(const nlohmann::json& v) { return v; }
};

template <class T>
struct ArgReader<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const nlohmann::json& v) {
    if (!v.is_array()) return std::unexpected(detail::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = ArgReader<T>::read(item);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <>
struct ArgReader<SharedBytes> {
  static std::expected<SharedBytes, std::string> read(const nlohmann::json& v) {
    auto r = ArgReader<Bytes>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::make_shared<const Bytes>(std::move(*r));
  }
};

template <class T>
struct ArgReader<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> read(const nlohmann::json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = ArgReader<T>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
};

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Decodes the named argument `key`; the error is the complete text to reject with.
template <class T>
std::expected<T, std::string> arg(const Invocation& inv, std::string_view key) {
  if (std::holds_alternative<Bytes>(inv.payload)) {
    return std::unexpected(invalid_args_text(inv.command, key, bytes_payload_text(inv.command, key)));
  }
  if constexpr (std::is_same_v<T, Bytes> || std::is_same_v<T, std::optional<Bytes>> ||
                std::is_same_v<T, SharedBytes> || std::is_same_v<T, std::optional<SharedBytes>>) {
    if (auto it = inv.byte_arguments.find(key); it != inv.byte_arguments.end()) {
      if (!it->second) return std::unexpected(invalid_args_text(inv.command, key, it->second.error()));
      if constexpr (std::is_same_v<T, SharedBytes> || std::is_same_v<T, std::optional<SharedBytes>>) {
        return T(*it->second);
      } else {
        return T(**it->second);
      }
    }
  }
  const auto& body = std::get<nlohmann::json>(inv.payload);
  const nlohmann::json* value = nullptr;
  if (body.is_object()) {
    if (auto it = body.find(key); it != body.end()) value = &*it;
  }
  if (!value) {
    if constexpr (is_optional<T>::value) {
      return T{};
    } else {
      return std::unexpected(invalid_args_text(inv.command, key, missing_key_text(inv.command, key)));
    }
  }
  auto r = ArgReader<T>::read(*value);
  if (!r) return std::unexpected(invalid_args_text(inv.command, key, r.error()));
  return r;
}

}  // namespace fw
