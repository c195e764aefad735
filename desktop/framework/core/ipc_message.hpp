#pragma once
// The message a page posts to call a command, read in one pass by the strict JSON reader from
// the message text. No generic value of the whole message is built: a command that carries a
// file as a byte array brings several bytes of text per byte of the file, and a generic value
// would need tens of bytes per element on top.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "desktop/framework/core/invoke.hpp"

namespace fw {

// command -> its named arguments that carry byte arrays
using ByteArrayArguments = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

struct IpcMessage {
  uint32_t callback = 0;
  uint32_t error = 0;  // the callback id when the message gives none that fits
  // Set when the message's "cmd" is a string.
  std::optional<std::string> command;
  // Set when the message carries "bytes" that are no base64 text.
  bool bad_bytes = false;
  Payload payload = nlohmann::json::object();
  std::map<std::string, std::expected<SharedBytes, std::string>, std::less<>> byte_arguments;
  std::map<std::string, std::string> headers;  // the string-valued members of options.headers
};

// Nothing when the text is no JSON object or has no callback id that fits 32 bits: such a
// message cannot be answered. Duplicate members keep the last value, as everywhere.
std::optional<IpcMessage> read_ipc_message(std::string_view text, const ByteArrayArguments& byte_arrays);

}  // namespace fw
