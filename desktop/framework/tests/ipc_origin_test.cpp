/*
 * Checks how apply_native_origin edits a header map in place for a given command, frame URL and
 * main-frame flag. The first test runs a table of captured-PDF commands and compares the whole
 * map, so a leftover or extra header fails too. The second passes other command names and expects
 * no change at all.
 */
#include <gtest/gtest.h>

#include "desktop/framework/core/ipc_origin.hpp"

namespace fw {
namespace {

using Headers = std::map<std::string, std::string>;

TEST(NativeOrigin, RewritesTheOriginHeaderOfTheCapturedPdfCommands) {
  struct Case {
    const char* what;
    const char* command;
    Headers sent;
    const char* frame_url;
    // When false, the expected origin is "null" even if the frame URL matches the application's
    // own.
    bool main_frame;
    Headers headers;  // what the command sees
  } cases[] = {
      {"page wrote nothing", "read_captured_pdf_range", {}, "app://localhost/viewer.html", true,
       {{"Origin", "app://localhost"}}},
      {"forged origins in any case", "get_captured_pdf_preview", {{"origin", "x"}, {"ORIGIN", "y"}, {"Accept", "z"}},
       "http://127.0.0.1:9090/reader?id=3#top", true, {{"Accept", "z"}, {"Origin", "http://127.0.0.1:9090"}}},
      {"user information and port kept", "save_external_pdf_preview", {}, "https://u@Example.com:8443/a", true,
       {{"Origin", "https://u@Example.com:8443"}}},
      {"sub-frame of the same origin", "read_captured_pdf_range", {{"Origin", "app://localhost"}},
       "app://localhost/viewer.html", false, {{"Origin", "null"}}},
      {"about:blank", "read_captured_pdf_range", {}, "about:blank", true, {{"Origin", "null"}}},
      {"data: URL", "read_captured_pdf_range", {}, "data:text/html,x", true, {{"Origin", "null"}}},
  };
  // Each case is copied because the call rewrites c.sent.
  for (auto c : cases) {
    apply_native_origin(c.command, c.sent, c.frame_url, c.main_frame);
    EXPECT_EQ(c.sent, c.headers) << c.what;
  }
}

TEST(NativeOrigin, EveryOtherCommandKeepsTheHeadersItSent) {
  // The name with a trailing space shows that matching is exact, not by prefix.
  for (const char* command : {"get_tabs", "read_captured_pdf_range ", "plugin:event|emit", ""}) {
    // The map compares keys case-sensitively, so both spellings coexist and both must survive.
    Headers headers{{"Origin", "http://evil"}, {"origin", "x"}};
    apply_native_origin(command, headers, "app://localhost/", true);
    EXPECT_EQ(headers, (Headers{{"Origin", "http://evil"}, {"origin", "x"}})) << command;
  }
}

}  // namespace
}  // namespace fw
