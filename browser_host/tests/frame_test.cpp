/*
 * Exercises the frame format at three levels: encoding and length decoding on plain values,
 * payload parsing on strings, and read_frame on a connected pair of local sockets. A frame is a
 * four-byte little-endian length followed by that many bytes of JSON. The stream tests write all
 * their bytes and end the sending side before the reader runs, so each read meets a fixed input
 * and cannot wait for more.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "browser_host/frame_io.hpp"
#include "browser_host/tests/support.hpp"

namespace bridge::test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Stream = asio::local::stream_protocol::socket;

const std::string kBadLength = "Frame must be 1\u201365536 bytes.";

// A JSON string whose compact form is exactly `n` bytes.
json text_of_size(std::size_t n) { return json(std::string(n - 2, 'x')); }

// The two quotes count towards the size, so 65536 means 65534 letters. That length is 0x00010000,
// sent low byte first as 00 00 01 00.
TEST(Frame, LengthLimitsOnBothSides) {
    auto max = encode_frame(text_of_size(65536));
    ASSERT_TRUE(max);
    EXPECT_EQ(max->size(), 4u + 65536u);
    EXPECT_EQ(max->substr(0, 4), std::string("\x00\x00\x01\x00", 4));
    auto over = encode_frame(text_of_size(65537));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "Frame exceeds 65536 bytes.");

    EXPECT_EQ(decode_length({0, 0, 1, 0}).value(), 65536u);
    // These decode to 0, to 65537 (one over the limit) and to 4294967295.
    for (std::array<unsigned char, 4> bad : {std::array<unsigned char, 4>{0, 0, 0, 0}, {1, 0, 1, 0}, {255, 255, 255, 255}}) {
        auto r = decode_length(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::invalid_data);
        EXPECT_EQ(r.error().message, kBadLength);
    }
}

TEST(Frame, PayloadParsing) {
    EXPECT_EQ(parse_payload(" {\"a\":1} ").value(), (json{{"a", 1}}));
    EXPECT_EQ(parse_payload("null").value(), json(nullptr));
    EXPECT_EQ(parse_payload("{\"a\":1,\"a\":2}").value(), (json{{"a", 2}}));  // the last one wins
    // The fourth case is a quoted string holding the byte FF, which is not valid UTF-8.
    for (std::string bad : {"", "{", "{} x", "\"\xff\"", "[1,]", "'a'"}) {
        auto r = parse_payload(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "Invalid JSON frame.");
    }
    // Text that is not UTF-8 cannot be framed.
    auto r = encode_frame(json(std::string("\xff")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid JSON frame.");
    EXPECT_EQ(encode_frame(json("\u00e9")).value().substr(4), "\"\u00e9\"");  // raw UTF-8, not escaped
}

struct Pair {
    // The context is declared first so that it is destroyed after the sockets that use it.
    asio::io_context ctx;
    Stream a{ctx}, b{ctx};
    Pair() { asio::local::connect_pair(a, b); }
};

// Reads go on after an end or an error, so the result has n entries. The stream is borrowed and
// must outlive the coroutine.
asio::awaitable<std::vector<std::expected<std::optional<json>, IoError>>> read_n(Stream* s, int n) {
    std::vector<std::expected<std::optional<json>, IoError>> out;
    for (int i = 0; i < n; ++i) out.push_back(co_await read_frame(*s));
    co_return out;
}

TEST(Frame, StreamReading) {
    {
        Pair p;
        // Two frames in one write arrive as two values, then the clean end gives no frame.
        write_bytes(p.a.native_handle(), encode_frame(json{{"n", 1}}).value() + encode_frame(json{{"n", 2}}).value());
        // Bytes already written stay readable after the close.
        p.a.close();
        auto got = run_co(p.ctx, read_n(&p.b, 3));
        // The outer value() unwraps the read's success, the inner one the optional frame.
        EXPECT_EQ(got[0].value().value(), (json{{"n", 1}}));
        EXPECT_EQ(got[1].value().value(), (json{{"n", 2}}));
        EXPECT_FALSE(got[2].value().has_value());
    }
    struct Case {
        std::string bytes;
        std::string error;
    };
    // In order: half a prefix, a prefix promising 5 bytes with 2 present, lengths 0 and 65537, and
    // a complete frame whose JSON is malformed.
    for (const auto& c : std::vector<Case>{{std::string("\x05\x00", 2), "early eof"},
                                           {std::string("\x05\x00\x00\x00{}", 6), "early eof"},
                                           {std::string("\x00\x00\x00\x00", 4), kBadLength},
                                           {std::string("\x01\x00\x01\x00", 4), kBadLength},
                                           {std::string("\x02\x00\x00\x00{]", 6), "Invalid JSON frame."}}) {
        Pair p;
        write_bytes(p.a.native_handle(), c.bytes);
        // Without this the two cut-off cases would leave the reader waiting for more bytes.
        p.a.shutdown(Stream::shutdown_send);
        auto got = run_co(p.ctx, read_n(&p.b, 1));
        ASSERT_FALSE(got[0]) << c.error;
        EXPECT_EQ(got[0].error().message, c.error);
    }
}

}  // namespace
}  // namespace bridge::test
