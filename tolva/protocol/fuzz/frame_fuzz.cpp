// libFuzzer target: whatever Frame::parse accepts must encode and read back to the same frame,
// and the encoding must be stable; the same holds for RequestFrame::parse and generic values.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/codec.hpp"
#include "tolva/protocol/frame.hpp"

namespace {

// The input has no terminating zero, so its length is passed as the precision; printing still
// stops at a zero byte inside it. The abort is what makes libFuzzer record the input as a crash.
[[noreturn]] void fail(const char* what, std::string_view input, const std::string& detail) {
    std::fprintf(stderr, "round trip broken (%s)\ninput: %.*s\ndetail: %s\n", what, static_cast<int>(input.size()),
                 input.data(), detail.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace tp = tolva::protocol;
    std::string_view text(reinterpret_cast<const char*>(data), size);

    // Rejected input is not a finding: the checks start once a parse succeeds.
    if (auto frame = tp::Frame::parse(text)) {
        std::string encoded = tp::Frame::encode(*frame);
        auto again = tp::Frame::parse(encoded);
        if (!again) fail("frame re-read", text, again.error().to_string() + " in " + encoded);
        if (!(*again == *frame)) fail("frame equality", text, encoded);
        // Compares bytes, which catches a change in the writing that still reads back as an equal
        // frame.
        if (tp::Frame::encode(*again) != encoded) fail("frame encoding stability", text, encoded);
        (void)tp::debug_string(*frame);
    }

    // Tested apart from Frame::parse because it also accepts the array form. That form is encoded
    // as an object, so this checks that both forms yield the same request.
    if (auto request = tp::RequestFrame::parse(text)) {
        std::string encoded = tp::Frame::encode(*request);
        auto again = tp::RequestFrame::parse(encoded);
        if (!again) fail("request re-read", text, again.error().to_string() + " in " + encoded);
        if (!(*again == *request)) fail("request equality", text, encoded);
    }

    if (auto value = common::json::parse(text)) {
        std::string written = common::json::write(*value);
        auto again = common::json::parse(written);
        if (!again) fail("value re-read", text, again.error().to_string() + " in " + written);
        if (!(*again == *value)) fail("value equality", text, written);
        if (common::json::write(*again) != written) fail("value writing stability", text, written);
        // The pretty text differs in layout only, so it must read back to the original value.
        std::string pretty = common::json::write(*value, common::json::Style::Pretty);
        auto from_pretty = common::json::parse(pretty);
        if (!from_pretty || !(*from_pretty == *value)) fail("pretty re-read", text, pretty);
    }
    return 0;
}
