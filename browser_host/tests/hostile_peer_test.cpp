// The real host program against peers that misbehave on purpose: frames nested far beyond what
// any stack holds, numbers whose text a re-serialisation would change or grow, and a discovery
// folder swapped for a link while the host runs. The test plays the extension on the pipes and
// the desktop application over raw loopback TCP, writing frames byte for byte.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "browser_host/config.hpp"
#include "browser_host/discovery.hpp"
#include "browser_host/tests/support.hpp"

namespace bridge::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class HostilePeers : public ::testing::Test {
protected:
    TempHome home;
    std::vector<int> sockets;

    ~HostilePeers() override {
        for (int fd : sockets) ::close(fd);
    }

    Bridge start_host(HostProcess& host) {
        write_frame_fd(host.in(), hello());
        EXPECT_TRUE(read_frame_fd(host.out()));
        auto found = discover();
        EXPECT_TRUE(found && found->size() == 1);
        return found->front();
    }
    int desktop(const Bridge& record) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(record.port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        sockets.push_back(fd);
        return fd;
    }
    // A browser.connect written by hand; `extra` goes into params as written.
    static std::string connect_text(const Bridge& record, const std::string& id, const std::string& extra) {
        return R"({ "version": 1, "id": ")" + id + R"(", "secret": ")" + record.secret +
               R"(", "method": "browser.connect", "params": { "ownerId": "o-1", "accountId": "acc",
               "profileId": "Default", "ttlMs": 90000, "pairingUrl": "ws://127.0.0.1:52800/extension#t" )" + extra +
               "} }";
    }
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A frame nested about 12,000 levels from a client with the secret, or 30,000 from the
// extension, overflowed the stack in the recursive copy and write of the generic value.
TEST_F(HostilePeers, DeepNestingIsAnInvalidFrameOnBothSides) {
    HostProcess host(home.path(), {trusted()});
    Bridge record = start_host(host);

    // Request object, params, then the arrays: 127 levels in all still relay; 128 do not.
    int fits = desktop(record);
    write_text_frame_fd(fits, connect_text(record, "c-fits", R"(, "x": )" + nested(125)));
    auto forwarded = read_frame_text_fd(host.out());
    ASSERT_TRUE(forwarded);
    EXPECT_NE(forwarded->find(nested(125)), std::string::npos);

    for (std::size_t depth : {126u, 12000u}) {
        int deep = desktop(record);
        write_text_frame_fd(deep, connect_text(record, "c-deep", R"(, "x": )" + nested(depth)));
        EXPECT_TRUE(wait_eof(deep, 30s)) << depth;
    }

    // The host is still there for well-behaved clients.
    int fine = desktop(record);
    write_frame_fd(fine, {{"version", 1}, {"id", "i-1"}, {"secret", record.secret}, {"method", "bridge.info"},
                          {"params", json::object()}});
    auto info = read_frame_fd(fine);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["result"]["hostId"], record.hostId);

    // From the extension, a deep frame ends the host as a bad frame does: quietly, status 0.
    write_text_frame_fd(host.in(), R"({"version":1,"id":"x","result":)" + nested(30000) + "}");
    EXPECT_EQ(host.wait(), 0);
    // Nothing but the first reached the extension in all the host's life.
    EXPECT_FALSE(read_frame_text_fd(host.out(), 30s));
    EXPECT_EQ(host.stderr_text(), "");
    EXPECT_FALSE(std::filesystem::exists(discovery_dir().value() / (record.hostId + ".json")));
}

// Numbers travel as written in both directions, so no value changes and no frame grows: 1E2
// written again as 100.0 grew a frame near the limit past 65,536 bytes and ended the host.
TEST_F(HostilePeers, NumbersAreRelayedExactlyAsWritten) {
    HostProcess host(home.path(), {trusted()});
    Bridge record = start_host(host);
    int client = desktop(record);

    write_text_frame_fd(client, connect_text(record, "c-1",
                                             R"(, "z": 1, "big": 18446744073709551616, "e": 1E2, "neg": -0.0,
                                             "tiny": 1e-400, "huge": -1e400, "z": 2, "s": "a\u0041\/")"));
    auto forwarded = read_frame_text_fd(host.out());
    ASSERT_TRUE(forwarded);
    ASSERT_TRUE(forwarded->starts_with(R"({"id":")")) << *forwarded;
    const std::string native_id = forwarded->substr(7, 36);
    EXPECT_EQ(*forwarded, R"({"id":")" + native_id +
                              R"(","method":"browser.connect","params":{"accountId":"acc","big":18446744073709551616,)"
                              R"("e":1E2,"huge":-1e400,"neg":-0.0,"ownerId":"o-1",)"
                              R"("pairingUrl":"ws://127.0.0.1:52800/extension#t","profileId":"Default","s":"aA/",)"
                              R"("tiny":1e-400,"ttlMs":90000,"z":2},"version":1})");

    write_text_frame_fd(host.in(), R"({ "version" : 1, "result" : {"t": 1.50, "n": 1E2, "big": -18446744073709551617},
                                        "extra": [0.1e1], "id" : ")" + native_id + "\" }");
    EXPECT_EQ(read_frame_text_fd(client),
              R"({"extra":[0.1e1],"id":"c-1","result":{"big":-18446744073709551617,"n":1E2,"t":1.50},"version":1})");

    // A request just under the limit, full of numbers that a re-serialisation would lengthen.
    std::string pad = R"(, "pad": [)";
    while (pad.size() < 64500) pad += "1E2,";
    pad += "1E2]";
    std::string renew = R"({"version":1,"id":"r-1","secret":")" + record.secret +
                        R"(","method":"browser.renew","params":{"ownerId":"o-1","accountId":"acc",)"
                        R"("profileId":"Default","ttlMs":90000)" + pad + "}}";
    ASSERT_LE(renew.size(), 65536u);
    write_text_frame_fd(client, renew);
    auto big = read_frame_text_fd(host.out());
    ASSERT_TRUE(big) << host.stderr_text();
    EXPECT_LE(big->size(), renew.size());
    EXPECT_NE(big->find(pad.substr(9)), std::string::npos);
    host.close_in();
    EXPECT_EQ(host.wait(), 0);
}

// The host swaps its 36-character id for the client's, which may run to 128: an answer that fitted
// the extension's frame can come out over the limit. It was dropped, and the client waited out its
// whole time limit; now it hears at once, and the lease ends as after any failed answer.
TEST_F(HostilePeers, AnAnswerTheClientsIdPushesOverTheLimitIsRefusedAtOnce) {
    HostProcess host(home.path(), {trusted()});
    Bridge record = start_host(host);
    int client = desktop(record);
    const std::string long_id(128, 'k');
    // The extension's answer, sized so that the relayed answer is `relayed` bytes long.
    auto answer_of = [&](const std::string& native_id, std::size_t relayed) {
        std::string head = R"({"id":")" + native_id + R"(","result":{"deviceId":"ab","pad":")";
        std::string tail = R"("},"version":1})";
        std::size_t pad = relayed - (long_id.size() - native_id.size()) - head.size() - tail.size();
        return head + std::string(pad, 'x') + tail;
    };

    // At the limit exactly, the answer goes through whole.
    write_text_frame_fd(client, connect_text(record, long_id, ""));
    auto connect = read_frame_fd(host.out());
    ASSERT_TRUE(connect);
    write_text_frame_fd(host.in(), answer_of((*connect)["id"], 65536));
    auto whole = read_frame_text_fd(client);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 65536u);
    EXPECT_TRUE(whole->starts_with(R"({"id":")" + long_id + R"(","result":{"deviceId":"ab")")) << whole->substr(0, 200);

    // One byte more, and the client gets the frame error in place of the answer.
    write_text_frame_fd(client, R"({"version":1,"id":")" + long_id + R"(","secret":")" + record.secret +
                                    R"(","method":"browser.renew","params":{"ownerId":"o-1","accountId":"acc",)"
                                    R"("profileId":"Default","ttlMs":90000}})");
    auto renew = read_frame_fd(host.out());
    ASSERT_TRUE(renew);
    EXPECT_EQ((*renew)["method"], "browser.renew");
    write_text_frame_fd(host.in(), answer_of((*renew)["id"], 65537));
    EXPECT_EQ(read_frame_text_fd(client, 10s),
              R"({"error":{"code":"frame_too_large","message":"Frame exceeds 65536 bytes."},"id":")" + long_id +
                  R"(","version":1})");
    auto suspend = read_frame_fd(host.out());
    ASSERT_TRUE(suspend);
    EXPECT_EQ((*suspend)["method"], "browser.suspend");
    EXPECT_EQ((*suspend)["params"], (json{{"ownerId", "o-1"}, {"accountId", "acc"}, {"profileId", "Default"}}));

    host.close_in();
    EXPECT_EQ(host.wait(), 0);
}

// The discovery file was removed by path: a folder swapped for a link while the host ran sent
// the removal into the link's target.
TEST_F(HostilePeers, TheDiscoveryFileIsRemovedFromItsOwnFolderOnly) {
    HostProcess host(home.path(), {trusted()});
    Bridge record = start_host(host);
    const auto dir = discovery_dir().value();
    const std::string name = record.hostId + ".json";
    ASSERT_TRUE(std::filesystem::exists(dir / name));

    const auto moved = home.path() / "moved";
    const auto victim = home.path() / "victim";
    std::filesystem::rename(dir, moved);
    std::filesystem::create_directory(victim);
    std::ofstream(victim / name) << "keep";
    std::filesystem::create_directory_symlink(victim, dir);

    host.close_in();
    EXPECT_EQ(host.wait(), 0);
    EXPECT_TRUE(std::filesystem::exists(victim / name));
    EXPECT_FALSE(std::filesystem::exists(moved / name));
}

}  // namespace
}  // namespace bridge::test
