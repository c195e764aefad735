/*
 * Checks that a reply line ends in the right outcome: a record, the daemon's error, or a local
 * error naming the check that refused it. A table feeds bad lines to decode_response with the
 * expected id "a1" and compares the outer message. The separate tests look at the full error text,
 * at accepted replies and at daemon errors with and without data.
 */
#include <gtest/gtest.h>

#include <string>

#include "tolva/ipc_client/decode.hpp"

namespace ic = tolva::ipc_client;
namespace tp = tolva::protocol;

namespace {

// The smallest useful record: one required field is enough to tell a missing, null or good result
// apart.
struct Flag {
    bool cancelled = false;
};

}  // namespace

// A specialization has to stand in a namespace enclosing the template, so the unnamed namespace is
// closed before it and opened again after. It must also come before the first
// decode_response<Flag>.
template <>
struct common::json::Record<Flag> {
    static constexpr std::string_view name = "Flag";
    static constexpr auto fields = std::tuple{common::json::required("cancelled", &Flag::cancelled)};
};

namespace {

struct DecodeCase {
    const char* name;
    const char* line;
    // Local error message expected; empty when the outcome is not a local error.
    const char* local;
};

// Makes a failing case show its name instead of the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeLocalErrors : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeLocalErrors, NameTheRefusingCheck) {
    auto r = ic::decode_response<Flag>(GetParam().line, "a1");
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().local()) << r.error().to_string();
    // Compares the outer message alone, so the wording of the parser's causes is free to change.
    EXPECT_EQ(r.error().local()->message, GetParam().local);
}

// The cases follow the order of the checks: parse, frame kind, id, then result. The case
// id_one_char_off carries a daemon error yet expects the mismatch, because the id is compared
// before the body is looked at. The three result cases pass the frame checks and fail in the
// record reader.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeLocalErrors,
    ::testing::Values(
        DecodeCase{"empty", "", "decode IPC response"},
        DecodeCase{"not_object", "[1]", "decode IPC response"},
        DecodeCase{"trailing_text", R"({"id":"a1","result":{"cancelled":true}} x)", "decode IPC response"},
        DecodeCase{"both", R"({"id":"a1","result":1,"error":{"code":"timeout","message":"m"}})", "decode IPC response"},
        DecodeCase{"neither", R"({"id":"a1"})", "decode IPC response"},
        DecodeCase{"unknown_code", R"({"id":"a1","error":{"code":"teapot","message":"m"}})", "decode IPC response"},
        DecodeCase{"missing_id", R"({"result":1})", "decode IPC response"},
        DecodeCase{"request", R"({"id":"a1","method":"system.ping"})",
             "unexpected frame from daemon: Request(RequestFrame { id: \"a1\", method: SystemPing, params: None })"},
        DecodeCase{"event", R"({"event":"dialog.changed","payload":{"b":1,"a":2}})",
             "unexpected frame from daemon: Event(EventFrame { event: DialogChanged, payload: {\"a\":2,\"b\":1} })"},
        DecodeCase{"id_one_char_off", R"({"id":"a2","error":{"code":"timeout","message":"m"}})",
             "IPC response id mismatch: expected a1, got a2"},
        DecodeCase{"id_prefix", R"({"id":"a1 ","result":{"cancelled":true}})",
             "IPC response id mismatch: expected a1, got a1 "},
        DecodeCase{"result_null", R"({"id":"a1","result":null})", "decode result"},
        DecodeCase{"result_missing_field", R"({"id":"a1","result":{}})", "decode result"},
        DecodeCase{"result_field_null", R"({"id":"a1","result":{"cancelled":null}})", "decode result"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, DecodeResultCarriesTheReaderError) {
    auto r = ic::decode_response<Flag>(R"({"id":"a1","result":{"other":1}})", "a1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "decode result: missing field `cancelled`");
}

TEST(Decode, ResultsAndDaemonErrors) {
    // The unknown members `v` in the frame and `x` in the result are passed over.
    auto ok = ic::decode_response<Flag>(R"({"v":9,"id":"a1","result":{"cancelled":false,"x":[1],"cancelled":true}})", "a1");
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_TRUE(ok->cancelled);  // a repeated key keeps its later value

    // Asked for as plain JSON, a null result is a success; the same line read as a Flag is a
    // "decode result" error.
    auto plain = ic::decode_response<nlohmann::json>(R"({"id":"a1","result":null})", "a1");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->is_null());

    auto sorted = ic::decode_response<nlohmann::json>(R"({"id":"a1","result":{"b":1,"a":2}})", "a1");
    ASSERT_TRUE(sorted);
    // The JSON library keeps object members sorted by key, so the order on the wire is lost.
    EXPECT_EQ(sorted->dump(), R"({"a":2,"b":1})");

    // Both lines must give the same error: a null `data` counts as none.
    for (const char* line : {R"({"id":"a1","error":{"code":"cancelled","message":"gone"}})",
                             R"({"id":"a1","error":{"code":"cancelled","message":"gone","data":null}})"}) {
        auto e = ic::decode_response<Flag>(line, "a1");
        ASSERT_FALSE(e);
        ASSERT_TRUE(e.error().rpc()) << line;
        EXPECT_EQ(*e.error().rpc(), (tp::RpcError{tp::ErrorCode::Cancelled, "gone", std::nullopt}));
    }
    auto with_data =
        ic::decode_response<Flag>(R"({"id":"a1","error":{"code":"timeout","message":"m","data":[1,{"k":"v"}]}})", "a1");
    ASSERT_FALSE(with_data);
    ASSERT_TRUE(with_data.error().rpc());
    EXPECT_EQ(with_data.error().rpc()->data, (nlohmann::json{1, {{"k", "v"}}}));
}

}  // namespace
