#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/framework/core/ipc_origin.hpp"

namespace fw {
namespace {

using nlohmann::json;

TEST(NativeOrigin, RewritesTheOriginHeaderOfTheCapturedPdfCommands) {
  struct Case {
    const char* what;
    json message;
    const char* frame_url;
    bool main_frame;
    json headers;  // what options.headers holds afterwards
  } cases[] = {
      {"page wrote nothing", {{"cmd", "read_captured_pdf_range"}}, "app://localhost/viewer.html", true,
       {{"Origin", "app://localhost"}}},
      {"forged origins in any case", {{"cmd", "get_captured_pdf_preview"},
                                      {"options", {{"headers", {{"origin", "x"}, {"ORIGIN", "y"}, {"Accept", "z"}}}}}},
       "http://127.0.0.1:9090/reader?id=3#top", true, {{"Accept", "z"}, {"Origin", "http://127.0.0.1:9090"}}},
      {"user information and port kept", {{"cmd", "save_external_pdf_preview"}}, "https://u@Example.com:8443/a", true,
       {{"Origin", "https://u@Example.com:8443"}}},
      {"sub-frame of the same origin", {{"cmd", "read_captured_pdf_range"}}, "app://localhost/viewer.html", false,
       {{"Origin", "null"}}},
      {"about:blank", {{"cmd", "read_captured_pdf_range"}}, "about:blank", true, {{"Origin", "null"}}},
      {"data: URL", {{"cmd", "read_captured_pdf_range"}}, "data:text/html,x", true, {{"Origin", "null"}}},
      {"options null", {{"cmd", "read_captured_pdf_range"}, {"options", nullptr}}, "app://localhost/", true,
       {{"Origin", "app://localhost"}}},
      {"options a number", {{"cmd", "read_captured_pdf_range"}, {"options", 3}}, "app://localhost/", true,
       {{"Origin", "app://localhost"}}},
      {"headers a list", {{"cmd", "read_captured_pdf_range"}, {"options", {{"headers", {1}}, {"keep", true}}}},
       "app://localhost/", true, {{"Origin", "app://localhost"}}},
  };
  for (const auto& c : cases) {
    auto out = json::parse(with_native_origin(c.message.dump(), c.frame_url, c.main_frame));
    EXPECT_EQ(out["options"]["headers"], c.headers) << c.what;
    EXPECT_EQ(out["cmd"], c.message["cmd"]) << c.what;
  }
  auto kept = json::parse(with_native_origin(
      json{{"cmd", "read_captured_pdf_range"}, {"options", {{"headers", {1}}, {"keep", true}}}}.dump(),
      "app://localhost/", true));
  EXPECT_EQ(kept["options"]["keep"], true);
  EXPECT_EQ(kept["options"].size(), 2u);
}

TEST(NativeOrigin, EveryOtherMessagePassesByteForByte) {
  for (const char* message : {R"({"cmd":"get_tabs","options":{"headers":{"Origin":"http://evil"}}})",
                              R"({ "cmd" : "read_captured_pdf_range " })", R"({"cmd":5})", "[1,2]", "not json",
                              R"("read_captured_pdf_range")", ""}) {
    EXPECT_EQ(with_native_origin(message, "app://localhost/", true), message);
  }
}

}  // namespace
}  // namespace fw
