#include "desktop/framework/core/ipc_origin.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "desktop/framework/core/url.hpp"

namespace fw {
namespace {

bool is_origin_header(std::string_view name) {
  constexpr std::string_view kOrigin = "origin";
  return name.size() == kOrigin.size() &&
         std::equal(name.begin(), name.end(), kOrigin.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

std::string with_native_origin(std::string message, std::string_view frame_url, bool main_frame) {
  auto value = nlohmann::json::parse(message, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return message;
  auto cmd = value.find("cmd");
  if (cmd == value.end() || !cmd->is_string()) return message;
  const auto& name = cmd->get_ref<const std::string&>();
  if (std::find(kNativeOriginCommands.begin(), kNativeOriginCommands.end(), name) == kNativeOriginCommands.end()) {
    return message;
  }
  std::string origin = "null";
  if (main_frame) {
    if (auto text = url_origin_text(frame_url)) origin = std::move(*text);
  }
  auto& options = value["options"];
  if (!options.is_object()) options = nlohmann::json::object();
  auto& headers = options["headers"];
  if (!headers.is_object()) headers = nlohmann::json::object();
  for (auto it = headers.begin(); it != headers.end();) {
    it = is_origin_header(it.key()) ? headers.erase(it) : std::next(it);
  }
  headers["Origin"] = origin;
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace fw
