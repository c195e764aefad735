// The server-mode transfer refusal and the background PDF import against a scripted extension
// and a real staging directory.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include "common/base64/base64.hpp"
#include "tolva/daemon/remote/background_pdf.hpp"
#include "tolva/daemon/tests/support.hpp"

namespace tolva::daemon::remote::background_pdf {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using protocol::ErrorCode;
using protocol::RpcError;
using namespace std::chrono_literals;

struct FakeExtension {
    std::vector<std::expected<json, RpcError>> chunks;  // replies to tool.download_read, in order
    std::vector<std::pair<std::string, json>> seen;
    bool stall = false;
};

// The arguments are taken by value because the coroutine frame outlives the caller's temporaries.
// The time limit is ignored, so a stalled read can only be cut short by the code under test.
asio::awaitable<std::expected<json, RpcError>> fake_send(std::shared_ptr<FakeExtension> ext, std::string method, json params,
                                                         std::chrono::nanoseconds) {
    ext->seen.emplace_back(method, params);
    if (method == "tool.download_read") {
        if (ext->stall) {
            asio::steady_timer t(co_await asio::this_coro::executor, 10s);
            co_await t.async_wait(asio::use_awaitable);
        }
        // The current request is already in `seen`, so the count is 1-based: the second read gives
        // index 2 and returns `chunks[1]`. Reads past the script get an error instead of an
        // out-of-range access.
        std::size_t index = 0;
        for (const auto& [m, _] : ext->seen) index += m == "tool.download_read";
        if (index <= ext->chunks.size()) co_return ext->chunks[index - 1];
        co_return std::unexpected(RpcError{ErrorCode::ProtocolError, "no more", std::nullopt});
    }
    // Any other method, `tool.download_release` included, succeeds with an empty object.
    co_return json::object();
}

// `next` and `eof` are passed in rather than derived from `bytes`, so a case can make them
// contradict the data.
json chunk(std::string_view bytes, std::uint64_t next, bool eof) {
    return json{{"data_base64", common::base64::encode(bytes)}, {"next_offset", next}, {"eof", eof}};
}

// Runs one import against the real staging functions. Two separate releases are tracked:
// `released` for the local transfer, and `releases()` for the message sent to the extension.
class Import : public ::testing::Test {
protected:
    testing::TempHome home;
    DownloadEntry entry;
    std::shared_ptr<FakeExtension> ext = std::make_shared<FakeExtension>();
    bool released = false;
    void SetUp() override {
        entry.session_id = "s1";
        entry.path = home.root() / "transfer";
        std::filesystem::create_directories(entry.path);
    }
    std::expected<std::uint64_t, RpcError> run(std::uint64_t size, std::string id = "0d3e4c1a-9b2f-4c6d-8e7f-001122334455",
                                               AbortToken cancel = std::make_shared<AbortInner>(),
                                               std::chrono::milliseconds budget = 5000ms) {
        Staging staging{[this](std::uint64_t n) { return background_download_file(&entry, "s1", n); },
                        [this] { return finish_background_download(&entry, "s1"); }, [this] {
                            // The registry's release deletes the transfer with its partial payload.
                            released = true;
                            // Until a finish succeeds, `entry.path` is still the transfer
                            // directory, so the partial file is found beneath it.
                            std::filesystem::remove(entry.path / "payload");
                        }};
        auto e = ext;
        ExtensionRequest send = [e](std::string m, json p, std::chrono::nanoseconds l) { return fake_send(e, std::move(m), std::move(p), l); };
        // The deadline is fixed here, before the loop starts, so the budget covers the whole
        // import rather than each read.
        ImportRequest request{std::move(id), "s1", size, false, std::chrono::steady_clock::now() + budget, std::move(cancel)};
        asio::io_context io;
        auto future = asio::co_spawn(io, import(std::move(send), std::move(staging), std::move(request)), asio::use_future);
        // Returns once the coroutine has finished and no work is left, so `future.get()` does not
        // block and the callbacks capturing `this` are not called after `run` returns.
        io.run();
        return future.get();
    }
    std::size_t releases() const {
        std::size_t n = 0;
        for (const auto& [m, _] : ext->seen) n += m == "tool.download_release";
        return n;
    }
};

TEST_F(Import, ChunksInTwoPartsPassTheSignatureAndFinish) {
    // The five-byte signature straddles the chunks: 3 bytes arrive first, then 5 more, making the
    // declared 8.
    ext->chunks = {chunk("%PD", 3, false), chunk("F-1.7", 8, true)};
    auto r = run(8);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, 8u);
    EXPECT_TRUE(entry.ready);
    EXPECT_EQ(entry.path.filename(), "payload");
    EXPECT_EQ(testing::mode_of(entry.path), 0600u);
    // The second read resumes at offset 3, the `next_offset` of the first reply.
    EXPECT_EQ(ext->seen[1].second, (json{{"download_id", "0d3e4c1a-9b2f-4c6d-8e7f-001122334455"}, {"offset", 3}, {"session_id", "s1"}}));
    EXPECT_EQ(releases(), 1u);
    // Success still releases the extension's download, but the local transfer must survive because
    // it now holds the finished file.
    EXPECT_FALSE(released);
}

TEST_F(Import, RefusalsEndTheImportReleaseTheTransferAndStillReleaseTheDownload) {
    struct Case {
        std::vector<std::expected<json, RpcError>> chunks;
        std::uint64_t size;
        const char* message;
    };
    // One byte over 256 KiB. Padded base64 turns both 262144 and 262145 bytes into 349528
    // characters, so the text length cannot reveal the excess and the decoded size has to. The PDF
    // prefix rules out a signature refusal.
    std::string big(262145, 'x');
    big.replace(0, 5, "%PDF-");
    // The first three cases are all bytes received without EOF, an empty chunk that makes no
    // progress, and an offset of 6 after 5 bytes. The 349529-character text is one over the
    // longest encoding of 256 KiB. In the last case the sizes and EOF agree, so only the signature
    // can fail.
    const Case cases[] = {
        {{chunk("%PDF-", 5, false)}, 5, "inconsistent background PDF size, offset or EOF"},
        {{chunk("", 0, false)}, 5, "inconsistent background PDF size, offset or EOF"},
        {{chunk("%PDF-", 6, true)}, 5, "inconsistent background PDF size, offset or EOF"},
        {{chunk(big, 262145, true)}, 262145, "inconsistent background PDF size, offset or EOF"},
        {{json{{"data_base64", std::string(349529, 'A')}, {"next_offset", 1}, {"eof", false}}}, 10, "background PDF chunk exceeds 256 KiB"},
        {{json{{"data_base64", "!!!!"}, {"next_offset", 3}, {"eof", false}}}, 10, "invalid background PDF base64"},
        {{json{{"next_offset", 3}}}, 10, "invalid background PDF chunk"},
        {{chunk("<htm", 4, false), chunk("l>", 6, true)}, 6, "background download is not a PDF"},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh entry and an empty directory, since a transfer that was already
        // opened refuses a second open.
        entry = DownloadEntry{"s1", false, false, home.root() / "transfer", std::nullopt, 0};
        std::filesystem::remove_all(entry.path);
        std::filesystem::create_directories(entry.path);
        // A new extension restarts both the read index and the release count at zero.
        ext = std::make_shared<FakeExtension>();
        ext->chunks = c.chunks;
        released = false;
        auto r = run(c.size);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().code, ErrorCode::ProtocolError);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_TRUE(released) << c.message;
        EXPECT_EQ(releases(), 1u) << c.message;
    }
}

TEST_F(Import, ABadIdSendsNoReleaseAndCancellationOrTimeoutEndTheLoop) {
    // Uppercase hex is refused before the extension is asked for anything, so there is no download
    // to release.
    auto r = run(5, "0D3E4C1A-9B2F-4C6D-8E7F-001122334455");
    EXPECT_EQ(r.error().message, "invalid background PDF download id");
    EXPECT_EQ(releases(), 0u);
    // 36 characters, as long as a hyphenated id, so a length check alone would let it through.
    EXPECT_FALSE(run(5, "0d3e4c1a9b2f4c6d8e7f001122334455aaaa"));
    ext->stall = true;
    // The scripted reply takes 10 s against a budget of 100 ms, so the deadline must interrupt a
    // read in progress.
    auto timed = run(5, "0d3e4c1a-9b2f-4c6d-8e7f-001122334455", std::make_shared<AbortInner>(), 100ms);
    EXPECT_EQ(timed.error().code, ErrorCode::Timeout);
    EXPECT_TRUE(released);
    EXPECT_EQ(releases(), 1u);
    auto cancel = std::make_shared<AbortInner>();
    cancel->fire();
    // The extension still stalls and the budget is 5 s, so the token fired beforehand is what ends
    // this run.
    EXPECT_EQ(run(5, "0d3e4c1a-9b2f-4c6d-8e7f-001122334455", cancel).error().message, "background PDF import cancelled");
}

TEST(BackgroundRegistry, SizesSessionsAndCompleteness) {
    testing::TempHome home;
    DownloadEntry entry{"s1", false, false, home.root(), std::nullopt, 0};
    std::filesystem::create_directories(home.root());
    // Four bytes cannot hold the five-byte signature; the next size is one byte above the 32 MiB
    // limit.
    EXPECT_EQ(background_download_file(&entry, "s1", 4).error().code, ErrorCode::InvalidParams);
    EXPECT_EQ(background_download_file(&entry, "s1", 33554433).error().code, ErrorCode::InvalidParams);
    EXPECT_EQ(background_download_file(nullptr, "s1", 5).error().message, "download transfer not found");
    EXPECT_EQ(background_download_file(&entry, "s2", 5).error().code, ErrorCode::PermissionDenied);
    auto fd = background_download_file(&entry, "s1", 10);
    ASSERT_TRUE(fd);
    EXPECT_EQ(background_download_file(&entry, "s1", 10).error().code, ErrorCode::ProtocolError);
    ASSERT_EQ(::write(*fd, "%PDF-", 5), 5);
    // Only 5 of the 10 declared bytes are there. The failed finish leaves the entry usable, so the
    // same transfer completes once the rest is written.
    EXPECT_EQ(finish_background_download(&entry, "s1").error().message, "background PDF import is incomplete");
    EXPECT_FALSE(entry.ready);
    ASSERT_EQ(::write(*fd, "12345", 5), 5);
    ::close(*fd);
    EXPECT_EQ(finish_background_download(&entry, "s1"), 10u);
    // A finished transfer cannot be finished twice.
    EXPECT_EQ(finish_background_download(&entry, "s1").error().code, ErrorCode::PermissionDenied);
    auto cancel = std::make_shared<AbortInner>();
    EXPECT_EQ(remaining(std::chrono::steady_clock::now(), cancel).error().code, ErrorCode::Timeout);
    cancel->fire();
    // With 10 s left, cancellation alone ends the wait.
    EXPECT_EQ(remaining(std::chrono::steady_clock::now() + 10s, cancel).error().code, ErrorCode::Cancelled);
}

TEST(BackgroundRegistry, CapabilitiesAndServerModeRefusal) {
    // The result is an optional error, so false means the extension is accepted. The flag is not
    // enough: a limit of 16 MiB is refused where 32 MiB passes.
    EXPECT_FALSE(check_capabilities(json{{"background_pdf", true}, {"max_byte_size", 33554432}}));
    EXPECT_EQ(check_capabilities(json{{"background_pdf", true}, {"max_byte_size", 16777216}})->message, UNSUPPORTED);
    // An extension that does not know the method counts as unsupported, while other failures such
    // as a timeout keep their own code.
    EXPECT_EQ(check_capabilities(std::unexpected(RpcError{ErrorCode::UnknownMethod, "x", std::nullopt}))->code,
              ErrorCode::Unsupported);
    EXPECT_EQ(check_capabilities(std::unexpected(RpcError{ErrorCode::Timeout, "t", std::nullopt}))->code, ErrorCode::Timeout);
    ServerConfig server;
    // Without a server configuration transfers are allowed. With one, upload and download are
    // refused unless `allow_local_file_transfers` is set, and other tools are unaffected.
    EXPECT_FALSE(remote_transfer_refusal(std::nullopt, "tool.upload"));
    EXPECT_EQ(remote_transfer_refusal(server, "tool.download")->message, "upload and download are not supported for remote browsers");
    EXPECT_FALSE(remote_transfer_refusal(server, "tool.click"));
    server.allow_local_file_transfers = true;
    EXPECT_FALSE(remote_transfer_refusal(server, "tool.upload"));
    EXPECT_TRUE(local_transfer_flag(server));
    EXPECT_FALSE(local_transfer_flag(std::nullopt));
}

}  // namespace
}  // namespace tolva::daemon::remote::background_pdf
