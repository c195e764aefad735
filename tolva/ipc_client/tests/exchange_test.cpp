/*
 * Runs the client against small scripted servers on real local sockets and checks the whole path
 * of a call: connect, write the request line, read one reply line, decode it. Each server script
 * plays the daemon for a connection and may answer well, badly, late or not at all. The chunk
 * tests need no socket; they hold the specialized encoder and reader against the general ones. The
 * remaining tests cover deadlines, waking and resuming a read, connect errors, ids and trimming.
 */
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>

#include "common/base64/base64.hpp"
#include "tolva/ipc_client/client.hpp"
#include "tolva/ipc_client/tests/test_server.hpp"
#include "tolva/protocol/frame.hpp"
#include "tolva/protocol/tools/transfer.hpp"

namespace ic = tolva::ipc_client;
namespace tp = tolva::protocol;
using ic::testing::Peer;
using ic::testing::TestServer;
using namespace std::chrono_literals;

namespace {

struct Pong {
    bool ok = false;
};

}  // namespace

// Placed outside the unnamed namespace, since the template may be specialized only in a namespace
// that encloses it.
template <>
struct common::json::Record<Pong> {
    static constexpr std::string_view name = "Pong";
    static constexpr auto fields = std::tuple{common::json::required("ok", &Pong::ok)};
};

namespace {

// Answers every request with `reply(id)` and records what it received.
TestServer answering(std::function<std::string(const std::string& id)> reply) {
    // The callback is copied into the script, because the parameter is gone once this function
    // returns while the server still needs it.
    return TestServer([reply](Peer& peer) {
        auto line = peer.read_request();
        peer.send(reply(ic::testing::request_id(line)));
    });
}

// Connects, makes one call and drops the connection on return. The fixed id is the one the
// expected mismatch texts below quote, so changing it means changing them too. A connect failure
// is wrapped so that both steps report through the same error type.
std::expected<Pong, ic::IpcCallError> call_pong(const std::string& path, ic::Limits limits = ic::Limits(2s)) {
    auto conn = ic::connect(path);
    if (!conn) return std::unexpected(ic::IpcCallError(conn.error()));
    return ic::ipc_call<Pong>(*conn, "click-0a1b2c3d", tp::Method::ToolClick, std::nullopt, limits);
}

// The bracketed forms equal none of the expected messages, so an unexpected success or daemon
// error fails the comparison and shows what came instead.
std::string local_message(const std::expected<Pong, ic::IpcCallError>& r) {
    if (r) return "<ok>";
    if (!r.error().local()) return "<rpc " + r.error().rpc()->message + ">";
    return r.error().local()->message;
}

TEST(RandomId, TwelveLowerCaseHexDigits) {
    for (int i = 0; i < 200; ++i) {
        auto id = ic::random_id();
        ASSERT_EQ(id.size(), 12u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    // Twelve hexadecimal digits are 48 bits, so two equal ids by chance are about one in 2^48.
    EXPECT_NE(ic::random_id(), ic::random_id());
}

TEST(Exchange, RequestLineIsOneFrameEndedByOneLineFeed) {
    std::string raw;
    std::mutex m;
    // Reads the descriptor directly so that the comparison at the end sees the exact bytes,
    // closing line feed included.
    TestServer server([&](Peer& peer) {
        // Read everything the client wrote, line feed included.
        char buf[512];
        std::string got;
        // The request may arrive in several pieces, so reading goes on until the last byte is a
        // line feed. A poll that times out or fails, or a closed socket, ends the loop too and
        // leaves the final comparison to fail.
        while (got.empty() || got.back() != '\n') {
            pollfd p{peer.fd(), POLLIN, 0};
            if (::poll(&p, 1, ic::testing::k_wait_ms) <= 0) break;
            auto n = ::recv(peer.fd(), buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        {
            // Stored before the reply is sent, so the text is in place once the client's call has
            // returned. The mutex is needed because the script and the test body run on different
            // threads.
            std::lock_guard lock(m);
            raw = got;
        }
        peer.send("{\"id\":\"" + ic::testing::request_id(got) + "\",\"result\":{\"ok\":true}}\n");
        peer.wait_for_close();
    });
    {
        // The connection has its own block so that it ends before the last check; the script is
        // waiting for that close.
        auto conn = ic::connect(server.path());
        ASSERT_TRUE(conn);
        auto r = ic::ipc_call<Pong>(*conn, "x-1", tp::Method::ToolClick, std::nullopt, 2s);
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(r->ok);
    }
    std::lock_guard lock(m);
    // With no params given, ipc_call still writes the member, as null; exchange_optional leaves it
    // out.
    EXPECT_EQ(raw, "{\"id\":\"x-1\",\"method\":\"tool.click\",\"params\":null}\n");
}

TEST(Exchange, ParamsFollowIdAndMethodAndStaySorted) {
    // The script has to name the server it belongs to, which does not exist yet while the lambda
    // is written. The pointer is filled in after construction and must be set before the client
    // connects, since the script uses it once a request has arrived.
    TestServer* self = nullptr;
    TestServer recorder([&](Peer& peer) {
        auto line = peer.read_request();
        self->record(line);
        peer.send("{\"id\":\"" + ic::testing::request_id(line) + "\",\"result\":{\"ok\":true}}\n");
        peer.wait_for_close();
    });
    self = &recorder;
    auto conn = ic::connect(recorder.path());
    ASSERT_TRUE(conn);
    // Given out of order on purpose; the line must list session_id, tab_id, text. The line feed
    // inside the text must go out as an escape, or it would end the request line early.
    nlohmann::json params = {{"tab_id", 3}, {"session_id", "s"}, {"text", "a\nb"}};
    auto r = ic::ipc_call<Pong>(*conn, "fill-00000001", tp::Method::ToolFill, params, 2s);
    ASSERT_TRUE(r) << r.error().to_string();
    auto seen = recorder.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0],
              R"({"id":"fill-00000001","method":"tool.fill","params":{"session_id":"s","tab_id":3,"text":"a\nb"}})");
}

// Holds the chunk encoder to the general request encoder, byte for byte.
TEST(Exchange, ChunkLineIsTheRequestLineOfItsParams) {
    struct Case {
        std::string id, transfer_id;
        std::uint64_t offset;
        std::size_t size;
    };
    // The sizes leave different remainders when divided by three, where base64 pads differently:
    // 524287 leaves 1, 524288 leaves 2 and the empty chunk 0. The second case has the largest
    // 64-bit offset, which must be written in full.
    const Case cases[] = {
        {"transfer.chunk-0a1b2c3d", "tr_0123456789abcdef0123456789abcdef", 0, 524288},
        {"c1", "tr_1", 18446744073709551615ull, 1},
        {"", "", 524288, 0},
        // Ids that need escaping, and lengths around the vector encoder's blocks.
        {"q\"\\\n\x01", "t\x7f\xc3\xa9\"", 3, 47},
        {"\xe2\x80\xa8", "tab\t", 10, 65},
        {"x", "y", 1048576, 524287},
    };
    // One buffer serves all cases and starts with old text, so an encoder that appended instead of
    // replacing would fail at once.
    std::string line = "stale text from the last chunk";
    for (const auto& c : cases) {
        std::string bytes(c.size, '\0');
        // Varied bytes make a swapped or repeated block visible: byte 1 is 7919 >> 3 = 989, which
        // is 221 in eight bits.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
        ic::encode_chunk_line(line, c.id, c.transfer_id, c.offset, bytes);
        nlohmann::json params = nlohmann::json::object();
        params["data_base64"] = common::base64::encode(bytes);
        params["offset"] = c.offset;
        params["transfer_id"] = c.transfer_id;
        EXPECT_EQ(line, ic::encode_request_line(c.id, tp::Method::TransferChunk, std::move(params))) << c.size;
    }
}

// A chunk reply read in place gives what the general reading gives; any other shape is left to
// the general reading.
TEST(Exchange, ChunkRepliesReadInPlaceAsTheGeneralReadingReadsThem) {
    const std::string id = "transfer-read-0a1b2c3d";
    std::string bytes(300000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 3);
    const std::string text = common::base64::encode(bytes);
    // Builds the line with the protocol's own serializer, so these cases have the member order and
    // spacing the frame code produces.
    auto daemon_line = [&](const std::string& b64, std::uint64_t next, bool eof) {
        namespace pt = tp::tools;
        return tp::ResponseFrame::serialize(tp::ResponseFrame{id, common::json::to_value(pt::TransferChunkResult{next, eof, b64})});
    };
    struct Case {
        std::string name, line;
        bool in_place;
    };
    const std::string head = "{\"id\":\"" + id + "\",\"result\":{";
    // The last column says whether the in-place reader takes the line. False is not always a bad
    // reply: another member order is valid JSON that the general reading accepts. A repeated data
    // member must be declined because the general reading keeps the later value, here the empty
    // text, while the first would already have been decoded.
    const Case cases[] = {
        {"as the daemon writes it", daemon_line(text, 300000, false), true},
        {"the last, empty chunk", daemon_line("", 300000, true), true},
        {"padded text", daemon_line("QUJDRA==", 4, true), true},
        {"a member the record does not know", head + "\"data_base64\":\"QUJD\",\"eof\":true,\"next_offset\":3,\"x\":[1]}}", true},
        {"another order", head + "\"next_offset\":3,\"eof\":true,\"data_base64\":\"QUJD\"}}", false},
        {"an escape in the text", head + "\"data_base64\":\"ab\\/c\",\"eof\":true,\"next_offset\":3}}", false},
        {"the data twice", head + "\"data_base64\":\"QUJD\",\"data_base64\":\"\",\"next_offset\":3}}", false},
        {"the data twice, spelt with an escape",
         head + "\"data_base64\":\"QUJD\",\"data\\u005fbase64\":\"\",\"next_offset\":3}}", false},
        {"text that is not base64", head + "\"data_base64\":\"QUJ\",\"next_offset\":3}}", false},
        {"something after the frame", daemon_line("QUJD", 3, true) + "x", false},
        {"another id", "{\"id\":\"other\",\"result\":{\"data_base64\":\"QUJD\",\"next_offset\":3}}", false},
        {"an error", "{\"id\":\"" + id + "\",\"error\":{\"code\":\"not_found\",\"message\":\"gone\"}}", false},
    };
    std::vector<std::uint8_t> room;
    for (const auto& c : cases) {
        // The base64 text cannot be longer than the line holding it, so room for the line's length
        // is enough. Assigning zeros also clears what the previous case decoded.
        room.assign(common::base64::decoded_room(c.line.size()), 0);
        auto fast = ic::read_chunk_reply_in_place(c.line, id, room.data());
        EXPECT_EQ(fast.has_value(), c.in_place) << c.name;
        if (!fast) continue;
        auto general = ic::decode_response<tp::tools::TransferChunkResult>(c.line, id);
        ASSERT_TRUE(general) << c.name;
        auto decoded = common::base64::decode(general->data_base64.value_or(""));
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_EQ(fast->next_offset, general->next_offset) << c.name;
        EXPECT_EQ(fast->eof, general->eof) << c.name;
        // The buffer is larger than the data, so just the first `bytes` of it are compared.
        EXPECT_EQ(std::string(room.begin(), room.begin() + static_cast<long>(fast->bytes)),
                  std::string(decoded->begin(), decoded->end()))
            << c.name;
    }
}

// Tells an absent params value from an explicit null: the first leaves the member out, the second
// writes it. Both exchanges use one connection, so the script loops until it reads an empty
// request.
TEST(Exchange, OptionalParamsAreLeftOutWhenAbsent) {
    TestServer* self = nullptr;
    TestServer recorder([&](Peer& peer) {
        for (;;) {
            auto line = peer.read_request();
            if (line.empty()) return;
            self->record(line);
            peer.send("{\"id\":\"" + ic::testing::request_id(line) + "\",\"result\":{}}\n");
        }
    });
    self = &recorder;
    auto conn = ic::connect(recorder.path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(ic::exchange_optional(*conn, "a-1", tp::Method::SystemPing, std::nullopt, 2s));
    ASSERT_TRUE(ic::exchange_optional(*conn, "a-2", tp::Method::SystemPing, nlohmann::json(nullptr), 2s));
    auto seen = recorder.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], R"({"id":"a-1","method":"system.ping"})");
    EXPECT_EQ(seen[1], R"({"id":"a-2","method":"system.ping","params":null})");
}

// The timing carries the test: the first piece comes at once, the wake at about 80 ms and the rest
// at about 200 ms. The first read must therefore stop with the partial line in hand, and the
// second must add to it.
TEST(Exchange, WakeDescriptorStopsAReadThatResumesWithItsProgress) {
    TestServer server([](Peer& peer) {
        auto line = peer.read_request();
        peer.send("{\"id\":\"w-1\",");
        std::this_thread::sleep_for(200ms);
        peer.send("\"result\":{}}\n");
        peer.wait_for_close();
    });
    auto conn = ic::connect(server.path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->write_all("{\"id\":\"w-1\",\"method\":\"system.ping\"}\n", 2s));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string line;
    // One absolute deadline covers both reads, so resuming does not start the time afresh.
    auto deadline = ic::deadline_after(std::chrono::seconds(2));
    // Nothing to wake it: the read gets the first piece and waits for the rest.
    std::thread poke([&] {
        std::this_thread::sleep_for(80ms);
        char b = 1;
        (void)!::write(fds[1], &b, 1);
    });
    auto r = conn->read_line_until(line, deadline, fds[0]);
    // Joined before any assertion can return, because destroying a thread that is still joinable
    // ends the process.
    poke.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ic::Progress::Woken);
    EXPECT_EQ(line, "{\"id\":\"w-1\",");
    // The wake byte is still in the pipe, so passing the descriptor again would stop this read
    // immediately; -1 waits on the socket alone.
    r = conn->read_line_until(line, deadline, -1);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, ic::Progress::Done);
    // The twelve bytes of the first piece stay at the front and the rest is appended.
    EXPECT_EQ(line, "{\"id\":\"w-1\",\"result\":{}}\n");
    ::close(fds[0]);
    ::close(fds[1]);
}

struct ReplyCase {
    const char* name;
    // The reply bytes; "{id}" is replaced by the request's id.
    std::string reply;
    // Empty: the call succeeds with ok == true.
    std::string local_message;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ScriptedReplies : public ::testing::TestWithParam<ReplyCase> {};

// Each search starts from the beginning, so the id must not contain "{id}" itself or the loop
// would not end.
std::string fill_id(std::string text, const std::string& id) {
    for (auto at = text.find("{id}"); at != std::string::npos; at = text.find("{id}"))
        text.replace(at, 4, id);
    return text;
}

TEST_P(ScriptedReplies, EndInExactlyOneOutcome) {
    const auto& c = GetParam();
    auto server = answering([&](const std::string& id) { return fill_id(c.reply, id); });
    auto r = call_pong(server.path());
    if (c.local_message.empty()) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(r->ok);
    } else {
        EXPECT_EQ(local_message(r), c.local_message);
    }
}

// The good cases show what may surround a reply: trailing white space is dropped, Unicode spaces
// included, the end of the stream can stand in for the line feed, and later lines are ignored. A
// close without a reply gives an empty line, which fails in decoding rather than in reading.
// Invalid UTF-8 is refused while reading, before any frame is parsed.
INSTANTIATE_TEST_SUITE_P(
    Table, ScriptedReplies,
    ::testing::Values(
        ReplyCase{"plain", R"({"id":"{id}","result":{"ok":true}})" "\n", ""},
        ReplyCase{"crlf", "{\"id\":\"{id}\",\"result\":{\"ok\":true}}\r\n", ""},
        ReplyCase{"no_line_feed_then_eof", R"({"id":"{id}","result":{"ok":true}})", ""},
        ReplyCase{"more_lines_after", "{\"id\":\"{id}\",\"result\":{\"ok\":true}}\ngarbage\n{\"x\":1}\n", ""},
        ReplyCase{"unicode_space_tail", "{\"id\":\"{id}\",\"result\":{\"ok\":true}}\xe3\x80\x80\xc2\xa0\n", ""},
        ReplyCase{"wrong_id", R"({"id":"click-0a1b2c3e","result":{"ok":true}})" "\n",
                  "IPC response id mismatch: expected click-0a1b2c3d, got click-0a1b2c3e"},
        ReplyCase{"wrong_id_with_error", R"({"id":"other","error":{"code":"timeout","message":"m"}})" "\n",
                  "IPC response id mismatch: expected click-0a1b2c3d, got other"},
        ReplyCase{"event", R"({"event":"system.heartbeat"})" "\n",
                  "unexpected frame from daemon: Event(EventFrame { event: SystemHeartbeat, payload: {} })"},
        ReplyCase{"garbage", "hello\n", "decode IPC response"},
        ReplyCase{"empty_line", "\n", "decode IPC response"},
        ReplyCase{"closed_without_reply", "", "decode IPC response"},
        ReplyCase{"invalid_utf8", "{\"id\":\"{id}\",\"result\":\"\xff\"}\n", "stream did not contain valid UTF-8"},
        ReplyCase{"wrong_shape", R"({"id":"{id}","result":{"ok":1}})" "\n", "decode result"}),
    [](const auto& info) { return std::string(info.param.name); });

// The 40000-character result is longer than first_read_size, 16384, and is sent 1000 bytes at a
// time, so the line has to be put together from many reads.
TEST(Exchange, LongReplyInSmallPiecesIsReadWhole) {
    std::string big(40000, 'x');
    TestServer server([&](Peer& peer) {
        auto id = ic::testing::request_id(peer.read_request());
        std::string reply = "{\"id\":\"" + id + "\",\"result\":\"" + big + "\"}\n";
        for (std::size_t at = 0; at < reply.size(); at += 1000) {
            peer.send(reply.substr(at, 1000));
            std::this_thread::sleep_for(1ms);
        }
        peer.wait_for_close();
    });
    auto conn = ic::connect(server.path());
    ASSERT_TRUE(conn);
    auto r = ic::ipc_call_fresh_id<nlohmann::json>(*conn, tp::Method::SystemStatus, nlohmann::json::object(), 5s);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, big);
}

TEST(Exchange, DaemonErrorIsPassedOnUnchanged) {
    auto server = answering([](const std::string& id) {
        return "{\"id\":\"" + id + R"(","error":{"code":"no_browser_connected","message":"No browser.","data":{"b":[1,2]}}})" "\n";
    });
    auto r = call_pong(server.path());
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().rpc());
    EXPECT_EQ(*r.error().rpc(),
              (tp::RpcError{tp::ErrorCode::NoBrowserConnected, "No browser.", nlohmann::json{{"b", {1, 2}}}}));
}

// The limits differ so that the elapsed time tells them apart: at least 150 ms shows that the read
// limit was waited out, and less than 2 s that the write limit did not apply to the reply.
TEST(Exchange, SilentDaemonTimesOutOneLimitAfterTheWrite) {
    TestServer server([](Peer& peer) {
        peer.read_request();
        peer.wait_for_close();
    });
    auto started = std::chrono::steady_clock::now();
    auto r = call_pong(server.path(), ic::Limits(2s, 150ms));
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(local_message(r), "IPC read timed out");
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 2s);
}

// The reply is sound but comes 300 ms after the read limit has run out, so it must not count.
TEST(Exchange, ReplyAfterTheDeadlineTimesOut) {
    TestServer server([](Peer& peer) {
        auto id = ic::testing::request_id(peer.read_request());
        std::this_thread::sleep_for(400ms);
        peer.send("{\"id\":\"" + id + "\",\"result\":{\"ok\":true}}\n");
        peer.wait_for_close();
    });
    EXPECT_EQ(local_message(call_pong(server.path(), ic::Limits(2s, 100ms))), "IPC read timed out");
}

TEST(Exchange, DaemonThatNeverReadsMakesTheWriteTimeOut) {
    // Reads nothing until the client hangs up, however long building the 16 MiB request takes.
    TestServer server([](Peer& peer) {
        // Asks only for the hang-up, so the arriving request does not end the wait; the minute is
        // an upper bound for a client that never closes.
        pollfd p{peer.fd(), POLLRDHUP, 0};
        (void)::poll(&p, 1, 60000);
    });
    auto conn = ic::connect(server.path());
    ASSERT_TRUE(conn);
    // 16 MiB is meant to overfill the socket buffers, so the write has to wait for a reader and
    // meets its 200 ms limit.
    nlohmann::json params = {{"blob", std::string(16 << 20, 'a')}};
    auto r = ic::ipc_call<Pong>(*conn, "a", tp::Method::ToolFill, params, ic::Limits(200ms, 2s));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().local());
    EXPECT_EQ(r.error().local()->message, "IPC write timed out");
}

// Adding this limit to the current time would overflow. deadline_after must give no deadline
// instead, as a wrapped one would lie in the past and time out at once.
TEST(Exchange, HugeLimitMeansNoDeadline) {
    auto server = answering([](const std::string& id) { return "{\"id\":\"" + id + "\",\"result\":{\"ok\":true}}\n"; });
    auto r = call_pong(server.path(), ic::Limits(ic::Duration::max()));
    ASSERT_TRUE(r) << r.error().to_string();
}

TEST(Connect, MissingSocketFileNamesThePathAndTheOsError) {
    auto r = ic::connect_socket("/tmp/ipc-test-no-such-dir/daemon.sock");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "connect IPC socket /tmp/ipc-test-no-such-dir/daemon.sock");
    EXPECT_EQ(r.error().os_error, ENOENT);
    ASSERT_EQ(r.error().causes.size(), 1u);
    EXPECT_NE(r.error().causes[0].find("os error"), std::string::npos);
}

// Here the error is ECONNREFUSED rather than the ENOENT of a missing file, which lets a caller
// tell a dead daemon's socket from none at all.
TEST(Connect, NobodyListeningIsRefused) {
    TestServer server([](Peer&) {}, /*listen=*/false);
    auto r = ic::connect_socket(server.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "connect IPC socket " + server.path());
    EXPECT_EQ(r.error().os_error, ECONNREFUSED);
}

// Five characters of "/tmp/" and 98 of "p" make 103, the longest path accepted. ENOENT for it
// shows that the system was asked, while 104 is refused beforehand and so carries no system error
// number.
TEST(Connect, PathLengthLimitAndNulByte) {
    std::string at_limit = "/tmp/" + std::string(ic::max_socket_path - 5, 'p');
    ASSERT_EQ(at_limit.size(), 103u);
    auto tried = ic::connect_socket(at_limit);
    ASSERT_FALSE(tried);
    EXPECT_EQ(tried.error().os_error, ENOENT);  // the path was tried

    auto too_long = ic::connect_socket(at_limit + "p");
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, "connect IPC socket " + at_limit + "p");
    EXPECT_EQ(too_long.error().causes, std::vector<std::string>{"path must be shorter than SUN_LEN"});
    EXPECT_FALSE(too_long.error().os_error);

    using namespace std::string_literals;
    // The s suffix keeps the NUL and the "b" after it; a plain literal would be cut to "/tmp/a".
    auto nul = ic::connect_socket("/tmp/a\0b"s);
    ASSERT_FALSE(nul);
    EXPECT_FALSE(nul.error().os_error);
}

// Without the flag, a program started by this process would inherit the open socket.
TEST(Connect, SocketIsCloseOnExec) {
    auto server = answering([](const std::string& id) { return ""; });
    auto conn = ic::connect(server.path());
    ASSERT_TRUE(conn);
    EXPECT_TRUE(::fcntl(conn->native_handle(), F_GETFD) & FD_CLOEXEC);
}

TEST(Trim, TrailingWhiteSpaceOnly) {
    EXPECT_EQ(ic::trim_trailing_whitespace(" a \t\r\n\v\f"), " a");
    // Line separator, hair space and next-line control take 3, 3 and 2 bytes in UTF-8; each must
    // be dropped whole, leaving no stray byte behind.
    EXPECT_EQ(ic::trim_trailing_whitespace("a\xe2\x80\xa8\xe2\x80\x8a\xc2\x85"), "a");
    EXPECT_EQ(ic::trim_trailing_whitespace("a\xe2\x80\x8b"), "a\xe2\x80\x8b");  // zero-width space is not white space
    EXPECT_EQ(ic::trim_trailing_whitespace("\n\n"), "");
}

}  // namespace
