// What a connection that has shown no credential costs the loop whatever its peer sends, on real
// loopback sockets: the paced socket under the gateway's streams, and a waiting room that sees a
// waiter's peer go however little its watch looks.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "tolva/daemon/remote/gateway.hpp"
#include "tolva/daemon/remote/hello_bounds.hpp"
#include "tolva/daemon/remote/tcp_progress.hpp"
#include "tolva/daemon/remote/waiting.hpp"
#include "tolva/daemon/tests/support.hpp"
#include "tolva/daemon/ws/link_stream.hpp"
#include "tolva/daemon/ws/paced_socket.hpp"

namespace tolva::daemon::ws {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// A connected loopback pair whose server end is paced; the client sends one byte a segment.
struct PacedPair {
    tcp::acceptor listener;
    tcp::socket client;
    PacedSocket server;
    explicit PacedPair(boost::asio::io_context& io)
        : listener(io, {boost::asio::ip::address_v4::loopback(), 0}), client(io), server(io) {
        client.connect(listener.local_endpoint());
        listener.accept(server.socket());
        client.set_option(tcp::no_delay(true));
        // Room for every segment the cases send, so that the kernel never runs short of memory
        // for them and wakes a read early on that account.
        server.socket().set_option(boost::asio::socket_base::receive_buffer_size(4 << 20));
    }
    // Each byte its own segment.
    void trickle(const std::vector<unsigned char>& bytes, int flags = 0) {
        for (auto b : bytes) ASSERT_EQ(::send(client.native_handle(), &b, 1, flags), 1);
    }
};

int queued(int fd) {
    int n = -1;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

// A TLS record of `size` bytes in all, its header first.
std::vector<unsigned char> record(unsigned char type, std::size_t size) {
    std::vector<unsigned char> bytes(size, 0x41);
    bytes[0] = type;
    bytes[1] = 0x03;
    bytes[2] = 0x03;
    bytes[3] = static_cast<unsigned char>((size - 5) >> 8);
    bytes[4] = static_cast<unsigned char>((size - 5) & 0xff);
    return bytes;
}

// TLS records of `type` one after another, of the sizes given, each in all.
std::vector<unsigned char> records(unsigned char type, std::initializer_list<std::size_t> sizes) {
    std::vector<unsigned char> bytes;
    for (auto size : sizes) {
        auto r = record(type, size);
        bytes.insert(bytes.end(), r.begin(), r.end());
    }
    return bytes;
}

// `count` records of `type`, each `size` bytes in all.
std::vector<unsigned char> records(unsigned char type, std::size_t size, std::size_t count) {
    auto one = record(type, size);
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < count; ++i) bytes.insert(bytes.end(), one.begin(), one.end());
    return bytes;
}

struct Read {
    bool done = false;
    boost::system::error_code ec;
    std::size_t n = 0;
};

void start_read(PacedSocket& socket, std::vector<unsigned char>& into, Read& read) {
    socket.async_read_some(boost::asio::buffer(into), [&read](boost::system::error_code ec, std::size_t n) {
        read = Read{true, ec, n};
    });
}

// Runs what is ready until `ready` holds; how many handlers ran on the way, each a wake of the
// loop or what one set going.
template <class Ready>
std::size_t run_until(boost::asio::io_context& io, Ready&& ready, std::chrono::seconds limit = 30s) {
    std::size_t ran = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        ran += io.run_one_for(10ms);
    }
    return ran;
}

// One read of `stream` run to its end on the loop.
template <class Stream, class Buffer>
Read read_once(boost::asio::io_context& io, Stream& stream, const Buffer& into) {
    Read read;
    stream.async_read_some(into, [&read](boost::system::error_code ec, std::size_t n) { read = Read{true, ec, n}; });
    run_until(io, [&] { return read.done; });
    return read;
}

// Reads of `socket` until `total` bytes have come or one fails or does not end: how many came,
// and the last read.
template <class Stream>
std::pair<std::size_t, Read> read_up_to(boost::asio::io_context& io, Stream& socket, std::vector<unsigned char>& into,
                                        std::size_t total) {
    std::size_t got = 0;
    Read last;
    while (got < total) {
        last = read_once(io, socket, boost::asio::buffer(into));
        if (!last.done || last.ec) break;
        got += last.n;
    }
    return {got, last};
}

// A whole hello in the first record, of 100 bytes in all.
std::vector<unsigned char> whole_hello() {
    auto hello = record(0x16, 100);
    hello[5] = 0x01;
    hello[6] = 0;
    hello[7] = 0;
    hello[8] = 100 - 9;
    return hello;
}

// A record's bytes cut one to a segment: the read completes once, with the whole record; the
// loop wakes for none of the segments before it. The same of a hello's first record, whose first
// bytes each decide whether it is one at all, and of a body without TLS whose length is known.
TEST(PacedSocket, BytesCutOneToASegmentWakeTheLoopOnceWhatDecidesIsIn) {
    struct Case {
        const char* what;
        bool tls;
        std::vector<unsigned char> already;  // read before the socket was paced
        std::vector<unsigned char> sent;
        std::size_t expect;  // without TLS
        std::size_t reads;   // the most reads it takes, each completing once its bytes are in
    };
    auto hello = record(0x16, 700);
    hello[5] = 0x01;
    std::vector<unsigned char> body(600, 'x');
    const Case cases[] = {
        // Byte 1, byte 2, then through the hello's own header, then the rest of the record.
        {"a hello's first record", true, {}, hello, 0, 4},
        {"the rest of a hello a waiter kept the start of", true, {hello.begin(), hello.begin() + 9},
         {hello.begin() + 9, hello.end()}, 0, 1},
        // Its header, then its body.
        {"a record after the first", true, hello, record(0x17, 650), 0, 2},
        {"a body of a known length", false, {}, body, body.size(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boost::asio::io_context io;
        PacedPair pair(io);
        // No pause after a look that finds nothing: only the mark keeps the loop asleep here.
        pair.server.gap(0ms);
        pair.server.pace(c.tls, c.already);
        if (c.expect) pair.server.expect(c.expect);
        std::vector<unsigned char> got;
        std::vector<unsigned char> into(32 * 1024);
        Read read;
        start_read(pair.server, into, read);
        io.poll();
        // The segments come as the loop runs.
        std::atomic<bool> sent{false};
        std::thread sender([&] {
            pair.trickle(c.sent);
            sent = true;
        });
        std::size_t ran = 0, reads = 0;
        while (got.size() < c.sent.size()) {
            ran += run_until(io, [&] { return read.done; });
            ASSERT_TRUE(read.done);
            ASSERT_FALSE(read.ec) << read.ec.message();
            ++reads;
            got.insert(got.end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(read.n));
            if (got.size() < c.sent.size()) {
                read = Read{};
                start_read(pair.server, into, read);
            }
        }
        sender.join();
        EXPECT_EQ(got, c.sent);
        EXPECT_LE(reads, c.reads);
        // A few handlers for each read's end; one a segment would be hundreds.
        EXPECT_LE(ran, 20 * c.reads) << "handlers run for " << c.sent.size() << " segments";
        EXPECT_EQ(pair.server.idle_looks(), 0u);
    }
}

// Urgent bytes wake the loop whatever the mark: a look that finds only them puts the next off,
// and meanwhile the socket is out of the reactor, so the loop wakes once a pause, not once a
// segment; the bytes that follow are read as they come once they decide something.
TEST(PacedSocket, UrgentBytesWakeTheLoopOnceAPauseNotOnceASegment) {
    boost::asio::io_context io;
    PacedPair pair(io);
    // Within a record that announces 16 KiB: an urgent byte that a newer one follows is a byte
    // of the stream like any other, and they are too few to make the record whole.
    auto announced = record(0x17, 5 + 16384);
    auto already = record(0x16, 100);
    already.insert(already.end(), announced.begin(), announced.begin() + 5);
    pair.server.pace(true, already);
    std::vector<unsigned char> into(32 * 1024);
    Read read;
    start_read(pair.server, into, read);
    io.poll();
    // A sender in a thread of its own, an urgent byte every fifth of a millisecond, as the loop
    // runs: until the socket has put its looks off five times (10, 20, 40, 80 and 160 ms).
    std::atomic<bool> stop{false};
    std::atomic<int> segments{0};
    std::thread sender([&] {
        unsigned char b = 0x41;
        while (!stop && segments < 15000) {
            if (::send(pair.client.native_handle(), &b, 1, MSG_OOB) == 1) ++segments;
            std::this_thread::sleep_for(200us);
        }
    });
    auto ran = run_until(io, [&] { return pair.server.idle_looks() >= 5 || segments >= 15000; });
    stop = true;
    sender.join();
    EXPECT_FALSE(read.done);
    ASSERT_GE(pair.server.idle_looks(), 5u) << "the looks were not put off";
    // Each pause ends in one look and its few handlers: a wake a segment would be one for each of
    // the hundreds that came.
    std::fprintf(stderr, "%zu handlers for %d urgent segments\n", ran, segments.load());
    ASSERT_GT(segments.load(), 300) << "too few segments to tell a wake a pause from one a segment";
    EXPECT_LT(ran, 60u) << "handlers run for " << segments << " urgent segments";
    // Gone, it sends no more: what of a record came inline before its end (the kernel drops an
    // urgent byte a newer one passes at the reader's place) is handed on at the next look, and
    // then the end.
    pair.client.shutdown(tcp::socket::shutdown_send);
    run_until(io, [&] { return read.done; });
    ASSERT_TRUE(read.done);
    if (!read.ec) {
        EXPECT_LT(read.n, static_cast<std::size_t>(segments.load()));
        read = Read{};
        start_read(pair.server, into, read);
        run_until(io, [&] { return read.done; });
        ASSERT_TRUE(read.done);
    }
    EXPECT_EQ(read.ec, boost::asio::error::eof) << read.ec.message();
}

// A look put off ends at once when the connection is closed or its read cancelled, as a time
// limit does either; cancelled, the socket is as it was, and an answer still goes out on it.
TEST(PacedSocket, ACloseOrCancelDuringAPauseEndsTheReadAtOnce) {
    for (bool close : {true, false}) {
        SCOPED_TRACE(close ? "closed" : "cancelled");
        boost::asio::io_context io;
        PacedPair pair(io);
        pair.server.gap(1h);
        pair.server.pace(false);
        pair.server.expect(100);
        // A look that found nothing: the next is an hour off.
        pair.server.found_nothing();
        std::vector<unsigned char> into(1024);
        Read read;
        start_read(pair.server, into, read);
        run_until(io, [&] { return pair.server.socket().native_handle() < 0 || !pair.server.socket().is_open(); }, 5s);
        ASSERT_TRUE(pair.server.is_open()) << "the socket is out of the reactor, not closed";
        boost::system::error_code ec;
        if (close)
            pair.server.close(ec);
        else
            pair.server.cancel(ec);
        run_until(io, [&] { return read.done; });
        ASSERT_TRUE(read.done);
        EXPECT_TRUE(read.ec) << "the read ended without an error";
        EXPECT_EQ(pair.server.is_open(), !close);
        if (close) {
            // Its peer sees the end.
            pair.client.non_blocking(false);
            std::array<char, 1> b{};
            boost::system::error_code rec;
            EXPECT_EQ(pair.client.read_some(boost::asio::buffer(b), rec), 0u);
            EXPECT_TRUE(rec);
            continue;
        }
        ASSERT_TRUE(pair.server.socket().is_open());
        boost::asio::write(pair.server, boost::asio::buffer(std::string("answer")));
        std::array<char, 6> answer{};
        boost::asio::read(pair.client, boost::asio::buffer(answer));
        EXPECT_EQ(std::string(answer.data(), answer.size()), "answer");
    }
}

// The same close or cancel landing once the pause's timer has ended and before its look resumes:
// the look is not taken, though what it waited for is in by then.
TEST(PacedSocket, ACloseOrCancelAsAPauseEndsEndsTheReadAsWell) {
    for (bool close : {true, false}) {
        SCOPED_TRACE(close ? "closed" : "cancelled");
        boost::asio::io_context io;
        PacedPair pair(io);
        // All that the read waits for is in before its pause begins.
        boost::asio::write(pair.client, boost::asio::buffer(std::string(100, 'x')));
        ASSERT_TRUE(testing::eventually([&] { return queued(pair.server.socket().native_handle()) == 100; }));
        // Long enough that the read begins within it however slow the machine, and ends by its
        // timer.
        pair.server.gap(1s);
        pair.server.pace(false);
        pair.server.expect(100);
        pair.server.found_nothing();
        static bool closing;
        static bool landed;
        closing = close;
        landed = false;
        struct Land {
            Land() {
                test_hooks::paced_pause_waited = [](PacedSocket& socket) {
                    boost::system::error_code ec;
                    if (closing)
                        socket.close(ec);
                    else
                        socket.cancel(ec);
                    landed = true;
                };
            }
            ~Land() { test_hooks::paced_pause_waited = nullptr; }
        } land;
        std::vector<unsigned char> into(1024);
        Read read;
        start_read(pair.server, into, read);
        run_until(io, [&] { return read.done; });
        ASSERT_TRUE(landed) << "the read was never put off";
        ASSERT_TRUE(read.done);
        EXPECT_EQ(read.ec, boost::asio::error::operation_aborted) << "the look went on after its " << (close ? "close" : "cancel");
        EXPECT_EQ(read.n, 0u);
        EXPECT_EQ(pair.server.is_open(), !close);
        if (close) continue;
        // Cancelled, the connection is whole: what came is read by the next read, and an answer
        // still goes out.
        EXPECT_EQ(queued(pair.server.socket().native_handle()), 100);
        boost::asio::write(pair.server, boost::asio::buffer(std::string("answer")));
        std::array<char, 6> answer{};
        boost::asio::read(pair.client, boost::asio::buffer(answer));
        EXPECT_EQ(std::string(answer.data(), answer.size()), "answer");
    }
}

// A peer that goes ends a read at once, whatever it sent before short of what decides; and a
// context destroyed while a look is put off closes the connection rather than give its
// descriptor back to a reactor that is going.
TEST(PacedSocket, APeerThatGoesEndsTheReadAndAContextThatEndsClosesAPausedOne) {
    {
        boost::asio::io_context io;
        PacedPair pair(io);
        pair.server.pace(true, record(0x16, 100));
        std::vector<unsigned char> into(1024);
        Read read;
        start_read(pair.server, into, read);
        io.poll();
        pair.trickle({0x17, 0x03, 0x03, 0x01});
        ASSERT_TRUE(testing::eventually([&] { return queued(pair.server.socket().native_handle()) == 4; }));
        pair.client.shutdown(tcp::socket::shutdown_send);
        run_until(io, [&] { return read.done; });
        ASSERT_TRUE(read.done);
        // What came, then its end.
        EXPECT_EQ(read.n, 4u);
        EXPECT_FALSE(read.ec);
        Read end;
        start_read(pair.server, into, end);
        run_until(io, [&] { return end.done; });
        EXPECT_EQ(end.ec, boost::asio::error::eof);
    }
    // The read's handler holds the connection, as a coroutine waiting for its read does.
    auto io = std::make_unique<boost::asio::io_context>();
    auto pair = std::make_shared<PacedPair>(*io);
    int client_fd = pair->client.release();
    pair->server.gap(1h);
    pair->server.pace(false);
    pair->server.found_nothing();
    auto into = std::make_shared<std::vector<unsigned char>>(1024);
    bool done = false;
    pair->server.async_read_some(boost::asio::buffer(*into),
                                 [pair, into, &done](boost::system::error_code, std::size_t) { done = true; });
    run_until(*io, [&] { return !pair->server.socket().is_open(); }, 5s);
    ASSERT_FALSE(pair->server.socket().is_open());
    ASSERT_TRUE(pair->server.is_open());
    std::weak_ptr<PacedPair> left = pair;
    pair.reset();
    // The context goes with the read's coroutine suspended in its pause, and the connection with
    // the read's handler.
    io.reset();
    EXPECT_TRUE(left.expired());
    EXPECT_FALSE(done);
    char b = 0;
    EXPECT_EQ(::recv(client_fd, &b, 1, 0), 0) << "the paused connection was not closed";
    ::close(client_fd);
}

// A hello's records after its first, as a waiter kept them or as they come: one a read, and a
// later piece shorter than the first that does not end the hello ends the connection, as no client
// cuts one so. Pieces as long as the first but shorter than a client cuts one count as looks that
// found nothing once the stage's free ones are spent.
TEST(PacedSocket, AHellosLaterRecordsComeOneAReadAndMustBeCutAsItsFirst) {
    // A hello message of `message` bytes, its first record carrying `first` of them; the records
    // after it carry `later` each (the last what is left).
    auto hello = [](std::size_t message, std::size_t first, std::size_t later) {
        std::vector<std::vector<unsigned char>> records;
        std::vector<unsigned char> body(message, 0);
        body[0] = 0x01;
        body[1] = static_cast<unsigned char>((message - 4) >> 16);
        body[2] = static_cast<unsigned char>((message - 4) >> 8);
        body[3] = static_cast<unsigned char>(message - 4);
        for (std::size_t at = 0; at < message;) {
            auto n = std::min(at == 0 ? first : later, message - at);
            std::vector<unsigned char> r{0x16, 0x03, 0x01, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
            r.insert(r.end(), body.begin() + static_cast<std::ptrdiff_t>(at), body.begin() + static_cast<std::ptrdiff_t>(at + n));
            records.push_back(r);
            at += n;
        }
        return records;
    };
    struct Case {
        const char* what;
        std::vector<std::vector<unsigned char>> records;
        bool kept;             // the records after the first kept by a waiter, not yet sent
        std::size_t read;      // records read before the end, the first not counted
        bool refused;
        unsigned idle_looks;   // looks counted as finding nothing
    };
    const Case cases[] = {
        {"as a client cuts it: 16 KiB, then the rest", hello(20000, 16384, 16384), false, 1, false, 0},
        {"the same, kept by a waiter", hello(20000, 16384, 16384), true, 1, false, 0},
        {"cut in records of 600 bytes", hello(3000, 600, 600), false, 4, false, 0},
        {"its last piece the shortest", hello(1300, 600, 600), false, 2, false, 0},
        {"a piece shorter than the first before its end", hello(3000, 600, 100), false, 0, true, 0},
        {"the same, kept by a waiter", hello(3000, 600, 100), true, 0, true, 0},
        {"256 bytes, then one-byte records", hello(400, 256, 1), false, 0, true, 0},
        // 37 and 24 records after the first: the stage's free ones, then each puts the next look off.
        {"cut in records of 64 bytes", hello(2432, 64, 64), false, 37, false, 37 - PACED_FREE_RECORDS},
        {"cut in records of 4 bytes, kept by a waiter", hello(100, 4, 4), true, 24, false, 24 - PACED_FREE_RECORDS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boost::asio::io_context io;
        PacedPair pair(io);
        pair.server.gap(0ms);
        pair.server.pace(true, c.records.front());
        std::vector<unsigned char> rest;
        for (std::size_t i = 1; i < c.records.size(); ++i) rest.insert(rest.end(), c.records[i].begin(), c.records[i].end());
        if (c.kept) {
            pair.server.unread(rest);
        } else {
            ASSERT_EQ(::send(pair.client.native_handle(), rest.data(), rest.size(), 0), static_cast<ssize_t>(rest.size()));
            ASSERT_TRUE(testing::eventually([&] { return queued(pair.server.socket().native_handle()) == static_cast<int>(rest.size()); }));
        }
        std::vector<unsigned char> into(32 * 1024);
        std::size_t records = 0;
        Read read;
        for (;;) {
            read = Read{};
            start_read(pair.server, into, read);
            run_until(io, [&] { return read.done; });
            ASSERT_TRUE(read.done);
            if (read.ec) break;
            // Exactly one record.
            ASSERT_LT(records + 1, c.records.size()) << "read past the hello";
            EXPECT_EQ(std::vector<unsigned char>(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(read.n)),
                      c.records[records + 1]);
            if (++records + 1 == c.records.size()) break;
        }
        EXPECT_EQ(records, c.read);
        EXPECT_EQ(pair.server.refused(), c.refused);
        if (c.refused) {
            EXPECT_EQ(read.ec, boost::system::errc::protocol_error);
        }
        // The last record is judged when the next read comes.
        if (!c.refused) {
            pair.client.shutdown(tcp::socket::shutdown_send);
            read = Read{};
            start_read(pair.server, into, read);
            run_until(io, [&] { return read.done; });
        }
        EXPECT_EQ(pair.server.idle_looks(), std::min(c.idle_looks, PACED_IDLE_MOST));
    }
}

// Records that bring nothing: one of no length at all is its header alone, a read, and counts as a
// look that found nothing past the stage's free ones as a short one does.
TEST(PacedSocket, EmptyRecordsAreReadOneALookAndFindNothing) {
    boost::asio::io_context io;
    PacedPair pair(io);
    pair.server.gap(0ms);
    pair.server.pace(true, record(0x16, 100));
    auto empties = records(0x17, 5, 8);
    ASSERT_EQ(::send(pair.client.native_handle(), empties.data(), empties.size(), 0), static_cast<ssize_t>(empties.size()));
    std::vector<unsigned char> into(1024);
    for (int i = 0; i < 8; ++i) {
        auto read = read_once(io, pair.server, boost::asio::buffer(into));
        ASSERT_TRUE(read.done);
        ASSERT_FALSE(read.ec) << read.ec.message();
        EXPECT_EQ(read.n, 5u);
    }
    pair.client.shutdown(tcp::socket::shutdown_send);
    auto end = read_once(io, pair.server, boost::asio::buffer(into));
    ASSERT_TRUE(end.done);
    EXPECT_EQ(end.ec, boost::asio::error::eof);
    EXPECT_EQ(pair.server.idle_looks(), 4u);
}

// What the socket had staged when the credential came is handed on as it is, whatever record it
// is cut into, and the connection is read as it comes after it.
TEST(PacedSocket, WhatWasStagedWhenTheCredentialCameIsHandedOnWhole) {
    boost::asio::io_context io;
    PacedPair pair(io);
    pair.server.pace(true, record(0x16, 100));
    auto staged = records(0x17, {30, 40, 50});
    pair.server.unread(staged);
    std::vector<unsigned char> into(1024);
    auto first = read_once(io, pair.server, boost::asio::buffer(into));
    ASSERT_TRUE(first.done);
    EXPECT_EQ(first.n, 30u);
    pair.server.stop_pacing();
    auto rest = read_once(io, pair.server, boost::asio::buffer(into));
    ASSERT_TRUE(rest.done);
    ASSERT_FALSE(rest.ec) << rest.ec.message();
    EXPECT_EQ(std::vector<unsigned char>(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(rest.n)),
              std::vector<unsigned char>(staged.begin() + 30, staged.end()));
    boost::asio::write(pair.client, boost::asio::buffer(std::string(7, 'z')));
    auto later = read_once(io, pair.server, boost::asio::buffer(into));
    ASSERT_TRUE(later.done);
    EXPECT_EQ(later.n, 7u);
}

// A context shut down while a look is put off leaves the descriptor with its socket, still open
// and its connection's, for whoever reads it by number, until the socket itself goes.
TEST(PacedSocket, AContextShutDownDuringAPauseLeavesTheDescriptorWithItsSocket) {
    struct Context : boost::asio::io_context {
        using boost::asio::io_context::shutdown;
    };
    Context io;
    auto pair = std::make_unique<PacedPair>(io);
    const int fd = pair->server.native_handle();
    int client_fd = pair->client.release();
    pair->server.gap(1h);
    pair->server.pace(false);
    pair->server.found_nothing();
    std::vector<unsigned char> into(1024);
    Read read;
    start_read(pair->server, into, read);
    run_until(io, [&] { return !pair->server.socket().is_open(); }, 5s);
    ASSERT_FALSE(pair->server.socket().is_open()) << "the look was not put off";
    io.shutdown();
    EXPECT_FALSE(read.done);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the descriptor went with the context";
    char b = 0;
    EXPECT_EQ(::recv(client_fd, &b, 1, MSG_DONTWAIT), -1) << "the connection ended with the context";
    EXPECT_EQ(errno, EAGAIN);
    pair.reset();
    EXPECT_EQ(::recv(client_fd, &b, 1, 0), 0) << "the descriptor outlived its socket";
    ::close(client_fd);
}

// A connection closed (its stage's limit) hands on nothing more of what it had taken in: no
// record of it is worked on after its end.
TEST(PacedSocket, AClosedConnectionHandsOnNothingItHadTakenIn) {
    boost::asio::io_context io;
    PacedPair pair(io);
    pair.server.pace(true, record(0x16, 100));
    auto later = records(0x17, 30, 3);
    pair.server.unread(later);
    std::vector<unsigned char> into(1024);
    Read read;
    start_read(pair.server, into, read);
    run_until(io, [&] { return read.done; });
    ASSERT_TRUE(read.done);
    ASSERT_FALSE(read.ec);
    EXPECT_EQ(read.n, 30u);
    boost::system::error_code ec;
    pair.server.close(ec);
    read = Read{};
    start_read(pair.server, into, read);
    run_until(io, [&] { return read.done; });
    ASSERT_TRUE(read.done);
    EXPECT_TRUE(read.ec) << "a record was handed on after the connection's close";
}

// Once the handshake is over, a handshake record (a renegotiation) from a peer that has shown no
// credential ends its connection; the same from a client whose credential the store accepted is
// its TLS layer's business.
TEST(PacedSocket, AHandshakeRecordAfterTheHandshakeEndsAConnectionBeforeItsCredential) {
    for (bool credential : {false, true}) {
        SCOPED_TRACE(credential ? "after its credential" : "before its credential");
        boost::asio::io_context io;
        PacedPair pair(io);
        pair.server.pace(true, whole_hello());
        pair.server.handshake_over();
        if (credential) pair.server.stop_pacing();
        pair.trickle(record(0x16, 60));
        std::vector<unsigned char> into(1024);
        Read read;
        start_read(pair.server, into, read);
        run_until(io, [&] { return read.done; });
        ASSERT_TRUE(read.done);
        if (credential) {
            EXPECT_FALSE(read.ec) << read.ec.message();
        } else {
            EXPECT_EQ(read.ec, boost::system::errc::protocol_error);
        }
    }
}

// Once the server has asked the client to retry its hello, the client's next handshake record
// begins its second: one whose message header announces more than a first hello may be ends the
// connection at that record, before the rest is sent or read. One that announces the most a hello
// may be is read on, and so is a handshake record when no retry was asked for.
TEST(PacedSocket, ASecondHelloAnnouncingMoreThanAFirstMayBeEndsAtItsFirstRecord) {
    const std::size_t most = remote::hello_message_most();
    struct Case {
        const char* what;
        std::size_t announced;  // the message, its header counted
        bool retried;
        bool refused;
    };
    const Case cases[] = {
        {"the most a hello may be", most, true, false},
        {"a byte more", most + 1, true, true},
        {"40,000 bytes", 40000, true, true},
        {"a byte more, with no retry asked for", most + 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boost::asio::io_context io;
        PacedPair pair(io);
        pair.server.gap(0ms);
        pair.server.pace(true, whole_hello());
        pair.server.next_stage(2 * remote::waiting_bytes(true));
        pair.server.hello_most(most);
        // As the TLS layer's message callback does when the request to retry goes out.
        if (c.retried) pair.server.second_hello_expected();
        // The second hello's first record, as long as a record may be; nothing after it is sent.
        auto second = record(0x16, 16384 + 5);
        const auto body = c.announced - 4;
        second[5] = 0x01;
        second[6] = static_cast<unsigned char>(body >> 16);
        second[7] = static_cast<unsigned char>(body >> 8);
        second[8] = static_cast<unsigned char>(body);
        std::fill(second.begin() + 9, second.end(), 0);
        ASSERT_EQ(::send(pair.client.native_handle(), second.data(), second.size(), 0), static_cast<ssize_t>(second.size()));
        std::vector<unsigned char> into(32 * 1024);
        auto [got, read] = read_up_to(io, pair.server, into, second.size());
        ASSERT_TRUE(read.done);
        EXPECT_EQ(pair.server.refused(), c.refused);
        if (c.refused) {
            EXPECT_EQ(read.ec, boost::system::errc::protocol_error);
            EXPECT_LT(got, second.size());
        } else {
            EXPECT_FALSE(read.ec) << read.ec.message();
            EXPECT_EQ(got, second.size());
        }
    }
}

// A stage's looks that found nothing do not put off the first look of the next: a client whose
// hello came in pieces has its head read at once.
TEST(PacedSocket, ANewStageIsReadAtOnceWhateverTheLastFound) {
    for (bool next : {true, false}) {
        SCOPED_TRACE(next ? "a new stage" : "the same stage");
        boost::asio::io_context io;
        PacedPair pair(io);
        pair.server.pace(false);
        pair.server.gap(1h);
        pair.server.found_nothing();
        pair.server.found_nothing();
        if (next) pair.server.next_stage(remote::BUFFER_LIMIT);
        EXPECT_EQ(pair.server.idle_looks(), next ? 0u : 2u);
        pair.trickle({'G', 'E', 'T'});
        ASSERT_TRUE(testing::eventually([&] { return queued(pair.server.socket().native_handle()) == 3; }));
        std::vector<unsigned char> into(1024);
        Read read;
        start_read(pair.server, into, read);
        run_until(io, [&] { return read.done; }, 2s);
        // In the same stage the look is an hour off.
        EXPECT_EQ(read.done, next);
        boost::system::error_code ignored;
        pair.server.close(ignored);
        run_until(io, [&] { return read.done; });
    }
}

// With TLS a stage's records may take on the wire, headers and padding and all, what the stage
// holds and one longest record more: the record that goes past that ends the connection, however
// few of them there are, and the next stage counts afresh.
TEST(PacedSocket, AStagesRecordsTakeOnTheWireWhatItHoldsAndOneLongestRecordMore) {
    struct Case {
        const char* what;
        std::size_t holds;
        std::vector<std::size_t> sizes;  // of the records, each in all
        bool refused;
    };
    const Case cases[] = {
        {"a head's worth and a longest record", remote::BUFFER_LIMIT, {PACED_LONGEST_RECORD, remote::BUFFER_LIMIT}, false},
        {"a byte more", remote::BUFFER_LIMIT, {PACED_LONGEST_RECORD, remote::BUFFER_LIMIT + 1}, true},
        {"two records of 16 KiB", remote::BUFFER_LIMIT, {16389, 16389}, false},
        {"three", remote::BUFFER_LIMIT, {16389, 16389, 16389}, true},
        {"a body's worth and a longest record", remote::BODY_LIMIT, {PACED_LONGEST_RECORD, remote::BODY_LIMIT}, false},
        {"a byte more", remote::BODY_LIMIT, {PACED_LONGEST_RECORD, remote::BODY_LIMIT + 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} of a stage that holds {}", c.what, c.holds));
        boost::asio::io_context io;
        PacedPair pair(io);
        pair.server.pace(true, record(0x16, 100));
        pair.server.handshake_over();
        pair.server.next_stage(c.holds);
        std::vector<unsigned char> sent;
        for (auto size : c.sizes) {
            auto r = record(0x17, size);
            sent.insert(sent.end(), r.begin(), r.end());
        }
        boost::asio::write(pair.client, boost::asio::buffer(sent));
        std::vector<unsigned char> into(32 * 1024);
        auto [handed, last] = read_up_to(io, pair.server, into, sent.size());
        ASSERT_TRUE(last.done);
        EXPECT_EQ(pair.server.refused(), c.refused);
        EXPECT_LE(handed, c.holds + PACED_LONGEST_RECORD);
        if (c.refused) {
            EXPECT_LT(handed, sent.size());
            EXPECT_EQ(last.ec, boost::system::errc::protocol_error) << last.ec.message();
            continue;
        }
        EXPECT_EQ(handed, sent.size());
        // A stage of its own for the next.
        pair.server.next_stage(c.holds);
        auto longest = record(0x17, PACED_LONGEST_RECORD);
        boost::asio::write(pair.client, boost::asio::buffer(longest));
        for (handed = 0; handed < longest.size();) {
            auto next = read_once(io, pair.server, boost::asio::buffer(into));
            ASSERT_TRUE(next.done);
            ASSERT_FALSE(next.ec) << "a new stage counted the last one's records: " << next.ec.message();
            handed += next.n;
        }
    }
}

// A paused socket whose descriptor the reactor will not take back: its read ends, and the
// descriptor stays open, still its own connection's, for the places' registry that reads it by
// number, until the socket is closed; no connection accepted meanwhile gets that number.
TEST(PacedSocket, ADescriptorTheReactorRefusesAfterAPauseStaysOpenUntilTheSocketCloses) {
    boost::asio::io_context io;
    PacedPair pair(io);
    auto places = std::make_shared<remote::Places>(remote::Places::Rules{});
    auto place = places->admit("A").place;
    ASSERT_TRUE(place);
    const int fd = pair.server.native_handle();
    auto ticket = places->enter(place, io.get_executor(), &pair.server, true);
    pair.server.pace(false);
    pair.server.gap(10ms);
    pair.server.found_nothing();
    struct Refuse {
        Refuse() { test_hooks::paced_reassign_refused = [] { return true; }; }
        ~Refuse() { test_hooks::paced_reassign_refused = nullptr; }
    };
    auto refuse = std::make_optional<Refuse>();
    std::vector<unsigned char> into(1024);
    Read read;
    start_read(pair.server, into, read);
    run_until(io, [&] { return read.done; });
    refuse.reset();
    ASSERT_TRUE(read.done);
    EXPECT_TRUE(read.ec) << "the read went on without its socket";
    EXPECT_FALSE(pair.server.is_open());
    // The descriptor is still the connection's: what its peer sends counts there.
    ASSERT_NE(::fcntl(fd, F_GETFD), -1) << "the descriptor was closed with its ticket still holding it";
    auto before = remote::tcp_bytes_received(fd);
    ASSERT_TRUE(before);
    boost::asio::write(pair.client, boost::asio::buffer(std::string(100, 'x')));
    EXPECT_TRUE(testing::eventually([&] { return remote::tcp_bytes_received(fd) == *before + 100; }));
    tcp::socket other(io);
    other.connect(pair.listener.local_endpoint());
    tcp::socket accepted(io);
    pair.listener.accept(accepted);
    EXPECT_NE(accepted.native_handle(), fd);
    EXPECT_FALSE(ticket->leave());
    ticket.reset();
    boost::system::error_code ec;
    pair.server.close(ec);
    // Closed now: its peer sees the end.
    pair.client.non_blocking(false);
    std::array<char, 1> b{};
    boost::system::error_code rec;
    EXPECT_EQ(pair.client.read_some(boost::asio::buffer(b), rec), 0u);
    EXPECT_TRUE(rec);
}

// ---- the same rules over real TLS ----

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};

// A server context with a fresh self-signed P-256 certificate.
boost::asio::ssl::context server_context() {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, CertFree> cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    auto* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_sign(cert.get(), key.get(), EVP_sha256());
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(ctx.native_handle(), cert.get());
    SSL_CTX_use_PrivateKey(ctx.native_handle(), key.get());
    return ctx;
}

// A TLS client (1.3 unless told) over memory buffers on a blocking loopback socket, the gateway's paced
// stream on the other end; the test makes the client's records one by one.
struct TlsPair {
    boost::asio::ssl::context ctx = server_context();
    tcp::acceptor listener;
    int client = -1;
    // What the gateway reads through, which tells the socket what each record brought; `server`
    // is read directly where that does not matter.
    QuietUpgradeLayer<boost::beast::ssl_stream<PacedSocket>> stream;
    boost::beast::ssl_stream<PacedSocket>& server = stream.next_layer();
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The looks the client's flight put off, judged as the handshake ended.
    unsigned flight_idle_looks = 0;
    explicit TlsPair(boost::asio::io_context& io, int version = TLS1_3_VERSION)
        : listener(io, {boost::asio::ip::address_v4::loopback(), 0}), stream(tcp::socket(io), ctx) {
        tcp::socket c(io);
        c.connect(listener.local_endpoint());
        listener.accept(server.next_layer().socket());
        c.set_option(tcp::no_delay(true));
        client = c.release();
        SSL_CTX_set_min_proto_version(client_ctx, version);
        SSL_CTX_set_max_proto_version(client_ctx, version);
        ssl = SSL_new(client_ctx);
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
        server.next_layer().pace(true);
        refuse_handshake_messages(server.native_handle(), server.next_layer());
    }
    ~TlsPair() {
        SSL_free(ssl);
        SSL_CTX_free(client_ctx);
        if (client >= 0) ::close(client);
    }
    // What the client's TLS layer has written, sent in one segment.
    void flush() {
        std::vector<unsigned char> bytes(static_cast<std::size_t>(BIO_ctrl_pending(out)));
        if (bytes.empty()) return;
        BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
        ASSERT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Both ends' handshakes, the server's on the loop; then a stage that holds `holds` bytes.
    void handshake(boost::asio::io_context& io, std::size_t holds = remote::BUFFER_LIMIT) {
        bool done = false;
        boost::system::error_code hec;
        server.async_handshake(boost::asio::ssl::stream_base::server, [&](boost::system::error_code ec) {
            done = true;
            hec = ec;
        });
        for (;;) {
            int r = SSL_do_handshake(ssl);
            flush();
            if (r == 1) break;
            ASSERT_EQ(SSL_get_error(ssl, r), SSL_ERROR_WANT_READ);
            // The server's answer comes as the loop runs.
            pollfd p{client, POLLIN, 0};
            while (::poll(&p, 1, 0) == 0) {
                io.restart();
                io.run_one_for(10ms);
            }
            unsigned char buf[16384];
            auto n = ::recv(client, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            BIO_write(in, buf, static_cast<int>(n));
        }
        run_until(io, [&] { return done; });
        ASSERT_TRUE(done);
        ASSERT_FALSE(hec) << hec.message();
        // The flight's records before its last, judged as each next one came; the last ends the
        // stage.
        flight_idle_looks = server.next_layer().idle_looks();
        server.next_layer().handshake_over();
        server.next_layer().next_stage(holds);
    }
};

// After the handshake, before any credential: application records shorter than a client cuts are
// read one a look and, past the stage's free ones, each puts the next look off; a key update,
// which no client sends before its request, ends the connection; after the credential a key
// update is the TLS layer's own business and the stream reads on.
TEST(PacedSocket, RecordsAfterTheHandshakeAreJudgedOneByOneAndAKeyUpdateEndsAConnectionBeforeItsCredential) {
    struct Case {
        const char* what;
        std::size_t records;  // one-byte application records
        int key_update;       // -1: none, else its type, sent after them
        bool credential;
        unsigned idle_looks;
        bool refused;
    };
    const Case cases[] = {
        // A client's flight holds up to four short records: none of them puts a look off.
        {"four one-byte records", 4, -1, false, 0, false},
        {"five", 5, -1, false, 1, false},
        {"eight", 8, -1, false, 4, false},
        {"a key update", 0, SSL_KEY_UPDATE_NOT_REQUESTED, false, 0, true},
        {"a key update asking for one back", 0, SSL_KEY_UPDATE_REQUESTED, false, 0, true},
        {"two records, then a key update", 2, SSL_KEY_UPDATE_NOT_REQUESTED, false, 0, true},
        {"a key update after the credential", 0, SSL_KEY_UPDATE_REQUESTED, true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boost::asio::io_context io;
        TlsPair pair(io);
        pair.server.next_layer().gap(0ms);
        pair.handshake(io);
        if (c.credential) pair.server.next_layer().stop_pacing();
        for (std::size_t i = 0; i < c.records; ++i) {
            ASSERT_EQ(SSL_write(pair.ssl, "x", 1), 1);
            pair.flush();
        }
        if (c.key_update >= 0) {
            ASSERT_EQ(SSL_key_update(pair.ssl, c.key_update), 1);
            ASSERT_EQ(SSL_do_handshake(pair.ssl), 1);
            pair.flush();
        }
        // What ends the read: a byte more, or the end.
        ASSERT_EQ(SSL_write(pair.ssl, "y", 1), 1);
        pair.flush();
        std::string got;
        std::array<char, 1024> into{};
        boost::system::error_code ec;
        for (;;) {
            auto [done, e, n] = read_once(io, pair.server, boost::asio::buffer(into));
            ASSERT_TRUE(done);
            ec = e;
            if (ec) break;
            // One record a read.
            EXPECT_EQ(n, 1u);
            got.append(into.data(), n);
            if (got.back() == 'y') break;
        }
        EXPECT_EQ(pair.server.next_layer().refused(), c.refused);
        if (c.refused) {
            EXPECT_EQ(ec, boost::system::errc::protocol_error) << ec.message();
            EXPECT_EQ(got, std::string(c.records, 'x'));
        } else {
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(got, std::string(c.records, 'x') + "y");
        }
        EXPECT_EQ(pair.server.next_layer().idle_looks(), c.idle_looks);
    }
}

// Before the credential an encrypted record is judged by what it brings the layer above, however
// it is padded and however the layer above reads it: a byte padded to a record a client might
// send is still a byte, and past the stage's free records each such puts the next look off;
// records whose content is as long as a client cuts them are read at once, padded or not, in one
// read or in many. TLS 1.2's application records alike, where a record's length on the wire is
// more than its content.
TEST(PacedSocket, EncryptedRecordsAreJudgedByWhatTheyBringNotByTheirPadding) {
    struct Case {
        const char* what;
        int version;
        std::vector<std::size_t> contents;  // of the records, in turn
        std::size_t padding;                // the block its plaintext is padded to, 0 for none
        std::size_t reads;                  // what the layer above reads at a time, 0 for a record's worth
        unsigned idle_looks;                // after them and the one-byte record that ends the read
    };
    const std::vector<std::size_t> eight_bytes(8, 1);
    const auto eight = [](std::size_t n) { return std::vector<std::size_t>(8, n); };
    // Of nine short records, past the four free ones.
    constexpr unsigned NINE = 9 - PACED_FREE_RECORDS;
    const Case cases[] = {
        {"one byte, unpadded", TLS1_3_VERSION, eight_bytes, 0, 0, NINE},
        {"one byte padded to 512", TLS1_3_VERSION, eight_bytes, 512, 0, NINE},
        {"one byte padded to 2048", TLS1_3_VERSION, eight_bytes, 2048, 0, NINE},
        {"511 bytes padded to 1024", TLS1_3_VERSION, eight(PACED_LEAST_PIECE - 1), 1024, 0, NINE},
        // What a record brought counted twice would be 512.
        {"256 bytes padded to 1024", TLS1_3_VERSION, eight(256), 1024, 0, NINE},
        {"512 bytes, unpadded", TLS1_3_VERSION, eight(PACED_LEAST_PIECE), 0, 0, 0},
        {"600 bytes padded to 4096", TLS1_3_VERSION, eight(600), 4096, 0, 0},
        // Each record's reads add up to what it brought; one a read would be under a piece.
        {"600 bytes, read 100 at a time", TLS1_3_VERSION, eight(600), 0, 100, 0},
        // What one record brought is not the next one's: the five short ones go past the free four.
        {"600 bytes and one in turn", TLS1_3_VERSION, {600, 1, 600, 1, 600, 1, 600, 1}, 0, 0, 1},
        {"TLS 1.2, one byte", TLS1_2_VERSION, eight_bytes, 0, 0, NINE},
        // 524 bytes on the wire, and 500 of content.
        {"TLS 1.2, 500 bytes", TLS1_2_VERSION, eight(500), 0, 0, NINE},
        {"TLS 1.2, 512 bytes", TLS1_2_VERSION, eight(PACED_LEAST_PIECE), 0, 0, 0},
        {"TLS 1.2, 600 bytes, read 100 at a time", TLS1_2_VERSION, eight(600), 0, 100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boost::asio::io_context io;
        TlsPair pair(io, c.version);
        pair.server.next_layer().gap(0ms);
        // Room for every case's records: what a stage takes on the wire is not what is tested.
        pair.handshake(io, 1 << 20);
        ASSERT_EQ(SSL_version(pair.ssl), c.version);
        if (c.padding) {
            ASSERT_EQ(SSL_set_block_padding(pair.ssl, c.padding), 1);
        }
        std::size_t total = 1;
        for (auto n : c.contents) {
            const std::string piece(n, 'x');
            ASSERT_EQ(SSL_write(pair.ssl, piece.data(), static_cast<int>(piece.size())), static_cast<int>(piece.size()));
            pair.flush();
            total += n;
        }
        ASSERT_EQ(SSL_write(pair.ssl, "y", 1), 1);
        pair.flush();
        std::string got;
        std::vector<char> into(c.reads ? c.reads : 8192);
        for (;;) {
            auto [done, ec, n] = read_once(io, pair.stream, boost::asio::buffer(into));
            ASSERT_TRUE(done);
            ASSERT_FALSE(ec) << ec.message();
            got.append(into.data(), n);
            if (got.back() == 'y') break;
        }
        EXPECT_EQ(got.size(), total);
        // The last record is judged when the next read comes.
        bool done = false;
        pair.stream.async_read_some(boost::asio::buffer(into), [&](boost::system::error_code, std::size_t) { done = true; });
        io.restart();
        io.poll();
        EXPECT_EQ(pair.server.next_layer().idle_looks(), c.idle_looks);
        boost::system::error_code ignored;
        pair.server.next_layer().close(ignored);
        run_until(io, [&] { return done; });
    }
}

// A client's flight after its hello is a few short records, TLS 1.3's and TLS 1.2's alike: none
// of them puts a look off.
TEST(PacedSocket, AClientsFlightPutsNoLookOff) {
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        boost::asio::io_context io;
        TlsPair pair(io, version);
        // Counted, not waited for: a look put off would hold the handshake up.
        pair.server.next_layer().gap(0ms);
        pair.handshake(io);
        EXPECT_EQ(SSL_version(pair.ssl), version);
        EXPECT_EQ(pair.flight_idle_looks, 0u);
        EXPECT_FALSE(pair.server.next_layer().refused());
    }
}

// A paced peer that has gone sends no more, and what it queued before is handed on: at once,
// not at the looks it would have put off, and judged as it comes; past a few looks that found
// nothing, what is left of it is dropped and its end comes. One whose end comes during a pause is
// read when the pause ends.
TEST(PacedSocket, WhatAPeerQueuedBeforeItWentIsHandedOnAtOnceAFewLooksWorthThenItsEnd) {
    struct Case {
        const char* what;
        std::size_t queued;  // records that each decide nothing
        bool reset;
        bool during_pause;   // the end comes while a look is put off, or before the first
        std::size_t handed;  // records handed on before the end
    };
    const Case cases[] = {
        // A client whose head came in short records: all of them.
        {"a half-close behind six records", 6, false, false, 6},
        // The stage's free records, the one judged when the look would be put off, and the looks a
        // peer that went may have at once.
        {"a half-close behind forty", 40, false, false, PACED_FREE_RECORDS + 1 + PACED_GONE_LOOKS},
        {"a reset behind forty", 40, true, false, PACED_FREE_RECORDS + 1 + PACED_GONE_LOOKS},
        // And the one read when the pause ends.
        {"a half-close during a pause", 40, false, true, PACED_FREE_RECORDS + 2 + PACED_GONE_LOOKS},
        {"a reset during a pause", 40, true, true, PACED_FREE_RECORDS + 2 + PACED_GONE_LOOKS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boost::asio::io_context io;
        PacedPair pair(io);
        pair.server.pace(true, record(0x16, 100));
        auto queue = records(0x17, 10, c.queued);
        ASSERT_EQ(::send(pair.client.native_handle(), queue.data(), queue.size(), 0), static_cast<ssize_t>(queue.size()));
        ASSERT_TRUE(testing::eventually([&] { return queued(pair.server.socket().native_handle()) == static_cast<int>(queue.size()); }));
        auto end = [&] {
            if (c.reset) {
                linger l{1, 0};
                ASSERT_EQ(::setsockopt(pair.client.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
                boost::system::error_code ignored;
                pair.client.close(ignored);
            } else {
                pair.client.shutdown(tcp::socket::shutdown_send);
            }
        };
        // Long enough that a look put off never comes within the case; short enough that one
        // put off while the end comes does.
        pair.server.gap(c.during_pause ? 200ms : 1h);
        if (!c.during_pause) end();
        std::vector<unsigned char> into(1024);
        std::size_t records = 0;
        bool ended = false;
        for (std::size_t looks = 0; looks <= c.queued && !ended; ++looks) {
            Read read;
            start_read(pair.server, into, read);
            if (c.during_pause && records == PACED_FREE_RECORDS + 1) {
                run_until(io, [&] { return read.done || !pair.server.socket().is_open(); });
                ASSERT_FALSE(pair.server.socket().is_open()) << "the look was not put off";
                end();
            }
            run_until(io, [&] { return read.done; }, 5s);
            ASSERT_TRUE(read.done) << "no read came after " << records << " records";
            if (read.ec) {
                ended = true;
            } else {
                EXPECT_EQ(read.n, 10u);
                ++records;
            }
        }
        ASSERT_TRUE(ended);
        EXPECT_EQ(records, c.handed);
    }
    // Without TLS: the rest of a head a proxy forwarded in a piece too short to decide, after a
    // look that found nothing, and then its client's half-close.
    boost::asio::io_context io;
    PacedPair pair(io);
    pair.server.pace(false);
    pair.server.gap(1h);
    pair.server.found_nothing();
    boost::asio::write(pair.client, boost::asio::buffer(std::string("host: localhost\r\n\r\n")));
    pair.client.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(testing::eventually([&] { return ws::peer_gone(pair.server.socket().native_handle()); }));
    std::vector<unsigned char> into(1024);
    auto rest = read_once(io, pair.server, boost::asio::buffer(into));
    ASSERT_TRUE(rest.done) << "the rest waited for the look put off";
    ASSERT_FALSE(rest.ec) << rest.ec.message();
    EXPECT_EQ(std::string(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(rest.n)), "host: localhost\r\n\r\n");
    auto gone = read_once(io, pair.server, boost::asio::buffer(into));
    ASSERT_TRUE(gone.done);
    EXPECT_EQ(gone.ec, boost::asio::error::eof);
}

// A credential that comes while a look is put off, or while a look waits for more than a byte:
// the socket reads as it comes from then on, its low-water mark back at a byte and its receive
// buffer as the kernel grows it; a pause ends at once, and what the peer sends before its end is
// all read.
TEST(PacedSocket, ACredentialDuringAPauseOrAWaitLeavesAPlainSocket) {
    for (bool paused : {true, false}) {
        SCOPED_TRACE(paused ? "during a pause" : "during a wait for more");
        boost::asio::io_context io;
        PacedPair pair(io);
        pair.server.pace(false);
        pair.server.expect(100);
        std::vector<unsigned char> into(1024);
        Read read;
        if (paused) {
            start_read(pair.server, into, read);
            io.poll();
            boost::asio::write(pair.client, boost::asio::buffer(std::string(100, 'x')));
            run_until(io, [&] { return read.done; });
            ASSERT_TRUE(read.done);
            ASSERT_EQ(read.n, 100u);
            pair.server.gap(1h);
            pair.server.found_nothing();
            ASSERT_TRUE(pair.server.buffer_held());
            read = Read{};
            start_read(pair.server, into, read);
            run_until(io, [&] { return read.done || !pair.server.socket().is_open(); });
            ASSERT_FALSE(pair.server.socket().is_open()) << "the look was not put off";
        } else {
            start_read(pair.server, into, read);
            io.poll();
            ASSERT_FALSE(read.done);
        }
        pair.server.stop_pacing();
        // Back in the reactor at once, waiting: a byte sent now must wake it.
        run_until(io, [&] { return pair.server.socket().is_open(); }, 5s);
        ASSERT_TRUE(pair.server.socket().is_open()) << "the pause ran on past the credential";
        ASSERT_FALSE(read.done);
        boost::asio::write(pair.client, boost::asio::buffer(std::string(1, 'y')));
        run_until(io, [&] { return read.done; }, 5s);
        ASSERT_TRUE(read.done) << "a byte did not wake the plain socket";
        EXPECT_FALSE(read.ec) << read.ec.message();
        EXPECT_EQ(read.n, 1u);
        int mark = 0;
        socklen_t size = sizeof mark;
        ASSERT_EQ(::getsockopt(pair.server.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &mark, &size), 0);
        EXPECT_EQ(mark, 1);
        if (!paused) {
            EXPECT_FALSE(pair.server.buffer_held()) << "a look that woke after the credential held its buffer";
        }
        // What comes before its end is read, then the end.
        boost::asio::write(pair.client, boost::asio::buffer(std::string(3, 'z')));
        pair.client.shutdown(tcp::socket::shutdown_send);
        std::string got;
        for (;;) {
            auto more = read_once(io, pair.server, boost::asio::buffer(into));
            ASSERT_TRUE(more.done);
            if (more.ec) {
                EXPECT_EQ(more.ec, boost::asio::error::eof);
                break;
            }
            got.append(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(more.n));
        }
        EXPECT_EQ(got, "zzz");
    }
}

// A stage's time up while its answer must still go out: the read under way ends, and every later
// one at once, though the peer sends on; an answer still goes out on the socket.
TEST(PacedSocket, ReadsStoppedEndTheReadUnderWayAndEveryLaterOne) {
    boost::asio::io_context io;
    PacedPair pair(io);
    pair.server.pace(false);
    std::vector<unsigned char> into(1024);
    Read read;
    start_read(pair.server, into, read);
    io.poll();
    pair.server.stop_reads();
    run_until(io, [&] { return read.done; }, 5s);
    ASSERT_TRUE(read.done);
    EXPECT_EQ(read.ec, boost::asio::error::operation_aborted);
    boost::asio::write(pair.client, boost::asio::buffer(std::string(600, 'x')));
    ASSERT_TRUE(testing::eventually([&] { return queued(pair.server.socket().native_handle()) == 600; }));
    for (bool credential : {false, true}) {
        if (credential) pair.server.stop_pacing();
        auto later = read_once(io, pair.server, boost::asio::buffer(into));
        ASSERT_TRUE(later.done);
        EXPECT_EQ(later.ec, boost::asio::error::operation_aborted) << "a read after the stop brought " << later.n;
    }
    boost::asio::write(pair.server, boost::asio::buffer(std::string("answer")));
    std::array<char, 6> answer{};
    boost::asio::read(pair.client, boost::asio::buffer(answer));
    EXPECT_EQ(std::string(answer.data(), answer.size()), "answer");
}

}  // namespace
}  // namespace tolva::daemon::ws

namespace tolva::daemon::remote {
namespace {

using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

struct Connection {
    tcp::socket client, server;
};

Connection connect(boost::asio::io_context& io, tcp::acceptor& listener) {
    Connection c{tcp::socket(io), tcp::socket(io)};
    c.client.connect(listener.local_endpoint());
    listener.accept(c.server);
    return c;
}

enum class Going : std::uint8_t { End, Reset, HalfClose };

void go(tcp::socket& client, Going how) {
    switch (how) {
        case Going::End:
            client.close();
            break;
        case Going::Reset:
            client.set_option(boost::asio::socket_base::linger(true, 0));
            client.close();
            break;
        case Going::HalfClose:
            client.shutdown(tcp::socket::shutdown_send);
            break;
    }
}

const char* name(Going how) { return how == Going::End ? "end" : how == Going::Reset ? "reset" : "half-close"; }

// The order in which a departed waiter took a turn that was not its own: its watch paused (so
// nothing of the loop sees it go), its peer gone, then a place comes free, or the waiter looks for
// an overstayed contender's. The waiting room sees the departure itself: the place goes to the
// next live waiter, the contender keeps its place, and a newcomer finds the turn free.
TEST(RemoteDepartures, AWaiterWhosePeerWentTakesNoPlaceAndHoldsNoTurn) {
    for (auto how : {Going::End, Going::Reset, Going::HalfClose}) {
        SCOPED_TRACE(name(how));
        boost::asio::io_context io;
        tcp::acceptor listener(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        // One place; a waiting room of two for the caller; contenders overstay at once.
        auto places = std::make_shared<Places>(Places::Rules{1, 1, 2, 2, 0ms});
        auto holder = connect(io, listener);
        auto held = places->admit("A", false, holder.server.native_handle()).place;
        ASSERT_TRUE(held);
        auto ticket = places->enter(held, io.get_executor(), &holder.server, true);
        auto gone = connect(io, listener);
        auto next = connect(io, listener);
        auto first = places->admit("A", true, gone.server.native_handle());
        auto second = places->admit("A", true, next.server.native_handle());
        ASSERT_TRUE(first.waiter && second.waiter);
        // Its bytes unread in the kernel, then its peer goes.
        boost::asio::write(gone.client, boost::asio::buffer(std::string(1000, 'x')));
        go(gone.client, how);
        ASSERT_TRUE(testing::eventually([&] { return ws::peer_gone(gone.server.native_handle()); }));
        // The first waiter that has shown its bytes would take an overstayed contender's place:
        // gone, it takes nothing, and is out of the queue.
        auto look = places->look(*first.waiter);
        EXPECT_FALSE(look.place);
        EXPECT_FALSE(look.wake) << "a departed waiter was left to wait on";
        io.poll();
        EXPECT_TRUE(holder.server.is_open()) << "the holder gave its place to a waiter whose peer had gone";
        EXPECT_FALSE(ticket->leave());
        EXPECT_EQ(places->waiting(), 1u);
        // A newcomer of the caller finds the departed one's turn free.
        auto third = connect(io, listener);
        auto newcomer = places->admit("A", true, third.server.native_handle());
        EXPECT_TRUE(newcomer.waiter) << "refused: the waiting room counted a waiter whose peer had gone";
        if (newcomer.waiter) places->withdraw(*newcomer.waiter);
        places->withdraw(*first.waiter);
        // The place that comes free goes to the live waiter.
        held.reset();
        ticket.reset();
        EXPECT_TRUE(places->look(*second.waiter).place);
        places->withdraw(*second.waiter);
    }
}

// Before a newcomer is refused for a full waiting room, and before a place is handed out, the
// waiters whose peers went leave it, however many.
TEST(RemoteDepartures, AFullWaitingRoomOfDepartedWaitersTakesTheNextNewcomer) {
    boost::asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    constexpr std::size_t ROOM = 100;
    auto places = std::make_shared<Places>(Places::Rules{1, 1, ROOM, ROOM, 1h});
    auto holder = connect(io, listener);
    auto held = places->admit("A").place;
    ASSERT_TRUE(held);
    std::vector<Connection> conns;
    std::vector<std::shared_ptr<Places::Waiter>> waiters;
    conns.reserve(ROOM + 1);
    for (std::size_t i = 0; i < ROOM; ++i) {
        conns.push_back(connect(io, listener));
        auto a = places->admit("A", true, conns.back().server.native_handle());
        ASSERT_TRUE(a.waiter);
        waiters.push_back(a.waiter);
    }
    conns.push_back(connect(io, listener));
    EXPECT_FALSE(places->admit("A", true, conns.back().server.native_handle()).waiter) << "the room is not full";
    for (std::size_t i = 0; i < ROOM; ++i) go(conns[i].client, static_cast<Going>(i % 3));
    ASSERT_TRUE(testing::eventually([&] {
        for (std::size_t i = 0; i < ROOM; ++i)
            if (!ws::peer_gone(conns[i].server.native_handle())) return false;
        return true;
    }));
    auto device = places->admit("A", true, conns.back().server.native_handle());
    ASSERT_TRUE(device.waiter) << "refused behind waiters that had gone";
    EXPECT_EQ(places->waiting(), 1u);
    held.reset();
    EXPECT_TRUE(places->look(*device.waiter).place);
    places->withdraw(*device.waiter);
    for (auto& w : waiters) places->withdraw(*w);
}

// Without TLS, a waiter whose peer ended its side after its whole request waits on for its answer:
// it keeps its turn, a newcomer finds the room full, and the place that comes free is its. One
// that ended it before its request was whole, or reset it, has gone, and so has one with TLS,
// which could never finish its handshake.
TEST(RemoteDepartures, APlainWaiterThatEndedItsSideAfterItsWholeRequestKeepsItsTurn) {
    const std::string head = "POST /authorize HTTP/1.1\r\nhost: x\r\ncontent-length: 2\r\n\r\n";
    const std::string chunked = "POST /authorize HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n";
    auto fields = [](int lines) {
        std::string head = "GET /x HTTP/1.1\r\n";
        for (int i = 0; i < lines; ++i) head += "a: b\r\n";
        return head + "\r\n";
    };
    struct Case {
        const char* what;
        bool plain;
        std::string sent;
        Going how;
        bool kept;
    };
    const Case cases[] = {
        {"a whole request, then a half-close", true, head + "{}", Going::HalfClose, true},
        {"a whole request, then its end", true, head + "{}", Going::End, true},
        {"a request of no body, then a half-close", true, "GET /x HTTP/1.1\r\nhost: x\r\n\r\n", Going::HalfClose, true},
        {"a whole chunked request, then a half-close", true, chunked + "2\r\n{}\r\n0\r\n\r\n", Going::HalfClose, true},
        {"a body short of its length, then a half-close", true, head + "{", Going::HalfClose, false},
        {"a chunked body without its last chunk, then a half-close", true, chunked + "2\r\n{}\r\n", Going::HalfClose,
         false},
        {"a head in part, then a half-close", true, "POST /authorize HTTP/1.1\r\n", Going::HalfClose, false},
        // The gateway answers a head of as many lines as a web server takes, and closes one of more.
        {"a head of 100 lines, then a half-close", true, fields(100), Going::HalfClose, true},
        {"a head of 101 lines, then a half-close", true, fields(101), Going::HalfClose, false},
        {"a whole request, then a reset", true, head + "{}", Going::Reset, false},
        {"with TLS, whole bytes, then a half-close", false, head + "{}", Going::HalfClose, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boost::asio::io_context io;
        tcp::acceptor listener(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        // One place, and one waiting turn.
        auto places = std::make_shared<Places>(Places::Rules{1, 1, 1, 1, 1h});
        auto held = places->admit("A").place;
        ASSERT_TRUE(held);
        auto waiting = connect(io, listener);
        const int fd = waiting.server.native_handle();
        auto turn = places->admit("A", true, fd, c.plain);
        ASSERT_TRUE(turn.waiter);
        boost::asio::write(waiting.client, boost::asio::buffer(c.sent));
        go(waiting.client, c.how);
        ASSERT_TRUE(testing::eventually([&] { return ws::peer_gone(fd); }));
        EXPECT_EQ(waiter_gone(fd, !c.plain), !c.kept);
        // Nothing of it was read.
        if (c.how != Going::Reset) {
            EXPECT_EQ(ws::queued(fd), static_cast<int>(c.sent.size()));
        }
        auto late = connect(io, listener);
        auto newcomer = places->admit("A", true, late.server.native_handle(), true);
        EXPECT_EQ(static_cast<bool>(newcomer.waiter), !c.kept) << "the waiting room judged the waiter otherwise";
        // Looked at again and again, a kept waiter stays.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(places->look(*turn.waiter).wake != nullptr, c.kept);
        held.reset();
        EXPECT_EQ(static_cast<bool>(places->look(*turn.waiter).place), c.kept);
        if (newcomer.waiter) places->withdraw(*newcomer.waiter);
        places->withdraw(*turn.waiter);
    }
}

}  // namespace
}  // namespace tolva::daemon::remote
