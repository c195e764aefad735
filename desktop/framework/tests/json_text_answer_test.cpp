// Answers given as JSON text reach the page as written: member order kept, and bytes that
// are not UTF-8 replaced so the page always receives well-formed text.
#include <gtest/gtest.h>

#include <string>

#include "desktop/framework/core/app.hpp"
#include "desktop/framework/headless/headless.hpp"

namespace fw {
namespace {

using nlohmann::json;

// One window with one webview "app" showing an application page.
Result<void> one_app_page(App& a) {
  auto w = a.create_window({"main", "Test"});
  if (!w) return std::unexpected(w.error());
  auto v = a.add_child_webview("main", {.label = "app", .url = WebviewUrl::app("/")});
  if (!v) return std::unexpected(v.error());
  return {};
}

TEST(JsonTextAnswer, ReachesThePageAsWrittenWithBrokenBytesReplaced) {
  auto rt = std::make_unique<headless::HeadlessRuntime>();
  auto* raw = rt.get();
  auto app = Builder()
                 .invoke_handler([](Invocation& inv) {
                   if (inv.command == "ordered") return inv.resolver.resolve_json_text(R"({"zeta":1,"alpha":[true]})");
                   if (inv.command == "broken") return inv.resolver.resolve_json_text("\"a\xff" "b\xe2\x82\"");
                   return false;
                 })
                 .setup(one_app_page)
                 .build(AppContext{}, std::move(rt));
  ASSERT_TRUE(app);
  (*app)->run();
  auto ordered = raw->call("app", "ordered", json::object());
  ASSERT_TRUE(ordered && ordered->ok);
  EXPECT_EQ(ordered->json, R"({"zeta":1,"alpha":[true]})");
  auto broken = raw->call("app", "broken", json::object());
  ASSERT_TRUE(broken && broken->ok);
  EXPECT_EQ(broken->json, "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(json::parse(broken->json), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");

  // Without a text deliverer the text is read into a value and delivered as one.
  int delivered = 0;
  auto state = std::make_shared<detail::ResponderState>();
  state->deliver = [&](bool ok, std::variant<json, Bytes> value) {
    ++delivered;
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::get<json>(value), json({{"alpha", 2}}));
  };
  EXPECT_TRUE(Resolver(state).resolve_json_text(R"({"alpha":2})"));
  EXPECT_EQ(delivered, 1);
}

// The check runs over long ASCII stretches a word at a time: a broken or multi-byte sequence is
// found wherever it starts and ends relative to those words.
TEST(JsonTextAnswer, BrokenBytesAreFoundAtEveryOffsetOfALongText) {
  const std::string good = "\xC3\xBC\xE2\x82\xAC\xF0\x9F\xA7\xAA";  // ü € and a four-byte sequence
  for (size_t lead = 0; lead < 40; ++lead) {
    for (size_t tail : {0u, 1u, 7u, 8u, 9u, 33u}) {
      const std::string before(lead, 'a'), after(tail, 'z');
      EXPECT_EQ(detail::utf8_lossy(before + good + after), before + good + after) << lead << " " << tail;
      EXPECT_EQ(detail::utf8_lossy(before + "\xFF" + after), before + "\xEF\xBF\xBD" + after) << lead << " " << tail;
      EXPECT_EQ(detail::utf8_lossy(before + "\xE2\x82" + after), before + "\xEF\xBF\xBD\xEF\xBF\xBD" + after)
          << lead << " " << tail;
      EXPECT_EQ(detail::utf8_lossy(before + good + "\x80" + after), before + good + "\xEF\xBF\xBD" + after)
          << lead << " " << tail;
    }
  }
}

// Every answer form is addressed to the document that called, whichever way the command answers:
// the real backend evaluates nothing addressed to no document, so an unstamped answer never
// settles the page's call.
TEST(Answers, EveryFormCarriesTheCallingDocument) {
  auto rt = std::make_unique<headless::HeadlessRuntime>();
  auto* raw = rt.get();
  auto app = Builder()
                 .invoke_handler([](Invocation& inv) {
                   if (inv.command == "value") return inv.resolver.resolve(json{{"a", 1}});
                   if (inv.command == "text") return inv.resolver.resolve_json_text(R"({"b":2})");
                   if (inv.command == "bytes") return inv.resolver.resolve_bytes({1, 2});
                   if (inv.command == "error") return inv.resolver.reject("no");
                   return inv.command == "dropped";  // the resolver goes unanswered
                 })
                 .setup(one_app_page)
                 .build(AppContext{}, std::move(rt));
  ASSERT_TRUE(app);
  (*app)->run();
  uint32_t callback = 100;
  for (const char* command : {"value", "text", "bytes", "error", "dropped", "not_a_command"}) {
    raw->post_message("app", "app://localhost/",
                      json{{"cmd", command}, {"callback", callback}, {"error", callback + 1}, {"payload", json::object()}}.dump(),
                      7);
    auto webview = raw->webview("app");
    ASSERT_TRUE(raw->pump_until([&] { return webview->response_for(callback).has_value(); })) << command;
    EXPECT_EQ(webview->response_for(callback)->document, 7u) << command;
    callback += 2;
  }
}

}  // namespace
}  // namespace fw
