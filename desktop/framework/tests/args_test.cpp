/*
 * Checks how a command argument is decoded from a JSON payload into a C++ type, and the exact
 * error text when decoding fails. A small helper wraps a payload in an invocation of one fixed
 * command, and arg<T>() then reads a single key from it. The result holds either the value or a
 * message that starts with the key and command names.
 */
#include <gtest/gtest.h>

#include "desktop/framework/core/invoke.hpp"

namespace fw {
namespace {

using nlohmann::json;

Invocation call(json payload) {
  Invocation inv;
  inv.command = "switch_tab";
  inv.payload = std::move(payload);
  return inv;
}

TEST(Args, DecodesEachKindOrGivesTheFrameworkText) {
  const std::string prefix = "invalid args `tabId` for command `switch_tab`: ";
  // An integer outside 0 to 4294967295 is reported as "invalid value", while another JSON kind,
  // even 1.5 or true, is an "invalid type".
  struct Case {
    json value;
    std::string reason;  // empty: accepted
  } u32_cases[] = {
      {3, ""},
      {4294967295u, ""},
      {"3", "invalid type: string \"3\", expected u32"},
      {-1, "invalid value: integer `-1`, expected u32"},
      {4294967296ull, "invalid value: integer `4294967296`, expected u32"},
      {1.5, "invalid type: floating point `1.5`, expected u32"},
      {true, "invalid type: boolean `true`, expected u32"},
      {nullptr, "invalid type: null, expected u32"},
      {json::array(), "invalid type: sequence, expected u32"},
      {json::object(), "invalid type: map, expected u32"},
  };
  for (const auto& c : u32_cases) {
    auto r = arg<uint32_t>(call({{"tabId", c.value}}), "tabId");
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << c.value;
    } else {
      // The fatal check ends the test here, so error() is not read from a successful result.
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error(), prefix + c.reason);
    }
  }
  EXPECT_EQ(arg<uint32_t>(call(json::object()), "tabId").error(),
            prefix + "command switch_tab missing required key tabId");
  // A payload that is not an object gives the same text as an object without the key.
  EXPECT_EQ(arg<uint32_t>(call(json::array()), "tabId").error(),
            prefix + "command switch_tab missing required key tabId");
}

TEST(Args, OptionalsListsBytesAndNarrowIntegers) {
  EXPECT_EQ(*arg<std::optional<uint32_t>>(call(json::object()), "beforeTabId"), std::nullopt);
  // Null and a missing key both decode to nullopt, but a value of the wrong kind still fails.
  EXPECT_EQ(*arg<std::optional<uint32_t>>(call({{"beforeTabId", nullptr}}), "beforeTabId"), std::nullopt);
  EXPECT_EQ(*arg<std::optional<uint32_t>>(call({{"beforeTabId", 2}}), "beforeTabId"), 2u);
  EXPECT_FALSE(arg<std::optional<uint32_t>>(call({{"beforeTabId", "2"}}), "beforeTabId"));
  EXPECT_EQ(*arg<int8_t>(call({{"d", -1}}), "d"), -1);
  EXPECT_EQ(arg<int8_t>(call({{"d", 200}}), "d").error(),
            "invalid args `d` for command `switch_tab`: invalid value: integer `200`, expected i8");
  // 9223372036854775808 is 2^63, one more than int64_t can hold; it must be rejected rather than
  // wrap to a negative number.
  EXPECT_EQ(arg<int64_t>(call({{"n", 9223372036854775808ull}}), "n").error(),
            "invalid args `n` for command `switch_tab`: invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(*arg<std::vector<uint8_t>>(call({{"b", {0, 255}}}), "b"), (std::vector<uint8_t>{0, 255}));
  // The error names the offending element, 256, not the list around it.
  EXPECT_EQ(arg<std::vector<uint8_t>>(call({{"b", {0, 256}}}), "b").error(),
            "invalid args `b` for command `switch_tab`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(*arg<double>(call({{"x", 3}}), "x"), 3.0);
  EXPECT_EQ(*arg<std::vector<std::string>>(call({{"p", {"a", "b"}}}), "p"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(arg<bool>(call({{"f", 1}}), "f").error(),
            "invalid args `f` for command `switch_tab`: invalid type: integer `1`, expected a boolean");
}

}  // namespace
}  // namespace fw
