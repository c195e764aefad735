// The real quillary-browser-host started as a browser starts it (origin argument, pipes, a
// temporary HOME); the test plays the extension on the pipes and the desktop application
// through the discovery file and the bridge client over loopback TCP.
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "browser_host/client.hpp"
#include "browser_host/config.hpp"
#include "browser_host/connection.hpp"
#include "browser_host/discovery.hpp"
#include "browser_host/frame_io.hpp"
#include "browser_host/tests/support.hpp"
#include "common/fs/fs.hpp"

namespace bridge::test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

asio::awaitable<std::expected<json, IoError>> connect_and_request(Bridge record, std::string method, json params) {
    auto client = co_await Client::connect(record);
    if (!client) co_return std::unexpected(client.error());
    co_return co_await Client::request(*client, std::move(method), std::move(params));
}

asio::awaitable<std::expected<Client, IoError>> connect_only(Bridge record) { co_return co_await Client::connect(record); }

asio::awaitable<std::expected<json, IoError>> request_on(Client* client, std::string method, json params) {
    co_return co_await Client::request(*client, std::move(method), std::move(params));
}

json connect_params(const std::string& owner = "owner-1") {
    return {{"ownerId", owner},
            {"accountId", "account-1"},
            {"profileId", "Default"},
            {"ttlMs", 90000},
            {"apiOrigin", "https://example.test"},
            {"pairingUrl", "ws://127.0.0.1:52800/extension#token"}};
}

class EndToEnd : public ::testing::Test {
protected:
    TempHome home;
    asio::io_context ctx;

    Bridge start_host(HostProcess& host, const json& hello_frame = hello()) {
        write_frame_fd(host.in(), hello_frame);
        auto reply = read_frame_fd(host.out());
        EXPECT_TRUE(reply);
        EXPECT_EQ((*reply)["id"], "hello-1");
        auto found = discover();
        EXPECT_TRUE(found);
        EXPECT_EQ(found->size(), 1u);
        EXPECT_EQ(host_info_json(found->front()), (*reply)["result"]);
        return found->front();
    }
};

TEST_F(EndToEnd, OriginIsCheckedBeforeAnythingElse) {
    const std::string id = configured_extension_ids().front();
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"chrome-extension://" + id},
                                          {"chrome-extension://" + std::string(32, 'a') + "/"}}) {
        HostProcess host(home.path(), args);
        ASSERT_EQ(host.wait(), 1);
        EXPECT_EQ(host.stderr_text(), "[quillary-browser-host] Untrusted extension origin.\n");
        EXPECT_FALSE(std::filesystem::exists(home.path() / ".quillary"));
    }
}

TEST_F(EndToEnd, BadHellosEndTheHostWithOneLine) {
    struct Case {
        std::string bytes;
        std::string line;
    };
    json no_name = hello();
    no_name["params"].erase("browserName");
    json float_version = hello();
    float_version["version"] = 1.0;
    auto edited = [](std::function<void(json&)> edit) {
        json h = hello();
        edit(h);
        return encode_frame(h).value();
    };
    std::vector<Case> cases = {
        {"", "Missing bridge hello."},
        {std::string("\x00\x00\x00\x00", 4), "Frame must be 1\u201365536 bytes."},
        {std::string("\x01\x00\x01\x00", 4), "Frame must be 1\u201365536 bytes."},
        {std::string("\x05\x00", 2), "early eof"},
        {std::string("\x03\x00\x00\x00{\"a", 7), "Invalid JSON frame."},
        {std::string("\x02\x00\x00\x00\"\xff", 6), "Invalid JSON frame."},
        {encode_frame(float_version).value(), "Invalid bridge hello."},
        {encode_frame(hello("bad.profile")).value(), "Invalid bridge hello."},
        {encode_frame(no_name).value(), "Invalid bridge metadata."},
        {edited([](json& h) { h["version"] = 2; }), "Invalid bridge hello."},
        {edited([](json& h) { h["id"] = std::string(129, 'h'); }), "Invalid bridge hello."},
        {edited([](json& h) { h["id"] = "hello.1"; }), "Invalid bridge hello."},
        {edited([](json& h) { h["params"] = json::array(); }), "Invalid bridge hello."},
        {edited([](json& h) { h["method"] = "bridge.info"; }), "Invalid bridge hello."},
        {edited([](json& h) { h["params"]["extensionVersion"] = std::string(129, 'v'); }), "Invalid bridge metadata."},
        {edited([](json& h) { h["params"]["extensionVersion"] = std::string(127, 'v') + "\u00e9"; }),
         "Invalid bridge metadata."},
        {edited([](json& h) { h["params"]["browserName"] = "Chrome\u0085"; }), "Invalid bridge metadata."},
        {edited([](json& h) { h["params"]["browserName"] = ""; }), "Invalid bridge metadata."},
    };
    for (const auto& c : cases) {
        HostProcess host(home.path(), {trusted()});
        write_bytes(host.in(), c.bytes);
        host.close_in();
        ASSERT_EQ(host.wait(), 1) << c.line;
        EXPECT_EQ(host.stderr_text(), "[quillary-browser-host] " + c.line + "\n");
        auto dir = discovery_dir().value();
        EXPECT_TRUE(!std::filesystem::exists(dir) || std::filesystem::is_empty(dir)) << c.line;
    }
}

TEST_F(EndToEnd, MetadataOfExactly128BytesIsKept) {
    json h = hello();
    h["params"]["extensionVersion"] = std::string(128, 'v');
    std::string name;
    for (int i = 0; i < 64; ++i) name += "\u00e9";  // two bytes each
    h["params"]["browserName"] = name;
    HostProcess host(home.path(), {trusted()});
    Bridge record = start_host(host, h);
    EXPECT_EQ(record.extensionVersion, std::string(128, 'v'));
    EXPECT_EQ(record.browserName, name);
    host.close_in();
    EXPECT_EQ(host.wait(), 0);
}

TEST_F(EndToEnd, PublishesPrivateDiscoveryFileAndRemovesItAtTheEnd) {
    std::filesystem::create_directories(home.path() / ".quillary");
    std::filesystem::permissions(home.path() / ".quillary", std::filesystem::perms(0755));
    HostProcess host(home.path(), {trusted()});
    Bridge record = start_host(host);
    auto dir = discovery_dir().value();
    struct stat st {};
    ASSERT_EQ(::stat((home.path() / ".quillary").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto file = dir / (record.hostId + ".json");
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto text = json::parse(common::fs::read_file(file).value());
    EXPECT_EQ(text.size(), 7u);
    EXPECT_NE(record.secret, record.hostId);
    host.close_in();
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(host.stderr_text(), "");
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(EndToEnd, RelaysDesktopRequestsToTheExtension) {
    HostProcess host(home.path(), {trusted()});
    Bridge record = start_host(host);

    // The extension answers the forwarded connect with extra members and then an error.
    std::thread extension([&] {
        auto forwarded = read_frame_fd(host.out());
        ASSERT_TRUE(forwarded);
        EXPECT_EQ((*forwarded)["method"], "browser.connect");
        EXPECT_FALSE(forwarded->contains("secret"));
        EXPECT_EQ((*forwarded)["params"], connect_params());
        write_frame_fd(host.in(), {{"version", 1}, {"id", (*forwarded)["id"]}, {"result", {{"deviceId", "ab"}}}, {"extra", true}});
        auto renew = read_frame_fd(host.out());
        ASSERT_TRUE(renew);
        EXPECT_EQ((*renew)["method"], "browser.renew");
        write_frame_fd(host.in(), {{"version", 1}, {"id", (*renew)["id"]}, {"error", {{"code", "denied"}, {"message", "No."}}}});
        // An error answer to the owner ends the lease: the extension is told to suspend.
        auto suspend = read_frame_fd(host.out());
        ASSERT_TRUE(suspend);
        EXPECT_EQ((*suspend)["method"], "browser.suspend");
        EXPECT_EQ((*suspend)["params"], (json{{"ownerId", "owner-1"}, {"accountId", "account-1"}, {"profileId", "Default"}}));
    });

    auto client = run_co(ctx, connect_only(record));
    ASSERT_TRUE(client);
    auto info = run_co(ctx, request_on(&*client, "bridge.info", json::object()));
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ((*info)["result"], host_info_json(record));

    auto connected = run_co(ctx, connection::request(*client, "browser.connect", connect_params()));
    ASSERT_TRUE(connected) << connected.error().message;
    EXPECT_EQ(*connected, (json{{"deviceId", "ab"}}));

    json renew = connect_params();
    renew.erase("pairingUrl");
    renew.erase("apiOrigin");
    auto renewed = run_co(ctx, connection::request(*client, "browser.renew", renew));
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().code, "denied");
    EXPECT_EQ(renewed.error().message, "No.");
    extension.join();

    auto unsupported = run_co(ctx, connection::request(*client, "bridge.hello", json::object()));
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().code, "unsupported_method");

    host.close_in();
    EXPECT_EQ(host.wait(), 0);
}

TEST_F(EndToEnd, RefusesWrongSecretsAndBadFramesWithoutRelaying) {
    HostProcess host(home.path(), {trusted()});
    Bridge record = start_host(host);

    Bridge wrong = record;
    wrong.secret = "00000000-0000-4000-8000-000000000000";
    auto refused = run_co(ctx, connect_and_request(wrong, "browser.connect", connect_params()));
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["error"]["code"], "unauthorized");

    // A zero-length frame and an oversized length close the connection with no reply.
    for (std::string bytes : {std::string("\0\0\0\0", 4), std::string("\x01\x00\x01\x00", 4)}) {
        asio::io_context ctx;
        asio::ip::tcp::socket socket(ctx);
        socket.connect({asio::ip::address_v4::loopback(), record.port});
        asio::write(socket, asio::buffer(bytes));
        std::array<char, 16> buf{};
        boost::system::error_code ec;
        socket.read_some(asio::buffer(buf), ec);
        EXPECT_EQ(ec, asio::error::eof);
    }
    // A client that never authenticates is dropped after 3 s.
    asio::io_context ctx;
    asio::ip::tcp::socket idle(ctx);
    idle.connect({asio::ip::address_v4::loopback(), record.port});
    auto start = std::chrono::steady_clock::now();
    std::array<char, 16> buf{};
    boost::system::error_code ec;
    idle.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);

    host.close_in();
    EXPECT_EQ(host.wait(), 0);
    // Nothing reached the extension in all the host's life: its output ends with no frame.
    EXPECT_FALSE(read_frame_fd(host.out(), 30s));
}

TEST_F(EndToEnd, BadExtensionFrameEndsTheHostQuietly) {
    HostProcess host(home.path(), {trusted()});
    Bridge record = start_host(host);
    write_bytes(host.in(), std::string("\0\0\0\0", 4));
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(host.stderr_text(), "");
    EXPECT_FALSE(std::filesystem::exists(discovery_dir().value() / (record.hostId + ".json")));
}

}  // namespace
}  // namespace bridge::test
