/*
 * Checks the command line's value parsers, the daemon's server settings and the action context by
 * exact result, error texts included. The parser tables pass each input through one parser, and a
 * shared helper turns value or error into a single string, so rows for success and failure look
 * alike. The settings test changes a few argument structs step by step, so an expectation there
 * depends on the assignments above it. The action context is stored outside the test and stays
 * set, so the order of calls in that test matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "tolva/cli/action_context.hpp"
#include "tolva/cli/commands/daemon.hpp"
#include "tolva/cli/values.hpp"

using namespace tolva::cli;

namespace {

// Flattens a parser's result into one string so that a table can hold both outcomes: a failure
// becomes "error: " and its text, and a Duration of 1 second and 500000000 nanoseconds becomes
// "1s500000000ns".
template <class T>
std::string outcome(const std::expected<T, std::string>& r) {
    if (!r) return "error: " + r.error();
    // The branches must be `if constexpr`: std::to_string has no overload for Duration, so the
    // untaken branch must not be instantiated. Doubles go through fmt because std::to_string would
    // give "2.625000" for 2.625.
    if constexpr (std::is_same_v<T, Duration>) return std::to_string(r->seconds) + "s" + std::to_string(r->nanos) + "ns";
    else if constexpr (std::is_same_v<T, double>) return fmt::format("{}", *r);
    else return std::to_string(*r);
}

// `expected` is compared with the output of outcome(), so a row for a refused input needs the
// "error: " prefix as well as the parser's own text.
struct Case {
    std::string input;
    std::string expected;
};

}  // namespace

// A bare number means milliseconds, and the result must fit 32 bits. 71582m is 4294920000 ms and
// fits; 71583m would be 4294980000, above the limit of 4294967295.
TEST(Values, ParseTimeout) {
    // Spaces are dropped around the input and before the unit, and units are case sensitive. The
    // two overflow errors differ: the 21-digit number does not fit 64 bits and counts as no
    // number, while 18446744073709551615m parses and is refused as too large once converted to
    // milliseconds.
    std::vector<Case> cases = {
        {"30s", "30000"}, {"1m", "60000"}, {"1500ms", "1500"}, {"1500", "1500"}, {"007", "7"}, {"+5s", "5000"},
        {" 30 s ", "30000"}, {"1500 ms", "1500"}, {"", "error: empty timeout"}, {"   ", "error: empty timeout"},
        {"ms", "error: invalid timeout 'ms': expected number"}, {"m", "error: invalid timeout 'm': expected number"},
        {"s", "error: invalid timeout 's': expected number"}, {"+", "error: invalid timeout '+': expected number"},
        {"+ms", "error: invalid timeout '+ms': expected number"}, {"-5", "error: invalid timeout '-5': expected number"},
        {"1.5s", "error: invalid timeout '1.5s': expected number"}, {"30S", "error: invalid timeout '30S': expected number"},
        {"1h", "error: invalid timeout '1h': expected number"}, {"30 sec", "error: invalid timeout '30 sec': expected number"},
        {"123456789012345678901", "error: invalid timeout '123456789012345678901': expected number"},
        {"0", "error: invalid timeout '0': must be greater than zero"},
        {"0ms", "error: invalid timeout '0ms': must be greater than zero"},
        {"000m", "error: invalid timeout '000m': must be greater than zero"},
        {"4294967295", "4294967295"}, {"4294967296", "error: timeout '4294967296' too large for u32 ms"},
        {"4294968s", "error: timeout '4294968s' too large for u32 ms"}, {"71583m", "error: timeout '71583m' too large for u32 ms"},
        {"71582m", "4294920000"}, {"18446744073709551615m", "error: timeout '18446744073709551615m' too large for u32 ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(parse_timeout(c.input)), c.expected) << c.input;
}

// These parsers take the text as it stands. A value that parses but lies outside the range gets
// the range error; one that does not fit 32 bits, such as 4294967296, gets the parse error
// instead.
TEST(Values, DimensionsAndPixelRatio) {
    EXPECT_EQ(outcome(parse_window_dimension("99")), "error: window dimension 99 out of range (100..=7680)");
    EXPECT_EQ(outcome(parse_window_dimension("7681")), "error: window dimension 7681 out of range (100..=7680)");
    EXPECT_EQ(outcome(parse_window_dimension("100")), "100");
    EXPECT_EQ(outcome(parse_window_dimension("+800")), "800");
    // Unlike a timeout, a dimension is not trimmed, so a leading space makes it invalid.
    EXPECT_EQ(outcome(parse_window_dimension(" 800")), "error: invalid window dimension \" 800\": expected a positive integer");
    EXPECT_EQ(outcome(parse_window_dimension("4294967296")),
              "error: invalid window dimension \"4294967296\": expected a positive integer");
    EXPECT_EQ(outcome(parse_window_dimension("a\"b\\")),
              "error: invalid window dimension \"a\\\"b\\\\\": expected a positive integer");
    EXPECT_EQ(outcome(parse_viewport_dimension("0")), "error: viewport dimension 0 out of range (1..=7680)");
    EXPECT_EQ(outcome(parse_viewport_dimension("1")), "1");
    EXPECT_EQ(outcome(parse_max_touch_points("0")), "error: max touch points must be at least 1");
    EXPECT_EQ(outcome(parse_max_touch_points("4294967295")), "4294967295");
    EXPECT_EQ(outcome(parse_device_pixel_ratio("2.625")), "2.625");
    EXPECT_EQ(outcome(parse_device_pixel_ratio("3")), "3");
    // These all parse as numbers and fail the later check for positive and finite. The message
    // prints the parsed value, not the input: -1e-7 appears without an exponent, and negative zero
    // keeps its sign.
    for (auto [in, shown] : std::vector<std::pair<std::string, std::string>>{
             {"0", "0"}, {"-1", "-1"}, {"inf", "inf"}, {"NaN", "NaN"}, {"-0", "-0"}, {"-1e-7", "-0.0000001"}})
        EXPECT_EQ(outcome(parse_device_pixel_ratio(in)),
                  "error: device pixel ratio " + shown + " out of range (must be positive and finite)");
    EXPECT_EQ(outcome(parse_device_pixel_ratio("2x")), "error: invalid device pixel ratio \"2x\": expected a number");
    EXPECT_EQ(outcome(parse_device_pixel_ratio("")), "error: invalid device pixel ratio \"\": expected a number");
}

// Here a bare number means seconds, not milliseconds as for timeouts, and zero is allowed. The
// outer spaces are trimmed but an inner one stays with the number, which is why "5 m" fails on `5
// `. At 86400 seconds a day, 213503982334601 days still fit 64 bits and one day more does not.
TEST(Values, ParseDuration) {
    std::vector<Case> cases = {
        {"5m", "300s0ns"}, {"  30s ", "30s0ns"}, {"90", "90s0ns"}, {"1500ms", "1s500000000ns"}, {"0s", "0s0ns"},
        {"+7d", "604800s0ns"}, {"", "error: empty duration"},
        {"2H", "error: unknown duration unit `H`"}, {"10min", "error: unknown duration unit `min`"},
        {"ms", "error: invalid number ``: cannot parse integer from empty string"},
        {"5 m", "error: invalid number `5 `: invalid digit found in string"},
        {"-1s", "error: invalid number `-1`: invalid digit found in string"},
        {"+s", "error: invalid number `+`: invalid digit found in string"},
        {"213503982334602d", "error: duration is too large"},
        {"18446744073709551616", "error: invalid number `18446744073709551616`: number too large to fit in target type"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(parse_duration(c.input)), c.expected) << c.input;
}

// Three converters with rules of their own. A hold accepts zero when written 0, 0s or 0ms; other
// spellings of zero, such as 00 or 0m, meet the timeout rule that refuses it.
TEST(Values, ActionConverters) {
    std::vector<Case> hold = {
        {"0", "0"}, {"0s", "0"}, {"0ms", "0"}, {"250", "250"}, {"2s", "2000"}, {"1m", "60000"},
        {"0m", "error: invalid timeout '0m': must be greater than zero"},
        {"00", "error: invalid timeout '00': must be greater than zero"},
        {"+0", "error: invalid timeout '+0': must be greater than zero"},
        {"1.5s", "error: invalid timeout '1.5s': expected number"},
        {"4294968s", "error: timeout '4294968s' too large for u32 ms"},
    };
    for (const auto& c : hold) EXPECT_EQ(outcome(parse_hold(c.input)), c.expected) << c.input;
    // Both ends of the range are allowed: 1000 ms and 600000 ms pass, 999 and 601000 do not. Zero
    // fails earlier, with the timeout parser's text rather than the range text.
    std::vector<Case> video = {
        {"60s", "60000"}, {"1s", "1000"}, {"10m", "600000"}, {"999", "error: video duration must be 1s..10m"},
        {"999ms", "error: video duration must be 1s..10m"}, {"601s", "error: video duration must be 1s..10m"},
        {"0s", "error: invalid timeout '0s': must be greater than zero"},
        {"1h", "error: invalid timeout '1h': expected number"},
    };
    for (const auto& c : video) EXPECT_EQ(outcome(parse_video_duration(c.input)), c.expected) << c.input;
    // A wheel delta is a plain decimal number with no trimming and no units. 1e400 has valid
    // syntax but exceeds a double, so it is refused as not finite instead of as not a number.
    std::vector<Case> wheel = {
        {"-120", "-120"}, {"0", "0"}, {"1e2", "100"}, {".5", "0.5"}, {"5.", "5"}, {"-0", "-0"},
        {"inf", "error: wheel deltas must be finite numbers"}, {"NaN", "error: wheel deltas must be finite numbers"},
        {"1e400", "error: wheel deltas must be finite numbers"}, {"0x10", "error: '0x10' is not a valid number"},
        {"1_000", "error: '1_000' is not a valid number"}, {" 1", "error: ' 1' is not a valid number"},
        {"1 ", "error: '1 ' is not a valid number"}, {"", "error: '' is not a valid number"},
        {"1e", "error: '1e' is not a valid number"}, {".", "error: '.' is not a valid number"},
    };
    for (const auto& c : wheel) EXPECT_EQ(outcome(parse_wheel_delta(c.input)), c.expected) << c.input;
}

// Conditions come back as an array of objects in one normal form, compared through dump(), which
// writes the keys in ascending order.
TEST(Values, ExpectOption) {
    auto one = parse_expect_value(R"([{"target":"@e1","field":"text","equals":"Save"}])");
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->dump(), R"([{"equals":"Save","field":"text","target":"@e1"}])");
    auto empty = parse_expect_value("[]");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->dump(), "[]");
    // The array form lists target, field, equals and attribute in that order. Its null `equals` is
    // kept in the result, whereas a null `attribute`, as in the next case, is dropped.
    auto positional = parse_expect_value(R"([["@e2","attribute",null,"aria-label"]])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->dump(), R"([{"attribute":"aria-label","equals":null,"field":"attribute","target":"@e2"}])");
    auto exists = parse_expect_value(R"([{"target":"#a","field":"exists","equals":false,"attribute":null}])");
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->dump(), R"([{"equals":false,"field":"exists","target":"#a"}])");
    EXPECT_EQ(parse_expect_value(R"([{"target":"@e1","field":"checked","equals":"true"}])").error(),
              "expect equals has the wrong type for its field");
    EXPECT_TRUE(parse_expect_value("").error().starts_with("invalid --expect JSON: "));
    EXPECT_TRUE(parse_expect_value(R"({"target":"@e1","field":"text","equals":"x"})").error().starts_with("invalid --expect JSON: "));
    // Seventeen conditions are one too many, but a numeric `equals` already fails while the JSON
    // is read, so that error is reported instead of the limit.
    std::string many = "[";
    for (int i = 0; i < 17; ++i) many += std::string(i ? "," : "") + R"({"target":"","field":"text","equals":1})";
    EXPECT_TRUE(parse_expect_value(many + "]").error().starts_with("invalid --expect JSON"));
    many = "[";
    // With a string in `equals` the same seventeen entries can be read, and the limit of 16 is
    // what refuses them.
    for (int i = 0; i < 17; ++i) many += std::string(i ? "," : "") + R"({"target":" ","field":"text","equals":"x"})";
    EXPECT_EQ(parse_expect_value(many + "]").error(), "expect supports at most 16 conditions");
}

TEST(ServerConfig, Checks) {
    using namespace tolva::cli::daemon;
    // "ok" means that the arguments were accepted; it does not tell whether a server configuration
    // came back.
    auto err = [](const StartArgs& a) {
        auto r = server_config(a);
        return r ? std::string("ok") : r.error();
    };
    StartArgs local;
    EXPECT_EQ(err(local), "ok");
    // Local mode succeeds with an empty optional, so callers must test both the result and the
    // value inside it.
    EXPECT_FALSE(server_config(local)->has_value());
    StartArgs local_ok;
    local_ok.port = 9000;
    local_ok.foreground = true;
    local_ok.session_idle = Duration{0, 0};
    local_ok.daemon_idle = Duration{2, 0};
    EXPECT_EQ(err(local_ok), "ok");
    StartArgs listen;
    listen.listen = "127.0.0.1";
    EXPECT_EQ(err(listen), "remote endpoint flags require --mode server");
    StartArgs idle;
    idle.mode = DaemonMode::Server;
    idle.daemon_idle = Duration{600, 0};
    EXPECT_EQ(err(idle), "server mode stays running; omit --daemon-idle");
    StartArgs server;
    server.mode = DaemonMode::Server;
    EXPECT_EQ(err(server), "server mode requires --public-url");
    // No port is set, yet this URL passes the same-port check, so the listening port defaults to
    // 52800. Setting 52801 then breaks the match, as does a URL without a port, which for ws means
    // 80.
    server.public_url = "ws://127.0.0.1:52800/extension";
    server.allow_local_file_transfers = true;
    EXPECT_EQ(err(server), "ok");
    server.port = 52801;
    EXPECT_EQ(err(server), "local file transfers require the public URL to use the listening port");
    server.port.reset();
    server.public_url = "ws://127.0.0.1/extension";
    EXPECT_EQ(err(server), "local file transfers require the public URL to use the listening port");
    StartArgs full;
    full.mode = DaemonMode::Server;
    // The URL is normalised: scheme and host become lower case and an empty path becomes "/".
    // Values left unset take the defaults checked below, such as 7776000 seconds (90 days) for a
    // device.
    full.public_url = "WS://LocalHost:52800";
    full.pairing_ttl = Duration{60, 0};
    full.session_idle = Duration{0, 0};
    auto c = server_config(full);
    ASSERT_TRUE(c && c->has_value()) << (c ? "" : c.error());
    EXPECT_EQ((*c)->listen, "127.0.0.1");
    EXPECT_EQ((*c)->public_url, "ws://localhost:52800/");
    EXPECT_EQ((*c)->pairing_ttl, std::chrono::seconds(60));
    EXPECT_EQ((*c)->device_ttl, std::chrono::seconds(7776000));
    EXPECT_EQ((*c)->renew_after, std::chrono::seconds(2592000));
    EXPECT_EQ((*c)->max_connections, 64u);
    EXPECT_EQ((*c)->authorize_rate_limit, 60u);
    // From here one struct is repaired and broken again in turn. Each faulty value must be
    // replaced or reset before the next step, or its error could hide the one under test.
    StartArgs remote;
    remote.mode = DaemonMode::Server;
    remote.public_url = "ws://example.org/x";
    EXPECT_EQ(err(remote), "public URL requires WSS (WS is allowed only on loopback)");
    remote.public_url = "wss://user:pw@example.org/x";
    EXPECT_EQ(err(remote), "public URL must not contain credentials, query parameters or fragments");
    remote.public_url = "wss://example.org/x?a=1";
    EXPECT_EQ(err(remote), "public URL must not contain credentials, query parameters or fragments");
    remote.public_url = "wss://example.org/x";
    remote.listen = "0.0.0.0";
    EXPECT_EQ(err(remote), "a non-loopback listener requires TLS; bind to loopback behind a TLS reverse proxy");
    remote.tls_cert = "/c";
    EXPECT_EQ(err(remote), "provide both --tls-cert and --tls-key");
    remote.tls_key = "/k";
    EXPECT_EQ(err(remote), "ok");
    remote.max_connections = 0;
    EXPECT_EQ(err(remote), "--max-connections must be between 1 and 1000");
    remote.max_connections.reset();
    remote.pairing_ttl = Duration{3601, 0};
    EXPECT_EQ(err(remote), "pairing lifetime must be between 1 second and 1 hour");
    remote.pairing_ttl = Duration{1, 500};
    EXPECT_EQ(err(remote), "authorization lifetimes must use whole seconds");
    remote.pairing_ttl.reset();
    // Equal to the default device lifetime of 7776000 seconds: renewal has to come strictly before
    // expiry.
    remote.renew_after = Duration{7776000, 0};
    EXPECT_EQ(err(remote), "renewal must occur before device expiry");
}

// The setters keep their values for the rest of the process and nothing here clears them, so a
// later test in the same process would see them too.
TEST(ActionContext, AppliesStoredValuesOnce) {
    using namespace tolva::cli::business_rpc;
    EXPECT_EQ(apply_action_context(nlohmann::json::array()).value(), nlohmann::json::array());
    set_observation_context(std::string("ctx1"));
    // The first stored context wins; a second call changes nothing.
    set_observation_context(std::string("ignored"));
    set_observation_dependencies({"r1", "r2"});
    set_action_evidence({std::string("o1"), nlohmann::json::array()});
    // The stored dependencies replace the caller's `depends_on`, and an empty condition list is
    // still written as "expect":[].
    auto p = apply_action_context(nlohmann::json{{"session_id", "s"}, {"depends_on", 1}});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->dump(), R"({"context_id":"ctx1","depends_on":["r1","r2"],"expect":[],"observation_id":"o1","session_id":"s"})");
    // Applying the context to its own output is harmless, because an equal observation_id is no
    // conflict. A different one is, and so is one that is not a string.
    EXPECT_EQ(apply_action_context(*p).value(), *p);
    EXPECT_EQ(apply_action_context(nlohmann::json{{"observation_id", "o2"}}).error(),
              "--observation conflicts with the action's observation_id");
    EXPECT_EQ(apply_action_context(nlohmann::json{{"observation_id", 5}}).error(),
              "--observation conflicts with the action's observation_id");
    EXPECT_TRUE(action_evidence_present());
}

// Waits allow zero and use 64-bit milliseconds. A unit that would overflow stops at the maximum,
// as 18446744073709551615m shows, but a number that does not itself fit 64 bits is an error.
TEST(Values, WaitDurationMatchTextAndFieldLists) {
    std::vector<Case> waits = {
        {"0", "0"}, {"0s", "0"}, {"0ms", "0"}, {" 1500 ms ", "1500"}, {"+2m", "120000"}, {"30s", "30000"},
        {"18446744073709551615", "18446744073709551615"}, {"18446744073709551615m", "18446744073709551615"},
        {"", "error: empty duration"}, {"  ", "error: empty duration"},
        {"-1", "error: invalid duration '-1': expected non-negative integer"},
        {"+", "error: invalid duration '+': expected non-negative integer"},
        {"1.5s", "error: invalid duration '1.5s': expected non-negative integer"},
        {"18446744073709551616", "error: invalid duration '18446744073709551616': expected non-negative integer"},
    };
    for (const auto& c : waits) EXPECT_EQ(outcome(parse_wait_duration(c.input)), c.expected) << c.input;

    const std::string refused = "match text must be a nonempty single-line literal";
    // The last entry is a single non-ASCII space in UTF-8, so blankness is not judged by ASCII
    // spaces alone.
    for (std::string bad : {"", "   ", "\t", "a\nb", "a\rb", "\xE2\x80\x83"}) {
        auto r = parse_match_text(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), refused);
    }
    // Blanks around real text are part of the literal and are kept.
    EXPECT_EQ(parse_match_text(" Save ").value(), " Save ");

    // Empty fields are kept: "a,," gives three entries, and an empty string gives one empty entry,
    // not an empty list.
    EXPECT_EQ(parse_comma_list("a,b").value(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(parse_comma_list("a,,").value(), (std::vector<std::string>{"a", "", ""}));
    EXPECT_EQ(parse_comma_list("").value(), (std::vector<std::string>{""}));
}
