/*
 * Overwrites the origin header of the commands in kNativeOriginCommands with one taken from the
 * frame's URL, so what the page wrote there has no effect on them.
 */
#include "desktop/framework/core/ipc_origin.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace fw {
namespace {

bool is_origin_header(std::string_view name) {
  constexpr std::string_view kOrigin = "origin";
  return name.size() == kOrigin.size() &&
         std::equal(name.begin(), name.end(), kOrigin.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// "scheme://authority" exactly as the frame's URL writes it (user information and port
// included); nothing for a URL without an authority, whose origin is opaque.
std::optional<std::string> url_origin_text(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty()) return std::nullopt;
  return std::string(text.substr(0, colon)) + "://" + std::string(authority);
}

}  // namespace

void apply_native_origin(std::string_view command, std::map<std::string, std::string>& headers,
                         std::string_view frame_url, bool main_frame) {
  if (std::find(kNativeOriginCommands.begin(), kNativeOriginCommands.end(), command) == kNativeOriginCommands.end()) {
    return;
  }
  std::string origin = "null";
  if (main_frame) {
    if (auto text = url_origin_text(frame_url)) origin = std::move(*text);
  }
  // The map tells "origin" from "Origin", so each spelling is removed before the one header is
  // set; otherwise both could reach the command.
  std::erase_if(headers, [](const auto& header) { return is_origin_header(header.first); });
  headers["Origin"] = std::move(origin);
}

}  // namespace fw
