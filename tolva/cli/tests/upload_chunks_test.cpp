// upload's chunk requests as the real binary sends them, to a scripted daemon: the bytes in
// order, each at the offset the daemon's last reply named, and the line itself the one the
// request frame writer would give.

#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64/base64.hpp"
#include "run_tolva.hpp"
#include "scripted_daemon.hpp"
#include "tolva/ipc_client/client.hpp"

namespace upload_chunks {
namespace {

using nlohmann::json;
using tolva_test::response;
using tolva_test::ScriptedDaemon;
namespace fs = std::filesystem;

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 509) & 0xFF);
    return s;
}

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Chunks the stand-in asks for: small, so it reads the lines quickly; the command sizes its
// chunks by what transfer.begin answers.
constexpr std::size_t chunk = 4096;

struct Chunks {
    std::mutex mutex;
    std::vector<json> requests;
};

// A daemon that stages an upload; its first chunk reply names `skew` more than the bytes it got.
ScriptedDaemon staging(std::shared_ptr<Chunks> seen, std::uint64_t skew) {
    return ScriptedDaemon([seen, skew](const json& req) -> std::optional<std::string> {
        const auto method = req["method"].get<std::string>();
        if (method == "transfer.begin") return response(req["id"], {{"transfer_id", "tr_1"}, {"chunk_size", chunk}});
        if (method == "transfer.chunk") {
            std::lock_guard lock(seen->mutex);
            seen->requests.push_back(req);
            auto bytes = common::base64::decode(req["params"]["data_base64"].get<std::string>());
            std::uint64_t next = req["params"]["offset"].get<std::uint64_t>() + bytes->size();
            if (seen->requests.size() == 1) next += skew;
            return response(req["id"], {{"next_offset", next}, {"eof", false}});
        }
        if (method == "transfer.finish") return response(req["id"], {{"transfer_id", "tr_1"}, {"byte_size", 1}});
        if (method == "tool.upload") return response(req["id"], {{"tab_id", 3}, {"file_names", {"f.bin"}}});
        return response(req["id"], json::object());
    });
}

TEST(UploadChunks, EachChunkGoesAtTheOffsetTheDaemonNamedAsThePlainRequestLine) {
    auto seen = std::make_shared<Chunks>();
    auto d = staging(seen, 7);
    const std::string file = pattern(3 * chunk + 1000);
    write_file(d.home() / "f.bin", file);
    auto o = tolva_test::run_tolva({"upload", "@e1", "--session", "S", "--file", (d.home() / "f.bin").string()}, d.home());
    ASSERT_EQ(o.code, 0) << o.err;

    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->requests.size(), 4u);
    // The second chunk was written ahead with the offset the first should lead to; the reply
    // named 7 more.
    std::vector<std::uint64_t> offsets;
    std::string sent;
    std::set<std::string> ids;
    for (const auto& r : seen->requests) {
        offsets.push_back(r["params"]["offset"].get<std::uint64_t>());
        auto bytes = common::base64::decode(r["params"]["data_base64"].get<std::string>());
        sent.append(bytes->begin(), bytes->end());
        ids.insert(r["id"].get<std::string>());
        EXPECT_TRUE(r["id"].get<std::string>().starts_with("transfer-chunk-")) << r["id"];
    }
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, chunk + 7, 2 * chunk + 7, 3 * chunk + 7}));
    EXPECT_EQ(sent, file);
    EXPECT_EQ(ids.size(), 4u);
    // Byte for byte the line the general request writer gives for the same params.
    auto lines = d.requests();
    std::size_t chunk_lines = 0;
    for (const auto& line : lines) {
        auto req = json::parse(line);
        if (req["method"] != "transfer.chunk") continue;
        ++chunk_lines;
        auto expected = tolva::ipc_client::encode_request_line(req["id"].get<std::string>(),
                                                               tolva::protocol::Method::TransferChunk, req["params"]);
        EXPECT_EQ(line + "\n", expected);
    }
    EXPECT_EQ(chunk_lines, 4u);
}

// An action context adds its members to every request's params, chunks included.
TEST(UploadChunks, AnActionContextReachesEveryChunk) {
    auto seen = std::make_shared<Chunks>();
    auto d = staging(seen, 0);
    const std::string file = pattern(chunk + 3);
    write_file(d.home() / "f.bin", file);
    auto o = tolva_test::run_tolva(
        {"--context", "ctx-1", "upload", "@e1", "--session", "S", "--file", (d.home() / "f.bin").string()}, d.home());
    ASSERT_EQ(o.code, 0) << o.err;
    std::lock_guard lock(seen->mutex);
    ASSERT_EQ(seen->requests.size(), 2u);
    std::string sent;
    for (const auto& r : seen->requests) {
        EXPECT_EQ(r["params"]["context_id"], "ctx-1");
        auto bytes = common::base64::decode(r["params"]["data_base64"].get<std::string>());
        sent.append(bytes->begin(), bytes->end());
    }
    EXPECT_EQ(sent, file);
}

}  // namespace
}  // namespace upload_chunks
