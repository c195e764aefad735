// The file-drop payloads and their log lines, step by step.
#include <gtest/gtest.h>

#include "desktop/tabs/find_drop.hpp"

namespace desktop::tabs {
namespace {

using nlohmann::json;

// Each row is one step of a drag. Building the payload and logging its broadcast are captured
// together, so the log column covers both calls. The four rows show that paths survive only on
// enter and drop, and that leave also loses its position.
TEST(FileDrop, PayloadsAndLogLinesPerKind) {
  struct Case {
    fw::DragDropEvent event;
    const char* payload;
    const char* log;  // the whole standard-error output of building the payload and logging its broadcast
  } cases[] = {
      {{fw::DragDropKind::Enter, {"/tmp/a.pdf", "/tmp/b c.txt"}, {100.0, 12.5}},
       R"({"eventType":"enter","paths":["/tmp/a.pdf","/tmp/b c.txt"],"position":{"x":100.0,"y":12.5}})",
       "[dnd/native] channel=window event=enter paths=2 position=(100, 12.5)\n"
       "[dnd/native] channel=window event_type=enter emit_ok event=quillary-file-drop\n"},
      // Paths an over or leave step might still carry are not passed on.
      {{fw::DragDropKind::Over, {"/tmp/a.pdf"}, {101.0, 13.0}},
       R"({"eventType":"over","paths":[],"position":{"x":101.0,"y":13.0}})", ""},
      {{fw::DragDropKind::Drop, {"/tmp/a.pdf", "/tmp/b c.txt"}, {3.25, 0.0}},
       R"({"eventType":"drop","paths":["/tmp/a.pdf","/tmp/b c.txt"],"position":{"x":3.25,"y":0.0}})",
       "[dnd/native] channel=window event=drop paths=2 position=(3.25, 0)\n"
       "[dnd/native] channel=window event_type=drop emit_ok event=quillary-file-drop\n"},
      {{fw::DragDropKind::Leave, {"/tmp/a.pdf"}, {5.0, 5.0}},
       R"({"eventType":"leave","paths":[],"position":null})",
       "[dnd/native] channel=window event=leave\n"
       "[dnd/native] channel=window event_type=leave emit_ok event=quillary-file-drop\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // This call writes the first log line itself, so capturing has to start before it.
    auto payload = file_drop_payload_from_drag_event("window", c.event);
    // The event type is read back from the payload, which ties the two log lines to the same name.
    // The empty braces stand for a broadcast that succeeded.
    log_file_drop_emit_result("window", payload["eventType"].get<std::string>(), {});
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(payload, json::parse(c.payload));
    // The whole text is compared, so a stray line fails too. For over the expected text is empty:
    // that step logs nothing when its broadcast succeeds.
    EXPECT_EQ(log, c.log);
  }
  // The members keep their documented order.
  auto enter = file_drop_payload_from_drag_event("webview", cases[0].event).dump();
  // Comparing parsed JSON says nothing about member order, so the order is checked on the dumped
  // text instead.
  EXPECT_LT(enter.find("eventType"), enter.find("paths"));
  EXPECT_LT(enter.find("paths"), enter.find("position"));
}

// Over is silent on success in the table above but must still report a failure, so it is paired
// here with drop, which logs either way.
TEST(FileDrop, FailedBroadcastIsLoggedForEveryKind) {
  for (const char* type : {"over", "drop"}) {
    ::testing::internal::CaptureStderr();
    log_file_drop_emit_result("webview", type, fw::fail("webview gone"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("[dnd/native] channel=webview event_type=") + type +
                  " emit_failed event=quillary-file-drop error=webview gone\n");
  }
}

}  // namespace
}  // namespace desktop::tabs
