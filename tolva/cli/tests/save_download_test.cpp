// Saving a retained download against a daemon that answers transfer.read by script: what lands
// at the output, what is refused, and that nothing is left beside it either way.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64/base64.hpp"
#include "run_tolva.hpp"
#include "tolva/cli/commands/transfer.hpp"
#include "tolva/ipc_client/tests/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tolva::ipc_client::testing::Peer;
using tolva::ipc_client::testing::TestServer;

// The reply to one transfer.read at `offset`, or nothing to close the connection unanswered.
using Script = std::function<std::optional<json>(std::uint64_t offset)>;

// Checks how a download read in chunks becomes one file at the output, and how output paths, a
// pending dialog and upload names are worked out. The server built here answers one request per
// handler call by passing its offset, 0 when absent, to the script and echoing the request id;
// with no reply it just returns. The next_offset of one reply is the offset the saver asks for
// next. Scripts and the offset list may refer to test locals, so these must be declared before the
// server and outlive it. Results are judged by the error text, the output's bytes and a full
// listing of a private folder.
TestServer reading(Script script, std::vector<std::uint64_t>* offsets = nullptr) {
    return TestServer([script = std::move(script), offsets](Peer& peer) {
        auto req = json::parse(peer.read_request());
        auto offset = req["params"].value("offset", std::uint64_t{0});
        if (offsets) offsets->push_back(offset);
        auto result = script(offset);
        if (!result) return;
        peer.send(json{{"id", req["id"]}, {"result", *result}}.dump() + "\n");
    });
}

// The next offset is passed in instead of derived from the bytes, so a script can also claim
// progress that does not match its data.
json chunk(const std::string& bytes, std::uint64_t next, bool eof) {
    return {{"data_base64", common::base64::encode(bytes)}, {"next_offset", next}, {"eof", eof}};
}

// Sorted because directory iteration has no fixed order; hidden names are listed too, so a
// leftover ".tolva-download-" file shows up.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class SaveDownload : public ::testing::Test {
protected:
    void SetUp() override { dir_ = tolva_test::make_temp_dir("save-download"); }
    void TearDown() override { fs::remove_all(dir_); }
    std::string out(const char* name = "f.bin") const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(SaveDownload, ChunksLandWholeAsAPrivateFile) {
    const std::string a(524288, 'a'), b = "tail";
    struct Case {
        const char* name;
        Script script;
        std::string expect;
    };
    // The empty case leaves out data_base64 altogether, which counts as zero bytes. In two_chunks
    // the first reply ends at 524288, the saver asks again from there, and the four bytes of
    // "tail" bring next_offset to 524292.
    for (const auto& c : std::vector<Case>{
             {"empty", [](std::uint64_t) { return json{{"next_offset", 0}, {"eof", true}}; }, ""},
             {"one_full_chunk", [&](std::uint64_t) { return chunk(a, a.size(), true); }, a},
             {"full_then_empty_eof",
              [&](std::uint64_t off) { return off == 0 ? chunk(a, a.size(), false) : chunk("", a.size(), true); }, a},
             {"two_chunks", [&](std::uint64_t off) { return off == 0 ? chunk(a, a.size(), false) : chunk(b, a.size() + 4, true); },
              a + b},
         }) {
        auto server = reading(c.script);
        auto r = tolva::cli::download::save_retained_download(server.path(), "tr_1", out(c.name), false);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message();
        EXPECT_EQ(tolva_test::slurp(out(c.name)), c.expect) << c.name;
        struct stat st {};
        ::stat(out(c.name).c_str(), &st);
        // The mask drops the file type bits; the finished file must be readable and writable by
        // its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }
    // All four saves share the folder, so this one listing shows that none of them left a staged
    // file.
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"empty", "full_then_empty_eof", "one_full_chunk", "two_chunks"}));
}

TEST_F(SaveDownload, FailuresLeaveNeitherOutputNorStagedFile) {
    struct Case {
        const char* name;
        Script script;
        std::string message;
    };
    // "abc" is not valid base64, as three characters lack their padding. In no_progress the first
    // four bytes are accepted before the second reply repeats offset 4, so a partly filled staged
    // file has to be removed. The last row stalls on the very first request, where 0 does not
    // advance past 0.
    for (const auto& c : std::vector<Case>{
             {"not_base64", [](std::uint64_t) { return json{{"data_base64", "abc"}, {"next_offset", 3}, {"eof", true}}; },
              "decode download chunk: "},
             {"closed_without_reply",
              [](std::uint64_t) -> std::optional<json> { return std::nullopt; }, "decode IPC response"},
             // A reply that does not move forward would otherwise be asked again without end.
             {"no_progress",
              [](std::uint64_t off) { return off == 0 ? chunk("abcd", 4, false) : chunk("", 4, false); },
              "download transfer tr_1 made no progress: next_offset 4 does not advance past offset 4"},
             {"backwards", [](std::uint64_t) { return chunk("", 0, false); },
              "download transfer tr_1 made no progress: next_offset 0 does not advance past offset 0"},
         }) {
        auto server = reading(c.script);
        auto r = tolva::cli::download::save_retained_download(server.path(), "tr_1", out(), false);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.name << ": " << r.error().message();
        EXPECT_TRUE(entries(dir_).empty()) << c.name << ": " << ::testing::PrintToString(entries(dir_));
    }
}

TEST_F(SaveDownload, AnOutputThatAppearsWhileChunksArrivePrevailsWithoutOverwrite) {
    const std::string target = out();
    auto server = reading([&](std::uint64_t off) {
        // The file is made while the first chunk is being requested, after the saver's early check
        // found the name free. Only the final commit can notice it, so that step must itself
        // refuse an existing name.
        if (off == 0) std::ofstream(target) << "theirs";
        return off == 0 ? chunk("mine", 4, false) : chunk("!", 5, true);
    });
    auto r = tolva::cli::download::save_retained_download(server.path(), "tr_1", target, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("atomically commit download to " + target + ": File exists"))
        << r.error().message();
    // Losing the race must cost the other writer nothing: their content stays and the downloaded
    // bytes are dropped.
    EXPECT_EQ(tolva_test::slurp(target), "theirs");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"f.bin"});

    // With --overwrite the finished file replaces it in one step.
    auto again = reading([&](std::uint64_t) { return chunk("mine", 4, true); });
    ASSERT_TRUE(tolva::cli::download::save_retained_download(again.path(), "tr_1", target, true));
    EXPECT_EQ(tolva_test::slurp(target), "mine");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"f.bin"});
}

TEST_F(SaveDownload, RefusalsBeforeAnyChunkIsAskedFor) {
    std::vector<std::uint64_t> offsets;
    // The list records each request that reaches the server, which lets the end of the test prove
    // that the early refusals never contacted it.
    auto server = reading([](std::uint64_t) { return chunk("x", 1, true); }, &offsets);
    std::ofstream(out()) << "old";
    auto exists = tolva::cli::download::save_retained_download(server.path(), "tr_1", out(), false);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().message(), "output already exists (pass --overwrite to replace it): " + out());
    // The staged file is created in the output's own folder, so a missing parent fails there,
    // before any request. The name after the prefix varies, hence the prefix match.
    auto missing_dir = tolva::cli::download::save_retained_download(server.path(), "tr_1", out("nope/f.bin"), false);
    ASSERT_FALSE(missing_dir);
    EXPECT_TRUE(missing_dir.error().message().starts_with("create temporary download " + (dir_ / "nope").string() +
                                                           "/.tolva-download-"))
        << missing_dir.error().message();
    // A directory in the way with --overwrite: the rename fails and the directory stays.
    fs::create_directory(dir_ / "d");
    // Overwrite skips the early refusal, so this save does fetch its chunk and fails only at the
    // commit, because a file cannot be renamed over a directory.
    auto onto_dir = tolva::cli::download::save_retained_download(server.path(), "tr_1", out("d"), true);
    ASSERT_FALSE(onto_dir);
    EXPECT_TRUE(onto_dir.error().message().starts_with("atomically commit download to " + out("d"))) << onto_dir.error().message();
    EXPECT_TRUE(fs::is_directory(dir_ / "d"));
    EXPECT_EQ(offsets.size(), 1u) << "only the save onto the directory asked for a chunk";
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"d", "f.bin"}));
}

TEST(DownloadOutput, AbsolutePathsAndTheDialogPendingAmendment) {
    auto cwd = fs::current_path().string();
    // Doubled slashes and "." are dropped but ".." is kept: if b were a symlink, removing "b/.."
    // as text would point to another folder.
    EXPECT_EQ(tolva::cli::download::absolute_output_path("a//./b/../c.pdf").string(), cwd + "/a/b/../c.pdf");
    EXPECT_EQ(tolva::cli::download::absolute_output_path("/x/./y").string(), "/x/y");
    // An empty path stays empty and does not turn into the current folder.
    EXPECT_EQ(tolva::cli::download::absolute_output_path("").string(), "");

    json data{{"operation_id", "op-1"}, {"reason", "dialog_pending"}, {"download_output", "old"}};
    std::string message = "suspended";
    ASSERT_TRUE(tolva::cli::download::amend_dialog_pending(data, message, "s1", "/o/f.pdf", true));
    EXPECT_EQ(data["reason"], "dialog_pending");
    // The earlier download_output is replaced as a whole. The command to resume is built from the
    // operation id in the data, the session and the output path, and carries --overwrite because
    // the last argument was true.
    EXPECT_EQ(data["download_output"],
              (json{{"overwrite", true},
                    {"path", "/o/f.pdf"},
                    {"resume_argv", {"tolva", "operation", "await", "op-1", "--session", "s1", "--out", "/o/f.pdf",
                                     "--overwrite", "--json"}},
                    {"saved", false}}));
    EXPECT_TRUE(message.starts_with("suspended; after deciding the dialog"));
    // None of these can be amended: the first has no operation id, the second has a number for it
    // and no reason, and the third is not an object. A refusal must leave both the data and the
    // message as they were.
    for (json other : {json{{"reason", "dialog_pending"}}, json{{"operation_id", 5}}, json("op-1")}) {
        std::string m = "x";
        auto before = other;
        EXPECT_FALSE(tolva::cli::download::amend_dialog_pending(other, m, "s1", "f", false));
        EXPECT_EQ(other, before);
        EXPECT_EQ(m, "x");
    }
}

TEST(UploadBasename, FinalComponentAsGiven) {
    using tolva::cli::upload::upload_basename;
    struct Case {
        const char* path;
        std::optional<std::string> name;
    };
    // A trailing slash or "/." is ignored, so "a/b/" gives "b", where std::filesystem's filename()
    // would give an empty name. Paths ending in "..", the root and "." have no name. A backslash
    // is an ordinary character, and a name that is not valid UTF-8 gives none.
    for (const auto& c : std::vector<Case>{{"a/b.txt", "b.txt"},
                                           {"b.txt", "b.txt"},
                                           {"a/b/", "b"},
                                           {"a/b/.", "b"},
                                           {"./c", "c"},
                                           {"a/..", std::nullopt},
                                           {"/", std::nullopt},
                                           {".", std::nullopt},
                                           {"a\\b", "a\\b"},
                                           {"bad\xff", std::nullopt}})
        EXPECT_EQ(upload_basename(c.path), c.name) << c.path;
}

}  // namespace
