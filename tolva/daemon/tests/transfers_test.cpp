// The transfer registry on a real staging folder, and uploads and downloads staged through the
// real daemon to the scripted extension.

#include <sys/stat.h>

#include <fstream>

#include "common/base64/base64.hpp"
#include "tolva/daemon/tests/live_daemon.hpp"
#include "tolva/daemon/transfer/registry.hpp"

namespace tolva::daemon {
namespace {

namespace fs = std::filesystem;
using file_transfer::TransferRegistry;
using nlohmann::json;
using namespace std::chrono_literals;

// Each byte is its index modulo 251, which does not divide the chunk size: 524288 % 251 is 200, so
// the second chunk starts with byte 200 where the first starts with 0. Chunks that were swapped or
// repeated would therefore show up in a comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// A file that cannot be opened gives an empty string rather than an error, so comparing the result
// with non-empty content also proves that the file exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes and closes it,
    // so the bytes are on disk before the caller goes on.
    std::ofstream(p, std::ios::binary) << bytes;
}

class Registry : public ::testing::Test {
protected:
    // Members are built in the order they are declared: the paths below need the home, and the
    // registry needs the staging path. Destruction runs the other way, so the registry goes before
    // the home is deleted.
    testing::TempHome home_;
    fs::path staging_ = home_.path() / "run" / "transfers";
    fs::path downloads_ = home_.root() / "Downloads";
    TransferRegistry reg_{staging_};

    // Sends everything as one chunk at offset 0, so `bytes` may hold at most 524288 bytes. The
    // checks are EXPECT because ASSERT returns without a value, which a function returning a
    // string does not allow.
    std::string staged_upload(const std::string& session, const std::string& bytes) {
        auto b = reg_.begin_upload(session, "f.bin", bytes.size());
        EXPECT_TRUE(b);
        EXPECT_TRUE(reg_.write_chunk(b->transfer_id, 0, common::base64::encode(bytes)));
        EXPECT_TRUE(reg_.finish_upload(b->transfer_id));
        return b->transfer_id;
    }
    // A download the browser saved into the folder it was given.
    std::pair<std::string, fs::path> browser_download(const std::string& bytes) {
        // Here the test plays the browser: the registry names a folder relative to the download
        // root, and the file is written there without telling the registry. The caller gets the id
        // and path to pass to import_download.
        auto d = reg_.begin_download("sess");
        EXPECT_TRUE(d);
        auto path = downloads_ / d->browser_relative_dir / "report.pdf";
        write_file(path, bytes);
        return {d->transfer_id, path};
    }
};

TEST_F(Registry, TheStagingRootIsEmptiedOncePerProcessAndIdsHaveTheirForm) {
    // The leftover must be there before the first ensure_staging_dir call, since that call is the
    // one that empties the folder.
    write_file(staging_ / "tr_old" / "x", "left over");
    ASSERT_TRUE(reg_.ensure_staging_dir());
    EXPECT_FALSE(fs::exists(staging_ / "tr_old"));
    EXPECT_EQ(testing::mode_of(staging_), 0700u);
    auto b = reg_.begin_upload("sess", "a.txt", 3);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->chunk_size, 524288u);
    // The prefix "tr_" takes 3 characters, which leaves 32 for the rest of the id.
    EXPECT_EQ(b->transfer_id.size(), 35u);
    EXPECT_TRUE(b->transfer_id.starts_with("tr_"));
    EXPECT_EQ(testing::mode_of(staging_ / b->transfer_id), 0700u);
    EXPECT_EQ(testing::mode_of(staging_ / b->transfer_id / "a.txt"), 0600u);
    // A repeated call on the same registry must keep the folder of a transfer that is still open.
    ASSERT_TRUE(reg_.ensure_staging_dir());
    EXPECT_TRUE(fs::exists(staging_ / b->transfer_id));
    // A new process (a new registry) starts empty.
    TransferRegistry next(staging_);
    ASSERT_TRUE(next.ensure_staging_dir());
    EXPECT_FALSE(fs::exists(staging_ / b->transfer_id));
}

TEST_F(Registry, NamesSizesAndTheSessionLimitAreChecked) {
    // The explicit length 3 keeps the NUL inside the last name; built from the bare literal, the
    // string would end at "a", which is an acceptable name.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) {
        auto r = reg_.begin_upload("sess", bad, 1);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, "upload name must be a safe basename");
    }
    // Only "." and ".." have a special meaning as path components; three dots are an ordinary file
    // name.
    EXPECT_TRUE(reg_.begin_upload("sess", "...", 1));
    EXPECT_TRUE(reg_.begin_upload("sess", "paper.pdf", 1));
    auto big = reg_.begin_upload("other", "f", 536870913);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "file size 536870913 exceeds transfer limit 536870912");
    // The limit is inclusive: 536870912 passes where one byte more was refused. It is also a
    // separate session, so its size does not count against "sess".
    EXPECT_TRUE(reg_.begin_upload("other", "f", 536870912));
    // "sess" holds 2 bytes already.
    auto over = reg_.begin_upload("sess", "g", 536870912 - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "session transfer staging exceeds limit 536870912");
    EXPECT_EQ(over.error().code, protocol::ErrorCode::InvalidParams);
    // The session total counts declared sizes, as no chunk has been written. With 2 bytes held,
    // 536870911 more would make 536870913, while 536870910 lands exactly on the limit. This also
    // shows that the refused request reserved nothing.
    EXPECT_TRUE(reg_.begin_upload("sess", "g", 536870912 - 2));
}

TEST_F(Registry, ChunksAreSequentialBoundedAndFinishedOnce) {
    auto b = reg_.begin_upload("sess", "f", 524288 + 10);
    ASSERT_TRUE(b);
    auto id = b->transfer_id;
    // 524289 bytes is one over the chunk size but still below the declared 524298, so the chunk
    // limit alone can refuse it.
    auto too_big = reg_.write_chunk(id, 0, common::base64::encode(pattern(524289)));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message, "transfer chunk exceeds negotiated size");
    // "YQ" is the base64 of "a" without its closing "==", so the decoder has to insist on padding.
    auto unpadded = reg_.write_chunk(id, 0, "YQ");
    ASSERT_FALSE(unpadded);
    EXPECT_TRUE(unpadded.error().message.starts_with("invalid transfer chunk: ")) << unpadded.error().message;
    // Offset 0 is still the expected one, because the two refused chunks did not advance the
    // transfer.
    auto first = reg_.write_chunk(id, 0, common::base64::encode(pattern(524288)));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->next_offset, 524288u);
    EXPECT_FALSE(first->eof);
    EXPECT_FALSE(first->data_base64);
    auto again = reg_.write_chunk(id, 0, common::base64::encode("abcd"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "non-sequential transfer offset: expected 524288, got 0");
    // An empty chunk at the right offset is accepted and moves nothing: the next write uses 524288
    // again.
    EXPECT_TRUE(reg_.write_chunk(id, 524288, ""));
    EXPECT_TRUE(reg_.write_chunk(id, 524288, common::base64::encode("abcd")));
    // 524288 + 4 = 524292 of 524298 bytes have arrived. The refused finish must leave the transfer
    // open, as the writes below continue it.
    auto early = reg_.finish_upload(id);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "incomplete transfer: expected 524298 bytes, received 524292");
    // 524292 + 7 = 524299 is one byte past the declared size; the 6 bytes sent afterwards fill it
    // exactly.
    auto past = reg_.write_chunk(id, 524292, common::base64::encode(pattern(7)));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "transfer exceeds declared byte size");
    ASSERT_TRUE(reg_.write_chunk(id, 524292, common::base64::encode(pattern(6))));
    auto done = reg_.finish_upload(id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->byte_size, 524298u);
    // Finishing again succeeds, so a client may repeat the call, but from here on even an empty
    // chunk at the correct offset is refused.
    EXPECT_TRUE(reg_.finish_upload(id));
    EXPECT_EQ(reg_.write_chunk(id, 524298, "").error().message, "transfer is not writable");
    EXPECT_EQ(reg_.read_chunk(id, 0).error().message, "transfer is not readable");
    EXPECT_EQ(reg_.write_chunk("tr_none", 0, "").error().code, protocol::ErrorCode::NotFound);
}

TEST_F(Registry, UploadsResolveOnlyInTheirSessionOnceFinished) {
    auto ready = staged_upload("sess", "hello");
    auto open = reg_.begin_upload("sess", "x", 4);
    ASSERT_TRUE(open);
    // The same id given twice yields a path for each mention; duplicates are neither merged nor
    // refused.
    auto paths = reg_.resolve_uploads("sess", {ready, ready});
    ASSERT_TRUE(paths);
    ASSERT_EQ(paths->size(), 2u);
    EXPECT_EQ(slurp((*paths)[0]), "hello");
    EXPECT_EQ(reg_.resolve_uploads("other", {ready}).error().message, "upload transfer is outside this session or not ready");
    // An unfinished upload is refused even in its own session, since its file does not yet hold
    // all of its bytes.
    EXPECT_EQ(reg_.resolve_uploads("sess", {open->transfer_id}).error().code, protocol::ErrorCode::PermissionDenied);
    EXPECT_EQ(reg_.resolve_uploads("sess", {"tr_x"}).error().message, "upload transfer not found");
    EXPECT_TRUE(reg_.release(ready));
    EXPECT_FALSE(reg_.release(ready));
    EXPECT_FALSE(fs::exists(staging_ / ready));
}

TEST_F(Registry, ADownloadIsImportedAndReadBackInChunks) {
    // 1048577 is 2 * 524288 + 1, so the last chunk carries a single byte.
    auto [id, path] = browser_download(pattern(1048577));
    auto n = reg_.import_download(id, path.string());
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 1048577u);
    // The import takes the file out of the browser's folder and removes that folder once it is
    // empty.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path.parent_path()));
    std::string got;
    std::vector<std::size_t> sizes;
    // The offset comes from each reply's next_offset. The end is reported together with the last
    // data, not by an extra empty read, which is why exactly three sizes are collected.
    for (std::uint64_t offset = 0;;) {
        auto c = reg_.read_chunk(id, offset);
        ASSERT_TRUE(c);
        auto bytes = common::base64::decode(*c->data_base64);
        sizes.push_back(bytes->size());
        got.append(bytes->begin(), bytes->end());
        offset = c->next_offset;
        if (c->eof) break;
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{524288, 524288, 1}));
    EXPECT_EQ(got, pattern(1048577));
    // Reading at exactly the length is valid and gives empty data with eof; one byte further is an
    // error.
    auto end = reg_.read_chunk(id, 1048577);
    EXPECT_EQ(end->data_base64, "");
    EXPECT_TRUE(end->eof);
    EXPECT_EQ(reg_.read_chunk(id, 1048578).error().message, "read offset is beyond transfer length");
    // A second import finds no folder to import into.
    EXPECT_FALSE(reg_.import_download(id, path.string()));
}

TEST_F(Registry, ImportsOutsideTheCapabilityOrThroughLinksAreRefused) {
    auto [id, path] = browser_download("pdf");
    auto [other, other_path] = browser_download("other");
    struct Case {
        std::string browser_path;
        std::string message;
    };
    // These two decoys each miss one part of the expected folder: the first has the right id but
    // no "Ferrule" above it, the second lies under "Ferrule" but belongs to the other transfer.
    write_file(downloads_ / id / "x.pdf", "x");
    write_file(downloads_ / "Ferrule" / other / "y.pdf", "y");
    for (const auto& c : std::vector<Case>{
             {"", "download path is outside its browser capability"},
             {"Ferrule/" + id + "/report.pdf", "download path is outside its browser capability"},
             {(downloads_ / id / "x.pdf").string(), "download escaped its browser capability directory"},
             {(downloads_ / "Ferrule" / other / "y.pdf").string(), "download escaped its browser capability directory"},
             {(downloads_ / "Ferrule" / id / ".." / id / "report.pdf").string(), "download escaped its browser capability directory"},
             {"/", "download path has no parent directory"},
         }) {
        // All cases use the same id, so a refusal must not use up the transfer: the real file is
        // still imported under it at the end.
        auto r = reg_.import_download(id, c.browser_path);
        ASSERT_FALSE(r) << c.browser_path;
        EXPECT_EQ(r.error().message, c.message) << c.browser_path;
    }
    EXPECT_EQ(reg_.import_download("tr_none", path.string()).error().message, "download transfer not found");

    // A link in place of the file, its folder or "Ferrule" itself would hand out any file the
    // daemon can read.
    write_file(home_.root() / "secret" / "Ferrule" / id / "report.pdf", "secret");
    // The link lies in the correct folder, so its location passes and the refusal has to come from
    // the link check.
    auto link_file = downloads_ / "Ferrule" / id / "link.pdf";
    fs::create_symlink(home_.root() / "secret" / "Ferrule" / id / "report.pdf", link_file);
    EXPECT_EQ(reg_.import_download(id, link_file.string()).error().message, "download capability path contains a symlink");
    auto linked_root = home_.root() / "Linked";
    fs::create_directories(linked_root);
    // Here the path ends in the right names, "Ferrule" and the id, and the file itself is regular;
    // the link is higher up, so checking just the last component would miss it.
    fs::create_directory_symlink(home_.root() / "secret" / "Ferrule", linked_root / "Ferrule");
    EXPECT_EQ(reg_.import_download(id, (linked_root / "Ferrule" / id / "report.pdf").string()).error().message,
              "download capability path contains a symlink");
    // An import moves its file, so the target must also be shown to have stayed in place with its
    // content.
    EXPECT_EQ(slurp(home_.root() / "secret" / "Ferrule" / id / "report.pdf"), "secret");
    // A directory is no download.
    auto [dir_id, dir_path] = browser_download("z");
    fs::remove(dir_path);
    fs::create_directory(dir_path);
    EXPECT_EQ(reg_.import_download(dir_id, dir_path.string()).error().message,
              "download is not a regular file or exceeds the transfer limit");
    // The real file still imports, and its emptied folder goes.
    fs::remove(link_file);
    EXPECT_EQ(reg_.import_download(id, path.string()), 3u);
    // All three downloads were begun in "sess", the imported one and the two that were not, so
    // releasing the session empties the registry.
    reg_.release_session("sess");
    EXPECT_EQ(reg_.len(), 0u);
}

class TransferPath : public testing::LiveDaemon {};

TEST_F(TransferPath, AnUploadStagedInChunksReachesTheExtensionWithItsStagedPath) {
    testing::LiveExtension ext(port(), "inst-u");
    auto session = start_session();
    auto bytes = pattern(700000);
    auto begin = call("b", "transfer.begin", {{"session_id", session}, {"name", "paper.pdf"}, {"byte_size", bytes.size()}});
    ASSERT_TRUE(begin.contains("result")) << begin.dump();
    EXPECT_EQ(begin["result"]["chunk_size"], 524288);
    auto id = begin["result"]["transfer_id"].get<std::string>();
    std::uint64_t offset = 0;
    while (offset < bytes.size()) {
        // 700000 bytes make two chunks, 524288 and 175712.
        auto n = std::min<std::size_t>(524288, bytes.size() - offset);
        // The array form of the params reads like the object form.
        auto r = call("c", "transfer.chunk", json::array({id, offset, common::base64::encode(bytes.substr(offset, n))}));
        ASSERT_TRUE(r.contains("result")) << r.dump();
        // The whole reply is compared, so it must not carry a data field, and eof stays false even
        // after the last chunk; completion is settled by transfer.finish.
        EXPECT_EQ(r["result"], (json{{"eof", false}, {"next_offset", offset + n}}));
        offset += n;
    }
    EXPECT_EQ(call("f", "transfer.finish", {{"transfer_id", id}})["result"],
              (json{{"byte_size", bytes.size()}, {"transfer_id", id}}));
    auto up = call("u", "tool.upload",
                   {{"session_id", session},
                    {"ref", "e4"},
                    {"files", {{{"transfer_id", id}, {"name", "paper.pdf"}}}},
                    {"context_id", "ctx-1"},
                    {"smuggled", true}});
    EXPECT_TRUE(up.contains("result")) << up.dump();
    auto sent = ext.received("tool.upload");
    ASSERT_FALSE(sent.is_null());
    // The caller named the file by transfer id; the daemon resolved that to a path the extension
    // can open. The file has to be read before the release below deletes it.
    auto staged = sent["params"]["files"][0]["staged_path"].get<std::string>();
    EXPECT_EQ(slurp(staged), bytes);
    EXPECT_EQ(sent["params"]["context_id"], "ctx-1");
    // Fields the daemon does not know are dropped on the way to the extension, while known
    // optional ones such as context_id pass through.
    EXPECT_FALSE(sent["params"].contains("smuggled"));

    struct Case {
        std::string method;
        json params;
        std::string code;
        std::string message;
    };
    for (const auto& c : std::vector<Case>{
             {"transfer.begin", {{"session_id", "zzzz"}, {"name", "a"}, {"byte_size", 1}}, "not_found", "session zzzz unknown"},
             {"transfer.chunk", {{"offset", 0}, {"data_base64", ""}}, "invalid_params", "missing field `transfer_id`"},
             {"transfer.read", {{"transfer_id", id}, {"offset", 0}}, "invalid_params", "missing field `data_base64`"},
             {"transfer.read", {{"transfer_id", id}, {"offset", 0}, {"data_base64", ""}}, "invalid_params",
              "transfer is not readable"},
             {"transfer.finish", {{"transfer_id", "tr_nope"}}, "not_found", "transfer not found"},
             {"tool.upload", {{"session_id", session}, {"files", json::array()}}, "invalid_params", "upload requires 1..=20 files"},
             {"tool.upload", {{"session_id", session}, {"files", {{{"transfer_id", "tr_nope"}, {"name", "a"}}}}}, "not_found",
              "upload transfer not found"},
         }) {
        // The cases rely on `id` being a finished upload that is not yet released: the read with
        // all its fields gets as far as the transfer itself and fails because an upload is not
        // readable.
        auto r = call("x", c.method, c.params);
        EXPECT_EQ(r["error"]["code"], c.code) << r.dump();
        EXPECT_EQ(r["error"]["message"], c.message) << c.method;
    }
    EXPECT_EQ(call("r", "transfer.release", {{"transfer_id", id}})["result"], (json{{"released", true}}));
    // Releasing an unknown or already released id is a normal result with false, not an error.
    EXPECT_EQ(call("r2", "transfer.release", {{"transfer_id", id}})["result"], (json{{"released", false}}));
}

TEST_F(TransferPath, ADownloadIsImportedAndReadBackIn512KiBChunks) {
    testing::LiveExtension ext(port(), "inst-u");
    auto session = start_session();
    auto downloads = home_.root() / "Downloads";
    // The scripted extension must know what to save before the tool call arrives, so this command
    // goes first.
    ext.command({{"cmd", "download"}, {"dir", downloads.string()}, {"name", "report.pdf"}, {"bytes", 1048577}});
    auto r = call("d", "tool.download", {{"session_id", session}, {"ref", "e9"}, {"max_byte_size", 1024}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    auto sent = ext.received("tool.download");
    // The caller's 1024 is replaced by the daemon's own limit, which is why a file of 1048577
    // bytes still succeeds.
    EXPECT_EQ(sent["params"]["max_byte_size"], 536870912);
    auto id = r["result"]["transfer_id"].get<std::string>();
    EXPECT_EQ(sent["params"]["browser_relative_dir"], "Ferrule/" + id);
    EXPECT_EQ(r["result"]["byte_size"], 1048577);
    EXPECT_EQ(r["result"]["suggested_filename"], "report.pdf");
    // Where the browser saved the file and its download id stay inside the daemon; the caller
    // works with the transfer id alone.
    EXPECT_FALSE(r["result"].contains("browser_path"));
    EXPECT_FALSE(r["result"].contains("download_id"));
    std::string got;
    int chunks = 0;
    // The break on eof skips the increment, so `chunks` counts the reads before the last one:
    // three reads give 2.
    for (std::uint64_t offset = 0;; ++chunks) {
        auto c = call("rd", "transfer.read", {{"transfer_id", id}, {"offset", offset}, {"data_base64", ""}});
        ASSERT_TRUE(c.contains("result")) << c.dump();
        auto bytes = common::base64::decode(c["result"]["data_base64"].get<std::string>());
        got.append(bytes->begin(), bytes->end());
        offset = c["result"]["next_offset"];
        if (c["result"]["eof"] == true) break;
    }
    EXPECT_EQ(chunks, 2);
    EXPECT_EQ(got, pattern(1048577));
    EXPECT_EQ(call("rl", "transfer.release", {{"transfer_id", id}})["result"]["released"], true);

    // A result the daemon cannot use leaves no staged transfer behind.
    ext.answer_with("tool.download", {{"tab_id", 1}, {"suggested_filename", "a"}, {"byte_size", 1}});
    auto none = call("d2", "tool.download", {{"session_id", session}});
    EXPECT_EQ(none["error"]["message"], "tool.download returned no supported download source") << none.dump();
    // A reply with just a download_id, and no path to a saved file, gets a different refusal from
    // one that names no source at all.
    ext.answer_with("tool.download", {{"tab_id", 1}, {"suggested_filename", "a"}, {"byte_size", 1}, {"download_id", "d1"}});
    auto background = call("d3", "tool.download", {{"session_id", session}});
    EXPECT_EQ(background["error"]["code"], "permission_denied") << background.dump();
    EXPECT_EQ(background["error"]["message"], "background PDFs require the authenticated local-transfer opt-in");
    std::size_t left = 0;
    // An entry's path is never empty, so the comparison adds one per entry and `left` is their
    // number. Zero covers the released download as well as the two failed ones.
    for (auto& e : fs::directory_iterator(home_.path() / "run" / "transfers")) left += e.path().string().size() > 0;
    EXPECT_EQ(left, 0u);
}

}  // namespace
}  // namespace tolva::daemon
