// Round trips against an independent writer: a generator script emits random valid traces and
// network-debug records in shapes the readers accept but never write, each with the text our
// writers must give for it. Decoding and writing again must give that text byte for byte.

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json/codec.hpp"
#include "tolva/protocol/tools/debug_result.hpp"
#include "tolva/protocol/tools/record.hpp"

namespace tt = tolva::protocol::tools;
namespace cj = common::json;

namespace {

std::string run_generator(int seed, int count) {
    std::string command = std::string("python3 '") + TOLVA_RECORD_GENERATOR + "' --seed " + std::to_string(seed) +
                          " --count " + std::to_string(count);
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return out;
}

// Text and generic value must read alike; the text reader's record is the one written.
template <class T>
std::expected<T, std::string> read_record(const std::string& input) {
    auto from_text = cj::from_text<T>(input);
    auto generic = cj::parse(input);
    if (!generic) return std::unexpected("generic parse: " + generic.error().to_string());
    auto from_value = cj::from_value<T>(*generic);
    if (!from_text) return std::unexpected("text: " + from_text.error().to_string());
    if (!from_value) return std::unexpected("value: " + from_value.error().to_string());
    if (!(*from_text == *from_value)) return std::unexpected(std::string("text and value read differently"));
    return std::move(*from_text);
}

template <class T>
std::expected<std::string, std::string> pretty(const std::string& input) {
    auto record = read_record<T>(input);
    if (!record) return std::unexpected(record.error());
    return cj::to_text(*record, cj::Style::Pretty);
}

// Parameters travel as generic values: keys sorted, compact.
template <class T>
std::expected<std::string, std::string> as_value(const std::string& input) {
    auto record = read_record<T>(input);
    if (!record) return std::unexpected(record.error());
    return cj::write(cj::to_value(*record));
}

std::expected<std::string, std::string> trace(const std::string& input) {
    auto generic = cj::parse(input);
    if (!generic) return std::unexpected(generic.error().to_string());
    auto classified = tt::RecordedTrace::classify_value(*generic);
    if (!classified) return std::unexpected(classified.error());
    std::string written = cj::to_text(*classified, cj::Style::Pretty);
    // What is written classifies again to the same trace.
    auto again = cj::parse(written);
    if (!again) return std::unexpected("rewritten text: " + again.error().to_string());
    auto reread = tt::RecordedTrace::classify_value(*again);
    if (!reread || !(*reread == *classified)) return std::unexpected(std::string("written trace reads differently"));
    return written;
}

std::expected<std::string, std::string> write_again(const std::string& kind, const std::string& input) {
    if (kind == "trace") return trace(input);
    if (kind == "DebugResult") return pretty<tt::DebugResult>(input);
    if (kind == "DebugRecording") return pretty<tt::DebugRecording>(input);
    if (kind == "DebugParams") return as_value<tt::DebugParams>(input);
    if (kind == "DebugRuleSpec") return as_value<tt::DebugRuleSpec>(input);
    if (kind == "DebugReplaySpec") return as_value<tt::DebugReplaySpec>(input);
    return std::unexpected("unknown kind " + kind);
}

class GeneratedRecords : public ::testing::TestWithParam<int> {};

TEST_P(GeneratedRecords, DecodeThenWriteGivesTheIndependentText) {
    std::string lines = run_generator(GetParam(), 12);
    ASSERT_FALSE(lines.empty());
    std::size_t cases = 0, start = 0;
    while (start < lines.size()) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        auto line = nlohmann::json::parse(lines.substr(start, end - start));
        start = end + 1;
        const auto kind = line["kind"].get<std::string>();
        const auto input = line["input"].get<std::string>();
        const auto expected = line["expected"].get<std::string>();
        auto written = write_again(kind, input);
        ASSERT_TRUE(written) << kind << ": " << written.error() << "\n" << input;
        ASSERT_EQ(*written, expected) << kind << "\n" << input;
        ++cases;
    }
    EXPECT_GT(cases, 80u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, GeneratedRecords, ::testing::Values(1, 2, 3));

}  // namespace
