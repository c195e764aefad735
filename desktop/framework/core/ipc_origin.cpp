#include "desktop/framework/core/ipc_origin.hpp"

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

void apply_native_origin(std::string_view command, std::map<std::string, std::string>& headers,
                         std::string_view frame_url, bool main_frame) {
  if (std::find(kNativeOriginCommands.begin(), kNativeOriginCommands.end(), command) == kNativeOriginCommands.end()) {
    return;
  }
  std::string origin = "null";
  if (main_frame) {
    if (auto text = url_origin_text(frame_url)) origin = std::move(*text);
  }
  std::erase_if(headers, [](const auto& header) { return is_origin_header(header.first); });
  headers["Origin"] = std::move(origin);
}

}  // namespace fw
