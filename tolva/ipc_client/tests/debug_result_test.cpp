/*
 * Checks how the network-debug reply is read from JSON: which members may be missing, which values
 * pass through untouched and which types are refused. Most checks wrap a result in a reply line
 * and send it through decode_response, as a real call would. The last test also reads rule records
 * straight from JSON, with no reply around them.
 */
#include <gtest/gtest.h>

#include "tolva/ipc_client/debug_result.hpp"
#include "tolva/ipc_client/decode.hpp"

namespace ic = tolva::ipc_client;
namespace cj = common::json;

namespace {

// The id is "d" on both sides, so the id check passes and a failure comes from the frame or the
// result.
std::expected<ic::DebugResult, ic::IpcCallError> decode(const std::string& result) {
    return ic::decode_response<ic::DebugResult>(R"({"id":"d","result":)" + result + "}", "d");
}

TEST(DebugResult, OnlySessionIdIsRequired) {
    auto r = decode(R"({"session_id":"s","unknown":{"x":1},"capabilities":null,"next_since":null,"truncated":null})");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->session_id, "s");
    // A null optional member reads as absent, just like `requests`, which is not there.
    EXPECT_FALSE(r->capabilities || r->next_since || r->truncated || r->requests);
    auto empty = decode("{}");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().to_string(), "decode result: missing field `session_id`");
}

TEST(DebugResult, KeepsOpaqueValuesAndEmptyLists) {
    auto r = decode(R"({"session_id":"s","requests":[],"output":{"b":[1,{"c":null}]},"capabilities":[1,2],
                        "next_since":18446744073709551615})");
    ASSERT_TRUE(r) << r.error().to_string();
    // An empty list must stay distinct from an absent one.
    ASSERT_TRUE(r->requests);
    EXPECT_TRUE(r->requests->empty());
    EXPECT_EQ(*r->output, (nlohmann::json{{"b", {1, {{"c", nullptr}}}}}));
    EXPECT_EQ(*r->capabilities, (nlohmann::json{1, 2}));
    // The largest unsigned 64-bit number survives only if it passes through neither a signed
    // integer nor a double.
    EXPECT_EQ(r->next_since, UINT64_MAX);
}

TEST(DebugResult, RefusesWrongTypes) {
    for (const char* bad : {R"({"session_id":"s","next_since":-1})", R"({"session_id":"s","next_since":2.5})",
                            R"({"session_id":"s","truncated":"yes"})", R"({"session_id":"s","runs":{}})",
                            R"({"session_id":"s","run":{"id":"r"}})", R"({"session_id":1})", R"("s")"}) {
        auto r = decode(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().local()->message, "decode result") << bad;
    }
}

TEST(DebugRules, MatchRefusesUnknownKeysWhereverItIsRead) {
    // The rule itself tolerates the unknown member `extra`; its `match` object is the strict part.
    auto ok = decode(R"({"session_id":"s","rules":[{"id":"r1","state":"active","hits":0,"failures":0,"created_at":1,
                     "name":"n","match":{"url":"*.js"},"effect":{"type":"block"},"extra":1}]})");
    ASSERT_TRUE(ok) << ok.error().to_string();
    ASSERT_EQ(ok->rules->size(), 1u);
    EXPECT_EQ((*ok->rules)[0].spec().name, "n");
    EXPECT_EQ((*ok->rules)[0].id, "r1");

    auto bad = cj::from_value<ic::DebugRuleSpec>(nlohmann::json::parse(R"({"match":{"url":"a","headers":{}}})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "unknown field `headers`, expected one of `url`, `method`, `resource_type`");
    auto from_text = cj::from_text<ic::DebugRuleMatch>(R"({"url":"a","headers":1})");
    ASSERT_FALSE(from_text);
    EXPECT_EQ(from_text.error().message, "unknown field `headers`, expected one of `url`, `method`, `resource_type`");
}

}  // namespace
