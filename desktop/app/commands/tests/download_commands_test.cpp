// The seven download and captured-PDF commands through the command harness, against loopback
// HTTPS servers with a fixture CA (a publisher that answers byte ranges, a file server).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/http/testing/net_fixture.hpp"
#include "desktop/app/commands/tests/harness_process.hpp"

namespace {

using desktop::app::commands::testing::Answer;
using desktop::app::commands::testing::HarnessProcess;
using desktop::app::commands::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

// These names go both into the fixture's host list and into --publisher-hosts, so a change here
// reaches both. The .test domain is reserved and belongs to no real host; connections get to the
// loopback servers through the connect-to text handed to the harness.
constexpr const char* kHostA = "publisher-a.test";
constexpr const char* kSigninA = "signin.publisher-a.test";
constexpr const char* kHostB = "publisher-b.test";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception. Binary mode keeps the bytes as they are.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Truncates what was there. The stream closes on return, so the bytes are in the file before the
// next command is sent.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

// Looks only at the entries directly in `dir`. The error_code overload turns a directory that does
// not exist into an empty list, so an empty answer proves something only when the caller knows the
// directory is there.
std::vector<std::string> tmp_files(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path().string());
    }
    return out;
}

// Masks off the file type and keeps the nine permission bits, so a regular file's 0100600 reads as
// 0600. The zeroed struct makes a missing file read as 0, which matches none of the expected
// modes.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// A document of `size` bytes that starts with a PDF header.
std::string pdf_bytes(std::size_t size, char fill = 'p') {
    // The header takes 9 bytes, which is where the loop below starts; a `size` under 9 would cut
    // it short.
    std::string s = "%PDF-1.7\n";
    s.resize(size, fill);
    // Puts a letter every 97 bytes so that bytes from the wrong offset do not compare equal:
    // offset 9 gets 'a', 106 gets 'b', and the pattern repeats after 26 * 97 = 2522 bytes. A chunk
    // of 65536 is not a multiple of 2522, so a read that is off by one chunk is noticed.
    for (std::size_t i = 9; i < size; i += 97) s[i] = static_cast<char>('a' + (i / 97) % 26);
    return s;
}

// The servers and their certificates are costly and are shared by a whole suite, while each test
// gets its own home directory and harness process. A derived fixture forms a suite of its own, so
// the static set-up and tear-down run again for it.
class DownloadCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        work_ = new TempDir();
        // Built on the directory made just above, which must therefore exist first; other fixtures
        // later take the certificates from its `certs` folder. A host used over https in a test
        // has to be in this list.
        fixture_ = new common::http::testing::NetFixture(QUILLARY_NET_FIXTURE, work_->path(),
                                                         {kHostA, kSigninA, kHostB, "files.test", "mirror.test"});
    }
    static void TearDownTestSuite() {
        // Goes before `work_`, because its files live in that directory.
        delete fixture_;
        delete work_;
    }
    void SetUp() override {
        // The servers outlive a test, so the requests recorded for the previous one are cleared;
        // the tests below count requests and would otherwise see its traffic.
        fixture_->reset();
        // A new process per test keeps tabs, drops and captures from leaking between tests. The
        // stall limit of one second lets the cases that must time out end quickly.
        harness_ = std::make_unique<HarnessProcess>(
            home_.path(), std::vector<std::string>{"--test-commands", "--tabs", "--net-fixture", fixture_->ca_file,
                                                   fixture_->connect_to_text(), "--publisher-hosts",
                                                   std::string(kHostA) + "," + kSigninA + "," + kHostB,
                                                   "--stall-seconds", "1"});
    }

    // For calls that must come from a chosen webview or carry headers, which the plain call()
    // takes no arguments for. It blocks until the answer with this id arrives, for at most a
    // minute.
    Answer call_with_headers(const std::string& cmd, const json& args, const std::string& webview, const json& headers) {
        int id = next_id_++;
        harness_->send({{"id", id}, {"webview", webview}, {"cmd", cmd}, {"args", args}, {"headers", headers}});
        return harness_->wait(id, std::chrono::seconds(60));
    }

    // Defined inline in the class, so no separate definition is needed, and valid only between the
    // suite's set-up and tear-down.
    static inline TempDir* work_ = nullptr;
    static inline common::http::testing::NetFixture* fixture_ = nullptr;
    // Declared before `harness_` so that it is destroyed after it: the process is gone before its
    // home directory is removed.
    TempDir home_;
    std::unique_ptr<HarnessProcess> harness_;
    // Every message sent by hand takes the next number, since answers are matched to callers by id
    // alone and may arrive in any order.
    int next_id_ = 100000;
};

// Covers the path from request to file in one go: blanks around the URL and the destination are
// trimmed, missing parent folders are made, and an absolute and then a relative redirect are
// followed. The relative one resolves against mirror.test, so both later hops are on a host the
// token was not given for.
TEST_F(DownloadCommands, DownloadRemoteFileReplacesTheDestinationAtomically) {
    fixture_->set({{"/start", {{"redirect", "https://mirror.test/hop"}}},
                   {"/hop", {{"redirect", "/file"}}},
                   {"/file", {{"body", "file body"}, {"headers", {{"Content-Type", "text/plain"}}}}}});
    auto dest = home_.path() / "out" / "deep" / "file.txt";
    auto a = harness_->call("download_remote_file", {{"url", "  https://files.test/start\n"},
                                                     {"destinationPath", " " + dest.string() + " "},
                                                     {"authorization", "Bearer not-for-mirror"}});
    ASSERT_TRUE(a.ok) << a.raw;
    // The answer is the trimmed path, not the argument as it was sent.
    EXPECT_EQ(a.value, dest.string());
    EXPECT_EQ(read_file(dest), "file body");
    // A newly made download is readable by its owner only.
    EXPECT_EQ(mode_of(dest), 0600u);
    // The credential reached the host it was meant for and no other.
    auto starts = fixture_->requests("/start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["headers"].value("authorization", ""), "Bearer not-for-mirror");
    for (const char* hop : {"/hop", "/file"}) {
        auto r = fixture_->requests(hop);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_FALSE(r[0]["headers"].contains("authorization")) << hop;
    }
}

// All cases aim at the same existing file. Any of them that wrote to it directly, or swapped in a
// partial body, would change "previous".
TEST_F(DownloadCommands, FailedDownloadsLeaveNoTemporaryFileAndTheOldFileIntact) {
    // The routes cover the separate ways to fail: an error status, a status without a body, a body
    // that stops or comes too slowly, a connection cut after 5000 of 200000 bytes, and a redirect
    // to itself.
    fixture_->set({{"/missing", {{"status", 404}, {"body", "gone"}}},
                   {"/not-modified", {{"status", 304}}},
                   {"/stall", {{"stall_body", 10}, {"body", std::string(1000, 'x')}}},
                   {"/cut", {{"body", std::string(200000, 'x')}, {"body_cut", 5000}}},
                   {"/loop", {{"redirect", "/loop"}}},
                   {"/trickle", {{"trickle", 2}, {"body", std::string(1000, 't')}}}});
    auto dir = home_.path() / "keep";
    fs::create_directories(dir);
    auto dest = dir / "file.bin";
    write_file(dest, "previous");
    // The rows that leave out `authorization` send no such key. Only the redirect loop carries a
    // token, so there the redirect limit has to be reported with credentials in play.
    struct Case {
        std::string url;
        std::string error;
        std::optional<std::string> authorization;
    } cases[] = {
        {"https://files.test/missing", "Remote file request failed with status 404 Not Found"},
        {"https://files.test/not-modified", "Remote file request failed with status 304 Not Modified"},
        {"https://files.test/stall", "Remote file request timed out"},
        {"https://files.test/trickle", "Remote file request timed out"},
        {"https://files.test/cut", "Failed to read remote file response body"},
        {"https://files.test/loop", "Remote file request exceeded redirect policy", "Bearer x"},
        {"https://localhost:1/x", "Failed to connect to remote file host"},
        {"https://", "Failed to request remote file"},
    };
    for (const auto& c : cases) {
        json args = {{"url", c.url}, {"destinationPath", dest.string()}};
        // The key is added only when a value is given, so the other rows exercise the call with
        // the argument absent, not null.
        if (c.authorization) args["authorization"] = *c.authorization;
        auto a = harness_->call("download_remote_file", args);
        EXPECT_FALSE(a.ok) << c.url;
        EXPECT_EQ(a.value, c.error) << c.url;
        // Checked after every case and not once at the end, so the message names the URL whose
        // failure damaged the file or left a temporary one.
        EXPECT_EQ(read_file(dest), "previous") << c.url;
        EXPECT_TRUE(tmp_files(dir).empty()) << c.url;
    }
}

// A redirect is followed on its head: a body that never ends does not hold the download.
TEST_F(DownloadCommands, ARedirectsEndlessBodyIsNeverRead) {
    fixture_->set({{"/endless", {{"redirect", "https://mirror.test/file"}, {"endless", true}}},
                   {"/file", {{"body", "file body"}}}});
    auto dest = home_.path() / "redirected" / "file.txt";
    auto a = harness_->call("download_remote_file", {{"url", "https://files.test/endless"}, {"destinationPath", dest.string()}});
    ASSERT_TRUE(a.ok) << a.raw;
    EXPECT_EQ(read_file(dest), "file body");
}

TEST_F(DownloadCommands, DownloadRemoteFileRefusesBadInput) {
    auto root = home_.path() / "made";
    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {{{"url", "HTTPS://files.test/x"}, {"destinationPath", (root / "a").string()}}, "Only http(s) URLs are supported"},
        {{{"url", "ftp://files.test/x"}, {"destinationPath", (root / "a").string()}}, "Only http(s) URLs are supported"},
        {{{"url", ""}, {"destinationPath", (root / "a").string()}}, "Only http(s) URLs are supported"},
        {{{"url", "https://files.test/x"}, {"destinationPath", " \t"}}, "Destination path is required"},
        {{{"url", "https://files.test/x"}, {"destinationPath", "/"}}, "Destination parent directory is required"},
        {{{"url", "https://files.test/x"}, {"destinationPath", (root / "b").string()}, {"authorization", "a\nb"}},
         "Invalid download authorization header"},
    };
    for (const auto& c : cases) {
        auto a = harness_->call("download_remote_file", c.args);
        EXPECT_FALSE(a.ok) << c.args.dump();
        EXPECT_EQ(a.value, c.error) << c.args.dump();
    }
    // The directory was made before the header was checked.
    EXPECT_TRUE(fs::is_directory(root));
    // A number for `url` is refused while the arguments are decoded, before the command's own
    // checks. Only the start of the text is compared here; the full wording is pinned down in the
    // dispatcher test.
    auto bad = harness_->call("download_remote_file", {{"url", 5}, {"destinationPath", "x"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `url` for command `download_remote_file`"));
}

// Whoever supplies the URL the front end passes on must not get the user's token: not through
// a URL that reads as loopback to the check and as another host to the transfer, and not
// through a redirect to another port of the same host (any local user can listen there).
TEST_F(DownloadCommands, DownloadRemoteFileKeepsTheTokenOnItsOrigin) {
    std::string https = std::to_string(fixture_->https_port);
    // Takes the place of the process from SetUp and adds a mapping of files.test:8443 to the
    // fixture's https port. Without it the redirect to that port would reach nothing, and the
    // missing token would prove nothing.
    harness_ = std::make_unique<HarnessProcess>(
        home_.path(), std::vector<std::string>{"--test-commands", "--tabs", "--net-fixture", fixture_->ca_file,
                                               fixture_->connect_to_text() + ",files.test:8443:127.0.0.1:" + https,
                                               "--stall-seconds", "1"});
    // /x is the target of the refused URLs, and /hop and /down are the two ways to leave the
    // origin. Both lead to /elsewhere, so its requests show what was sent after the move.
    fixture_->set({{"/x", {{"body", "taken"}}},
                   {"/hop", {{"redirect", "https://files.test:8443/elsewhere"}}},
                   {"/down", {{"redirect", "http://files.test/elsewhere"}}},
                   {"/elsewhere", {{"body", "moved"}}}});
    const std::string token = "Bearer user-token";
    auto dest = home_.path() / "got.bin";
    const std::string backslash = "Remote file request refused: credentials are never sent to an address with a backslash";
    for (auto [url, answer] : std::vector<std::pair<std::string, std::string>>{
             {"http://127.0.0.1\\@mirror.test/x", backslash},
             {"http://127.0.0.1:" + std::to_string(fixture_->http_port) + "\\@mirror.test/x", backslash},
             {"http://user@127.0.0.1/x",
              "Remote file request refused: credentials are never sent to an address with a user name or password"}}) {
        auto a = harness_->call("download_remote_file",
                                {{"url", url}, {"destinationPath", dest.string()}, {"authorization", token}});
        EXPECT_FALSE(a.ok) << url;
        EXPECT_EQ(a.value, answer) << url;
    }
    // None of the refused calls created the destination, which also gives the loop below a clean
    // start.
    EXPECT_FALSE(fs::exists(dest));

    // Another port, or a step down to http, is followed without the token.
    for (const char* start : {"https://files.test/hop", "https://files.test/down"}) {
        // Removes the previous round's file, so that "moved" can only come from this round. On the
        // first round there is nothing to remove, which is not an error.
        fs::remove(dest);
        auto moved = harness_->call("download_remote_file",
                                    {{"url", start}, {"destinationPath", dest.string()}, {"authorization", token}});
        ASSERT_TRUE(moved.ok) << start << ": " << moved.raw;
        EXPECT_EQ(read_file(dest), "moved") << start;
    }
    // The starting addresses are on the token's own origin, so each must have received it. This
    // rules out passing the test by never sending the token at all.
    for (const char* first : {"/hop", "/down"}) {
        auto hop = fixture_->requests(first);
        ASSERT_EQ(hop.size(), 1u);
        EXPECT_EQ(hop[0]["headers"].value("authorization", ""), token);
    }
    // One arrival for each start: both redirects were followed, not refused.
    EXPECT_EQ(fixture_->requests("/elsewhere").size(), 2u);
    // Goes through everything the fixture saw, whatever the path or port, so a token sent to some
    // unexpected address is caught too.
    for (auto& e : fixture_->log()) {
        if (e["path"] != "/hop" && e["path"] != "/down") {
            EXPECT_NE(e["headers"].value("authorization", ""), token) << e.dump();
        }
    }
}

// The client never sends a token over plain http to a host that is not loopback. That refusal is
// ours, and the user can act on it (the address should be https): it is said as it is, in the
// answer and in the desktop log, where it read "Failed to request remote file" like any fault.
TEST_F(DownloadCommands, ACredentialedPlainHttpRequestIsRefusedWithItsReason) {
    // This harness runs with the desktop log switched on, because the test reads that file
    // afterwards.
    harness_ = std::make_unique<HarnessProcess>(
        home_.path(), std::vector<std::string>{"--test-commands", "--desktop-log", ".storage.test", "--net-fixture",
                                               fixture_->ca_file, fixture_->connect_to_text(), "--stall-seconds", "1"});
    fixture_->set({{"/x", {{"body", "plain"}}}});
    const std::string refused =
        "Remote file request refused: credentials are sent over plain http only to a loopback host; use https";
    auto dest = home_.path() / "plain.bin";
    // The query holds a marker value that the log check below searches for. The address is
    // otherwise ordinary, so the refusal depends only on the token, the http scheme and the host.
    auto a = harness_->call("download_remote_file", {{"url", "http://files.test/x?key=query-secret"},
                                                     {"destinationPath", dest.string()},
                                                     {"authorization", "Bearer user-token"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, refused);
    // The preview command has to give the same reason word for word, so that the user gets the
    // same advice whichever way the file was asked for.
    auto preview = harness_->call("prepare_remote_file_for_preview", {{"url", "http://files.test/x"},
                                                                      {"filename", "a.pdf"},
                                                                      {"authorization", "Bearer user-token"}});
    EXPECT_FALSE(preview.ok);
    EXPECT_EQ(preview.value, refused);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_TRUE(fixture_->requests("/x").empty()) << "nothing was sent";
    // Without a token the same address is fetched.
    auto open = harness_->call("download_remote_file", {{"url", "http://files.test/x"}, {"destinationPath", dest.string()}});
    ASSERT_TRUE(open.ok) << open.raw;
    EXPECT_EQ(read_file(dest), "plain");

    const std::string log = read_file(home_.path() / "quillary" / "logs" / "desktop-runtime.log");
    EXPECT_NE(log.find("[remote-file] request refused: credentials are sent over plain http only to a loopback host; use "
                       "https (http://files.test)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("query-secret"), std::string::npos) << "the address's query stays out of the log";
    EXPECT_EQ(log.find("user-token"), std::string::npos);
}

// Follows one name through the cache: the brand " Quillary" is trimmed and lower-cased into a
// folder, while the extension keeps the capitals of "paper.PDF".
TEST_F(DownloadCommands, PreviewCacheDownloadsUnderAHashedName) {
    fixture_->set({{"/paper", {{"body", "%PDF-1.4 x"}, {"headers", {{"Content-Type", "application/pdf"}}}}},
                   {"/plain", {{"body", "x"}}},
                   {"/missing", {{"status", 404}}}});
    auto a = harness_->call("prepare_remote_file_for_preview",
                            {{"url", " https://files.test/paper "}, {"filename", "paper.PDF"}, {"brandId", " Quillary"}});
    ASSERT_TRUE(a.ok) << a.raw;
    fs::path path = a.value["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), home_.path() / "quillary" / "quillary" / "file-preview-cache");
    EXPECT_EQ(path.extension(), ".PDF");
    EXPECT_EQ(a.value["content_type"], "application/pdf");
    EXPECT_EQ(read_file(path), "%PDF-1.4 x");
    // Compared as raw text because a parsed object would hide the order of the keys and any
    // additional ones.
    EXPECT_EQ(a.raw, R"({"path":")" + path.string() + R"(","content_type":"application/pdf"})");

    auto plain = harness_->call("prepare_remote_file_for_preview", {{"url", "https://files.test/plain"}, {"filename", "a"}});
    ASSERT_TRUE(plain.ok) << plain.raw;
    // Indexing a parsed object with an absent key yields null as well, so this check alone would
    // pass if the key were left out. The raw text on the next line shows that it is really there.
    EXPECT_TRUE(plain.value["content_type"].is_null());
    EXPECT_NE(plain.raw.find("\"content_type\":null"), std::string::npos);

    // A failed download leaves the cached copy of that name as it was.
    fixture_->set({{"/paper", {{"status", 404}}}});
    auto again = harness_->call("prepare_remote_file_for_preview",
                                {{"url", "https://files.test/paper"}, {"filename", "paper.PDF"}, {"brandId", "quillary"}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(read_file(path), "%PDF-1.4 x");
}

// A replaced file keeps the permissions it had, here 0640, rather than getting the 0600 of a fresh
// download.
TEST_F(DownloadCommands, SaveGeneratedFileReplacesAndKeepsTheMode) {
    auto dest = home_.path() / "gen.txt";
    // Longer than the four bytes written next, so leftovers of the old content would show.
    write_file(dest, "old content that is long");
    ::chmod(dest.c_str(), 0640);
    auto a = harness_->call("save_generated_file", {{"destinationPath", dest.string()}, {"bytes", {104, 105, 0, 255}}});
    ASSERT_TRUE(a.ok) << a.raw;
    // The length is given because the expected text contains a zero byte; without it the string
    // would end after "hi". The 255 comes back as \xff.
    EXPECT_EQ(read_file(dest), std::string("hi\0\xff", 4));
    EXPECT_EQ(mode_of(dest), 0640u);
    // An empty array is a valid document and leaves an empty file; it is not treated as a missing
    // argument.
    auto empty = harness_->call("save_generated_file", {{"destinationPath", dest.string()}, {"bytes", json::array()}});
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(fs::file_size(dest), 0u);

    // Unlike download_remote_file, this command does not create the parent folder and answers with
    // the system's error text.
    auto missing = harness_->call("save_generated_file",
                                  {{"destinationPath", (home_.path() / "no" / "x").string()}, {"bytes", {1}}});
    EXPECT_EQ(missing.value, "Failed to save generated file: No such file or directory");
    // 256 is one more than a byte can hold, so the whole call is refused while its arguments are
    // decoded.
    auto bad = harness_->call("save_generated_file", {{"destinationPath", dest.string()}, {"bytes", {256}}});
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(bad.value.get<std::string>().starts_with("invalid args `bytes`"));
    // Looks for leftovers after the successful saves as well as the refused one, in the folder the
    // destination is in.
    EXPECT_TRUE(tmp_files(home_.path()).empty());
}

// The drop acts as a permission list: only a path that was part of it, spelled exactly the same,
// may be read. Paths that do not qualify are passed over silently and do not fail the call.
TEST_F(DownloadCommands, ReadDroppedFilesReadsOnlyTheLatestDrop) {
    auto a = home_.path() / "a.txt";
    auto b = home_.path() / "b.bin";
    write_file(a, "AB");
    write_file(b, std::string("\x01", 1));
    fs::create_directory(home_.path() / "folder");
    fs::create_symlink(a, home_.path() / "link.txt");
    auto secret = home_.path() / "secret";
    write_file(secret, "not dropped");

    // Stands in for the window system's drop event and records these four paths. `secret` is left
    // out on purpose.
    ASSERT_TRUE(harness_->call("test_native_drop", {{"paths", {a.string(), (home_.path() / "folder").string(),
                                                                (home_.path() / "link.txt").string(), b.string()}}})
                    .ok);
    // Six paths are asked for and three come back. The folder is not a file, `secret` was not
    // dropped, and the path with a leading blank does not match its entry, so blanks are not
    // trimmed here.
    auto r = harness_->call("read_dropped_files",
                            {{"paths", {a.string(), (home_.path() / "folder").string(), secret.string(),
                                        (home_.path() / "link.txt").string(), " " + b.string(), b.string()}}});
    ASSERT_TRUE(r.ok) << r.raw;
    // The link is followed for its bytes but keeps its own name, and the answers keep the order of
    // the request.
    EXPECT_EQ(r.raw, R"([{"name":"a.txt","bytes":[65,66]},{"name":"link.txt","bytes":[65,66]},{"name":"b.bin","bytes":[1]}])");
    // The diagnostic line counts what was requested, six paths, and not the three that were
    // served.
    EXPECT_TRUE(harness_->error_contains("[dnd/read] requested_paths=6 paths=[\"" + a.string() + "\""));

    auto none = harness_->call("read_dropped_files", {{"paths", json::array()}});
    EXPECT_EQ(none.raw, "[]");

    ::chmod(b.c_str(), 0);
    if (::access(b.c_str(), R_OK) != 0) {  // root reads anything
        // One unreadable file fails the entire call, although a.txt could have been read; the
        // answer names the file at fault.
        auto denied = harness_->call("read_dropped_files", {{"paths", {a.string(), b.string()}}});
        EXPECT_EQ(denied.value, "Failed to read dropped file " + b.string() + ": Permission denied");
    }
}

// Each file of a drop comes back whole in one answer, as text up to four times its size: a drop
// over 1 GiB, one file or all of them together, is refused before anything is read (the
// files here are sparse, and a read of them would take gigabytes).
TEST_F(DownloadCommands, ReadDroppedFilesRefusesADropOverOneGibibyte) {
    // Growing an empty file leaves a hole instead of data, so the size is real to a size check
    // while hardly any disk space is used.
    auto sized = [&](const std::string& name, std::uint64_t size) {
        auto p = home_.path() / name;
        write_file(p, "");
        fs::resize_file(p, size);
        return p.string();
    };
    const std::uint64_t gib = std::uint64_t{1} << 30;
    // The two larger pieces are each under the limit but add up to one byte over it: gib / 2 + gib
    // / 2 + 1 = gib + 1.
    auto small = sized("small.bin", 3), big = sized("big.iso", gib + 1), half = sized("half.bin", gib / 2),
         more = sized("more.bin", gib / 2 + 1);
    // `refused` is the file that takes the running total over the limit. With half, small and more
    // the first two still fit, so the third is named; with small and big it is the second.
    struct Case {
        std::vector<std::string> paths;
        std::string refused;
    } cases[] = {{{big}, big}, {{small, big}, big}, {{half, small, more}, more}};
    for (const auto& c : cases) {
        ASSERT_TRUE(harness_->call("test_native_drop", {{"paths", c.paths}}).ok);
        auto a = harness_->call("read_dropped_files", {{"paths", c.paths}});
        EXPECT_FALSE(a.ok) << c.refused;
        EXPECT_EQ(a.value, "Failed to read dropped file " + c.refused + ": Dropped files exceed the 1 GiB size limit");
    }
    // Up to the limit in all, the files are read.
    ASSERT_TRUE(harness_->call("test_native_drop", {{"paths", {small}}}).ok);
    auto read = harness_->call("read_dropped_files", {{"paths", {small}}});
    // The three zeros are what a hole reads as.
    EXPECT_EQ(read.raw, R"([{"name":"small.bin","bytes":[0,0,0]}])");
}

// Adds a captured document to the servers and harness of the base. open_capture() has to run
// first: it fills in the origin that reader_call() sends with each request.
class CapturedPdf : public DownloadCommands {
protected:
    void SetUp() override {
        DownloadCommands::SetUp();
        // 1536 KiB and 123 bytes make 1572987, which is 24 chunks of 64 KiB and a short last one.
        // The odd tail keeps the end of the document off a chunk boundary.
        document_ = pdf_bytes(1536 * 1024 + 123);
        doc_path_ = work_->path() / "doc.pdf";
        write_file(doc_path_, document_);
    }

    // Opens the publisher document in a reader tab; answers the reader's label and cache id.
    std::pair<std::string, std::string> open_capture(const std::string& url) {
        // The capture is started by a test-only command, and the reader tab it opens has the label
        // ext2. Its address is the only place the tests learn the cache id from.
        auto opened = harness_->call("test_capture_pdf", {{"url", url}, {"filename", "paper.pdf"}});
        EXPECT_TRUE(opened.ok) << opened.raw;
        auto page = harness_->op("webview_url", "ext2");
        EXPECT_TRUE(page.ok) << page.raw;
        reader_url_ = page.value.get<std::string>();
        auto origin_end = reader_url_.find('/', reader_url_.find("://") + 3);
        origin_ = reader_url_.substr(0, origin_end);
        std::smatch m;
        // A version 4 UUID in lower-case hex, 36 characters with its dashes. It is static because
        // compiling the expression is slow.
        static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");
        EXPECT_TRUE(std::regex_search(reader_url_, m, uuid)) << reader_url_;
        // Without a match the id is empty, so callers that go on to use it check for a length of
        // 36 first.
        std::string id = m.empty() ? std::string() : m.str();
        return {"ext2", id};
    }
    // The defaults describe the legitimate reader, its own tab and its own origin. A test of a
    // refusal overrides just the part it is about.
    Answer reader_call(const std::string& cmd, json args, const std::string& webview = "ext2",
                       std::optional<std::string> origin = std::nullopt) {
        json headers = json::object();
        headers["Origin"] = origin.value_or(origin_);
        return call_with_headers(cmd, args, webview, headers);
    }
    // Turns the answer's array of numbers back into raw bytes, so that it can be compared with a
    // slice of the document.
    std::string bytes_of(const Answer& a) {
        std::string out;
        for (auto& b : a.value) out.push_back(static_cast<char>(b.get<int>()));
        return out;
    }

    std::string document_;
    fs::path doc_path_;
    // Set by open_capture() and empty until then, as is `origin_`.
    std::string reader_url_;
    std::string origin_;
};

// Goes through a capture's whole life: the first preview, a cold read, the refusals to others, and
// the end of the capture together with its tab.
TEST_F(CapturedPdf, ReadableOnlyFromItsReaderTab) {
    fixture_->set({{"/pdf/2301.12345", {{"body_file", doc_path_.string()}, {"range", true}, {"etag", "\"v1\""},
                                         {"if_range", true}}}});
    auto [label, id] = open_capture(std::string("https://") + kHostB + "/pdf/2301.12345");
    ASSERT_EQ(id.size(), 36u) << reader_url_;

    auto preview = reader_call("get_captured_pdf_preview", {{"cacheId", id}});
    ASSERT_TRUE(preview.ok) << preview.raw;
    // 37,80,68,70,45 are the character codes of "%PDF-". The length is that of the whole document
    // although only its start has been fetched.
    EXPECT_TRUE(preview.raw.starts_with(R"({"filename":"paper.pdf","range":{"length":)" +
                                        std::to_string(document_.size()) + R"(,"initialData":[37,80,68,70,45,)"))
        << preview.raw.substr(0, 200);
    // The opening brings the first 64 KiB along, so reads within that part can be answered from
    // the cache.
    EXPECT_EQ(preview.value["range"]["initialData"].size(), 65536u);

    // A cold read of 1 MiB that does not start on a chunk boundary: at most two requests.
    fixture_->reset();
    // The reset just above sets the request count back to zero, so the opening's traffic is not
    // counted below, and the route is set again after it.
    fixture_->set({{"/pdf/2301.12345", {{"body_file", doc_path_.string()}, {"range", true}, {"etag", "\"v1\""},
                                         {"if_range", true}}}});
    // From 70000 to 1118576 the read starts inside the second chunk and ends inside the
    // eighteenth, so it touches seventeen chunks of 64 KiB. One request per chunk would far exceed
    // the limit of two.
    std::uint64_t begin = 70000, end = begin + 1048576;
    auto r = reader_call("read_captured_pdf_range", {{"cacheId", id}, {"begin", begin}, {"end", end}});
    ASSERT_TRUE(r.ok) << r.raw.substr(0, 200);
    EXPECT_TRUE(bytes_of(r) == document_.substr(begin, end - begin));
    EXPECT_LE(fixture_->requests("/pdf/").size(), 2u);
    // Each request names the ETag from the opening, so parts of two different versions of the
    // document cannot be mixed.
    for (auto& req : fixture_->requests("/pdf/")) EXPECT_EQ(req["headers"]["if-range"], "\"v1\"");

    // Ids are matched exactly: the same id in capitals counts as unknown.
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The wrong tab gets its own answer, while a misspelled id and one that never existed get the
    // same one, as does a capture that has ended.
    struct Refusal {
        std::string webview;
        std::string cache_id;
        std::optional<std::string> origin;
        std::string error;
    } refusals[] = {
        {"app", id, std::nullopt, "Captured PDF is only available to its local reader"},
        {"ext2", upper, std::nullopt, "Captured PDF is no longer available"},
        {"ext2", "2b9a3b4e-9d3c-4f7e-8a1b-000000000000", std::nullopt, "Captured PDF is no longer available"},
    };
    for (const auto& c : refusals) {
        auto a = reader_call("read_captured_pdf_range", {{"cacheId", c.cache_id}, {"begin", 0}, {"end", 10}}, c.webview,
                             c.origin);
        EXPECT_FALSE(a.ok) << c.webview << " " << c.cache_id;
        EXPECT_EQ(a.value, c.error) << c.webview << " " << c.cache_id;
    }
    // A page cannot pass another origin off as its own: the bridge puts the sending page's
    // origin in the header, so a forged one changes nothing.
    auto forged = reader_call("read_captured_pdf_range", {{"cacheId", id}, {"begin", 0}, {"end", 5}}, "app",
                              std::string(origin_));
    EXPECT_EQ(forged.value, "Captured PDF is only available to its local reader");
    // One byte over 1 MiB. The read of exactly 1048576 bytes above was accepted, so that is the
    // largest length allowed.
    auto bounds = reader_call("read_captured_pdf_range", {{"cacheId", id}, {"begin", 0}, {"end", 1048577}});
    EXPECT_EQ(bounds.value, "Invalid PDF byte range.");

    // The reader tab goes: the capture is gone with its folder.
    ASSERT_TRUE(harness_->op("close_tab", "ext2").ok);
    auto gone = reader_call("get_captured_pdf_preview", {{"cacheId", id}});
    EXPECT_EQ(gone.value, "Captured PDF is no longer available");
    std::error_code ec;
    // With an error_code a cache folder that is itself gone is simply an empty loop; anything
    // still inside it is reported by path.
    for (auto& e : fs::directory_iterator(home_.path() / "quillary" / "captured-pdf-preview-cache", ec)) {
        ADD_FAILURE() << "left behind: " << e.path();
    }
}

// Eight identical reads must cost the publisher one request, and each reader must still get the
// full bytes.
TEST_F(CapturedPdf, ConcurrentColdReadersShareOneRequest) {
    fixture_->set({{"/pdf/2301.12345", {{"body_file", doc_path_.string()}, {"range", true}, {"etag", "\"v1\""}}}});
    auto [label, id] = open_capture(std::string("https://") + kHostB + "/pdf/2301.12345");
    fixture_->reset();
    // The delay keeps the first request open while the other reads arrive; with an instant answer
    // they might find the chunks already cached and the sharing would go untested.
    fixture_->set({{"/pdf/2301.12345", {{"body_file", doc_path_.string()}, {"range", true}, {"etag", "\"v1\""},
                                         {"stall", 0.3}}}});
    std::vector<int> ids;
    // All eight are sent before any answer is awaited, since a call that waits would run them one
    // after another. They cover the second to fourth chunks, which the opening did not fetch.
    for (int i = 0; i < 8; ++i) {
        int call_id = next_id_++;
        harness_->send({{"id", call_id}, {"webview", "ext2"}, {"cmd", "read_captured_pdf_range"},
                        {"args", {{"cacheId", id}, {"begin", 65536}, {"end", 65536 * 4}}},
                        {"headers", {{"Origin", origin_}}}});
        ids.push_back(call_id);
    }
    for (int call_id : ids) {
        auto a = harness_->wait(call_id, std::chrono::seconds(60));
        ASSERT_TRUE(a.ok) << a.raw.substr(0, 200);
        EXPECT_TRUE(bytes_of(a) == document_.substr(65536, 65536 * 3));
    }
    EXPECT_EQ(fixture_->requests("/pdf/").size(), 1u);
}

// A document that changes on the server ends the reading by ranges. The next preview fetches the
// whole of it to a local file, and from then on the capture is served from there.
TEST_F(CapturedPdf, RecoversAfterAnEtagChangeAndExports) {
    json route = {{"body_file", doc_path_.string()}, {"range", true}, {"if_range", true}};
    json v1 = route, v2 = route;
    v1["etag"] = "\"v1\"";
    v2["etag"] = "\"v2\"";
    // The opening gets v1 and the next request v2, so the first read beyond the opening chunk
    // carries an If-Range that no longer fits.
    fixture_->set({{"/articles/s41586-1.pdf", {{"sequence", {v1, v2}}}}});
    auto [label, id] = open_capture(std::string("https://") + kHostA + "/articles/s41586-1.pdf");

    // The server's copy changed: an If-Range that no longer matches gets the whole document.
    auto changed = reader_call("read_captured_pdf_range", {{"cacheId", id}, {"begin", 200000}, {"end", 200100}});
    EXPECT_FALSE(changed.ok);
    EXPECT_EQ(changed.value, "Server did not return a PDF byte range.");

    // The same command that described a range source before now recovers the document and answers
    // with a path instead.
    auto preview = reader_call("get_captured_pdf_preview", {{"cacheId", id}});
    ASSERT_TRUE(preview.ok) << preview.raw.substr(0, 300);
    fs::path path = preview.value["path"].get<std::string>();
    EXPECT_EQ(preview.raw, R"({"path":")" + path.string() + R"(","filename":"paper.pdf"})");
    EXPECT_EQ(read_file(path), document_);
    // Even bytes that had been cached, 0 to 10, are refused after the recovery: the range source
    // is closed for good, and the reader must use the file.
    auto closed = reader_call("read_captured_pdf_range", {{"cacheId", id}, {"begin", 0}, {"end", 10}});
    EXPECT_EQ(closed.value, "PDF range source was closed.");

    auto dest = home_.path() / "saved.pdf";
    // The export still works once the range source is closed, because the recovered file holds the
    // complete document.
    auto saved = reader_call("save_external_pdf_preview", {{"cacheId", id}, {"destinationPath", dest.string()}});
    ASSERT_TRUE(saved.ok) << saved.raw;
    EXPECT_EQ(read_file(dest), document_);
    EXPECT_EQ(mode_of(dest), 0600u);

    // At exit every capture folder goes.
    ASSERT_TRUE(harness_->op("exit").ok);
    // This reader tab was never closed, so here it is the exit that has to remove the folder.
    EXPECT_FALSE(fs::exists(path.parent_path()));
}

// Previews that queue behind a slow recovery of the same capture wait for its document lock
// without a thread each: more of them than the blocking pool has threads used to leave no
// thread for any other command until the recovery ended.
TEST_F(CapturedPdf, PreviewsQueuedBehindARecoveryHoldNoPoolThread) {
    json route = {{"body_file", doc_path_.string()}, {"range", true}, {"if_range", true}};
    json v1 = route, v2 = route, slow = route;
    v1["etag"] = "\"v1\"";
    v2["etag"] = "\"v2\"";
    slow["etag"] = "\"v2\"";
    // The third request is the recovery, and this delay makes it last far longer than the 3
    // seconds the unrelated command is allowed.
    slow["stall"] = 6;
    fixture_->set({{"/articles/s41586-1.pdf", {{"sequence", {v1, v2, slow}}}}});
    auto [label, id] = open_capture(std::string("https://") + kHostA + "/articles/s41586-1.pdf");
    auto changed = reader_call("read_captured_pdf_range", {{"cacheId", id}, {"begin", 200000}, {"end", 200100}});
    ASSERT_EQ(changed.value, "Server did not return a PDF byte range.");

    // Has to be no smaller than the number of blocking threads the harness starts by default,
    // since no option sets it here. hardware_concurrency() may answer 0, in which case the 8
    // applies. Four more previews than that would occupy every thread if each held one.
    const unsigned pool = std::max(8u, 2 * std::thread::hardware_concurrency());
    std::vector<int> previews;
    for (unsigned i = 0; i < pool + 4; ++i) {
        int call_id = next_id_++;
        harness_->send({{"id", call_id}, {"webview", "ext2"}, {"cmd", "get_captured_pdf_preview"},
                        {"args", {{"cacheId", id}}}, {"headers", {{"Origin", origin_}}}});
        previews.push_back(call_id);
    }
    // Gives the previews time to reach the lock, so that the command below really competes with
    // them.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto started = std::chrono::steady_clock::now();
    auto other = harness_->call("save_generated_file", {{"destinationPath", (home_.path() / "other.txt").string()},
                                                        {"bytes", {111, 107}}});
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(other.ok) << other.raw;
    // If the previews held all the threads, the save could not start before the recovery ended,
    // more than 5 seconds from here.
    EXPECT_LT(waited, std::chrono::seconds(3));
    for (int call_id : previews) {
        auto a = harness_->wait(call_id, std::chrono::seconds(60));
        ASSERT_TRUE(a.ok) << a.raw.substr(0, 200);
        EXPECT_TRUE(a.value.contains("path")) << a.raw.substr(0, 200);
    }
    // One recovery served them all.
    EXPECT_EQ(fixture_->requests("/articles/").size(), 3u);
}

// The held publisher (held_range_server.py) as a child process: its port, the requests it
// holds as it reports them, and the word that lets them go.
class HeldRangeServer {
public:
    // The parent keeps the write end of the child's input and the read end of its output. The
    // close-on-exec flag keeps all four ends out of programs started later, such as the harness;
    // the two dup2 copies in the child do not have it and so survive its exec.
    HeldRangeServer(const fs::path& certs, const fs::path& document) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            // These strings must live until execvp, because argv points into them; data() is used
            // since argv takes pointers to writable characters.
            std::string script = QUILLARY_HELD_RANGE_SERVER, cert = (certs / "leaf.pem").string(),
                        key = (certs / "leaf.key").string(), doc = document.string();
            char python[] = "python3";
            char* argv[] = {python, script.data(), cert.data(), key.data(), doc.data(), nullptr};
            ::execvp("python3", argv);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        // The parent has closed its copies of the child's two ends by now. If it kept the writing
        // end of the output open, a read would never see the end of the stream when the child
        // dies.
        stdin_ = in[1];
        stdout_ = out[0];
        auto first = line(std::chrono::seconds(30));
        // The first line is a JSON object with the port. If none arrives in time the port stays 0,
        // and start() asserts on that.
        port = first ? json::parse(*first, nullptr, false).value("port", 0) : 0;
    }
    // The signal comes before waitpid, which would otherwise wait for a server that is still
    // running; waitpid in turn keeps the child from remaining as a zombie.
    ~HeldRangeServer() {
        ::close(stdin_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        ::close(stdout_);
    }
    // The next line it prints, or none within `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit) {
        // One deadline for the whole call, so output that arrives in small pieces cannot stretch
        // the limit.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            // Looks in the buffer before the pipe: one read may bring several lines, and the later
            // ones are handed out by later calls.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string text = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return text;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{stdout_, POLLIN, 0};
            // A negative timeout would make poll wait without end, so an expired deadline is
            // checked first.
            if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            auto n = ::read(stdout_, buf, sizeof buf);
            // End of stream or an error, in which case no complete line will follow.
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }
    // 8 is the length of the word with its newline. The odd cast discards the result of write
    // without a compiler warning.
    void release() { (void)!::write(stdin_, "release\n", 8); }
    // What it printed that has not been read yet, without waiting.
    std::string rest() {
        pollfd p{stdout_, POLLIN, 0};
        char buf[4096];
        while (::poll(&p, 1, 0) > 0) {
            auto n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) break;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
        return buffer_;
    }

    // 0 means that the server did not report a port.
    int port = 0;

private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
    std::string buffer_;
};

// Readers of a chunk that another read is fetching wait for that fetch without a pool thread,
// and a fetch that fails answers all of them.
class StalledPublisher : public CapturedPdf {
protected:
    // Starts the server first because its port goes into the harness's connect mapping, which
    // sends the publisher's address there. An ASSERT in here only returns from this method, so
    // each test checks HasFatalFailure() before going on.
    void start(std::vector<std::string> options) {
        server_ = std::make_unique<HeldRangeServer>(work_->path() / "certs", doc_path_);
        ASSERT_NE(server_->port, 0);
        std::vector<std::string> args{"--test-commands", "--tabs", "--net-fixture", fixture_->ca_file,
                                      std::string(kHostB) + ":443:127.0.0.1:" + std::to_string(server_->port),
                                      "--publisher-hosts", std::string(kHostA) + "," + kSigninA + "," + kHostB};
        args.insert(args.end(), options.begin(), options.end());
        // Replaces the process from SetUp, which was pointed at the ordinary fixture and lacks the
        // options given here.
        harness_ = std::make_unique<HarnessProcess>(home_.path(), args);
        auto opened = open_capture(std::string("https://") + kHostB + "/pdf/2301.12345");
        id_ = opened.second;
        ASSERT_EQ(id_.size(), 36u) << reader_url_;
    }
    // Posts `count` reads of the same 100 bytes of the second chunk; answers their call ids.
    std::vector<int> post_reads(int count) {
        // Bytes 65536 to 65636 lie just past the chunk that came with the opening, so they need a
        // request. Nothing is awaited here, which lets the reads pile up behind one fetch.
        std::vector<int> ids;
        for (int i = 0; i < count; ++i) {
            int call_id = next_id_++;
            harness_->send({{"id", call_id}, {"webview", "ext2"}, {"cmd", "read_captured_pdf_range"},
                            {"args", {{"cacheId", id_}, {"begin", 65536}, {"end", 65636}}},
                            {"headers", {{"Origin", origin_}}}});
            ids.push_back(call_id);
        }
        return ids;
    }

    std::unique_ptr<HeldRangeServer> server_;
    std::string id_;
};

TEST_F(StalledPublisher, WaitingReadersHoldNoPoolThreadAndShareTheFetchsFailure) {
    // Handlers on one thread and two pool threads: one carries the held fetch, and the other
    // takes the reads' steps in the order they were sent. The limit never ends the fetch here.
    start({"--async-threads", "1", "--blocking-threads", "2", "--range-timeout-ms", "600000"});
    // The set-up failed, so without a server and a cache id the rest could only add misleading
    // errors.
    if (HasFatalFailure()) return;
    auto reads = post_reads(40);
    // The server has the request and is holding it, so from here on the fetch is known to be under
    // way.
    ASSERT_EQ(server_->line(std::chrono::seconds(20)), "held 1");
    // Other work runs meanwhile; and a cached read sent after the forty answers only once the
    // pool has taken each of them, so all of them wait for the held fetch now.
    auto other = harness_->call("read_dropped_files", {{"paths", json::array()}});
    EXPECT_TRUE(other.ok) << other.raw;
    EXPECT_EQ(other.raw, "[]");
    // The first five bytes came with the opening, so this read needs no request; it has to wait
    // only for its turn in the pool.
    auto cached = reader_call("read_captured_pdf_range", {{"cacheId", id_}, {"begin", 0}, {"end", 5}});
    EXPECT_TRUE(cached.ok) << cached.raw;
    EXPECT_EQ(cached.raw, "[37,80,68,70,45]");

    // What the server sends once released is not a byte range, so the fetch fails, and all forty
    // must receive that one failure.
    server_->release();
    for (int call_id : reads) {
        auto a = harness_->wait(call_id, std::chrono::seconds(20));
        EXPECT_FALSE(a.ok) << a.raw;
        EXPECT_EQ(a.value, "Server did not return a PDF byte range.");
    }
    // A second "held" line would mean that a waiting reader had started a request of its own.
    EXPECT_EQ(server_->rest(), "") << "one range request answered every reader";
}

// A fetch that throws (here once the held answer is in, as a failed allocation would) is a
// failed fetch: its reader and the thirty-nine waiting behind it are answered with the failure,
// and a reader that comes afterwards makes a request of its own instead of waiting for ever.
TEST_F(StalledPublisher, AFetchThatThrowsAnswersItsWaitersAndFreesTheSource) {
    start({"--async-threads", "1", "--blocking-threads", "2", "--range-timeout-ms", "600000"});
    if (HasFatalFailure()) return;
    // Arms the fault before the reads are sent, so that it strikes their shared fetch.
    ASSERT_TRUE(harness_->call("test_range_fetch_fault").ok);
    auto reads = post_reads(40);
    ASSERT_EQ(server_->line(std::chrono::seconds(20)), "held 1");
    // Answered only once the pool has taken each of the forty, so all of them wait now.
    auto cached = reader_call("read_captured_pdf_range", {{"cacheId", id_}, {"begin", 0}, {"end", 5}});
    EXPECT_EQ(cached.raw, "[37,80,68,70,45]");

    server_->release();
    // One deadline shared by all forty, so readers that were left unanswered would cost a minute
    // in total and not a timeout each.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int call_id : reads) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed `left` is negative, so it is raised to zero and the answer
        // is merely looked for.
        auto a = harness_->wait(call_id, std::max(left, std::chrono::milliseconds(0)));
        EXPECT_FALSE(a.ok) << a.raw;
        EXPECT_EQ(a.value, "Unable to retrieve PDF range.");
    }
    EXPECT_EQ(server_->rest(), "") << "one range request answered every reader";

    // Asks for the same bytes again. The different error text shows that the failure was not
    // remembered: this read went to the server and got its own refusal, and the "held 2" line
    // confirms the second request.
    auto later = reader_call("read_captured_pdf_range", {{"cacheId", id_}, {"begin", 65536}, {"end", 65636}});
    EXPECT_FALSE(later.ok);
    EXPECT_EQ(later.value, "Server did not return a PDF byte range.") << later.raw;
    EXPECT_EQ(server_->line(std::chrono::seconds(20)), "held 2");
}

// The server is never released in this test, so only the limit of 1500 ms can end the fetch. The
// readers behind it must fail along with it and not each begin a new wait.
TEST_F(StalledPublisher, ReadsOfAStalledChunkEndWithinAboutOneLimit) {
    start({"--range-timeout-ms", "1500"});
    if (HasFatalFailure()) return;
    auto reads = post_reads(40);
    // Forty requests one after another would take a minute.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int call_id : reads) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto a = harness_->wait(call_id, std::max(left, std::chrono::milliseconds(0)));
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, "Unable to retrieve PDF range.");
    }
}

// The capture is still read by ranges when the export starts, so the file has to be put together
// from fetched parts, unlike the export after a recovery.
TEST_F(CapturedPdf, ExportWritesTheDocumentFromItsRanges) {
    fixture_->set({{"/pdf/2301.12345", {{"body_file", doc_path_.string()}, {"range", true}, {"etag", "\"v1\""}}}});
    auto [label, id] = open_capture(std::string("https://") + kHostB + "/pdf/2301.12345");
    auto dest = home_.path() / "export.pdf";
    auto saved = reader_call("save_external_pdf_preview", {{"cacheId", id}, {"destinationPath", dest.string()}});
    ASSERT_TRUE(saved.ok) << saved.raw;
    EXPECT_EQ(read_file(dest), document_);
    EXPECT_EQ(mode_of(dest), 0600u);
    // Once written, the reader is pointed at the local file.
    auto preview = reader_call("get_captured_pdf_preview", {{"cacheId", id}});
    // The export leaves a complete local copy, so the preview now gives a path and no longer
    // offers ranges.
    EXPECT_TRUE(preview.value.contains("path")) << preview.raw.substr(0, 200);
    EXPECT_FALSE(preview.value.contains("range"));
    // The right id and origin do not help from another tab; exporting is tied to the reader just
    // as reading is.
    auto refused = reader_call("save_external_pdf_preview", {{"cacheId", id}, {"destinationPath", dest.string()}}, "app");
    EXPECT_EQ(refused.value, "Captured PDF is only available to its local reader");
}

// Opening a capture already makes a range request, so a bad answer fails the opening itself and no
// reader is needed to see the error.
TEST_F(CapturedPdf, BadRangeAnswersAreRefused) {
    // `route` holds only what differs from a good answer. The total with a plus sign is the true
    // size, 1572987, so it is refused for its form alone; 104857601 is one byte over 100 MiB and
    // is refused although it is well formed.
    struct Case {
        json route;
        std::string error;
    } cases[] = {
        {{{"etag", "W/\"v1\""}}, "PDF ranges require a stable strong ETag."},
        {{{"etag", ""}}, "PDF ranges require a stable strong ETag."},
        {{{"etag", "\"v1\""}, {"total_text", "*"}}, "Invalid PDF Content-Range."},
        {{{"etag", "\"v1\""}, {"total_text", "+1572987"}}, "Invalid PDF Content-Range."},
        {{{"etag", "\"v1\""}, {"total_text", "104857601"}}, "PDF Content-Range does not match the requested bytes."},
        {{{"etag", "\"v1\""}, {"length_delta", 1}, {"body_cut", 65536}}, "PDF range response has an incorrect length."},
        {{{"etag", "\"v1\""}, {"range", false}}, "Server did not return a PDF byte range."},
        {{{"etag", "\"v1\""}, {"headers", {{"Content-Encoding", "gzip"}}}}, "Encoded PDF byte ranges are unsupported."},
    };
    for (const auto& c : cases) {
        json route = {{"body_file", doc_path_.string()}, {"range", true}};
        // Lays the case over the good route: keys it repeats, such as `range`, replace the
        // defaults and the others are added.
        route.update(c.route);
        fixture_->set({{"/pdf/2301.12345", route}});
        auto a = harness_->call("test_capture_pdf",
                                {{"url", std::string("https://") + kHostB + "/pdf/2301.12345"}, {"filename", "x.pdf"}});
        EXPECT_FALSE(a.ok) << c.route.dump();
        EXPECT_EQ(a.value, c.error) << c.route.dump();
    }
    // Redirects: four hops within the publisher are followed, a fifth is not.
    json hops;
    // Builds a chain from 12340 to 12345, each address pointing at the next, with the document at
    // the end. The starting address thus sets the number of hops: 12341 needs four and 12340 needs
    // five.
    for (int i = 0; i < 5; ++i) {
        hops["/pdf/2301.1234" + std::to_string(i)] = {{"redirect", "/pdf/2301.1234" + std::to_string(i + 1)}};
    }
    hops["/pdf/2301.12345"] = {{"body_file", doc_path_.string()}, {"range", true}, {"etag", "\"v1\""}};
    // Leads to a host that is not in --publisher-hosts. The answer is the same as for one hop too
    // many: the redirect is not followed, and what is left is not a byte range.
    hops["/pdf/2301.99999"] = {{"redirect", "https://files.test/pdf/2301.12345"}};
    fixture_->set(hops);
    auto four = harness_->call("test_capture_pdf",
                               {{"url", std::string("https://") + kHostB + "/pdf/2301.12341"}, {"filename", "x.pdf"}});
    EXPECT_TRUE(four.ok) << four.raw;
    auto five = harness_->call("test_capture_pdf",
                               {{"url", std::string("https://") + kHostB + "/pdf/2301.12340"}, {"filename", "x.pdf"}});
    EXPECT_EQ(five.value, "Server did not return a PDF byte range.");
    auto away = harness_->call("test_capture_pdf",
                               {{"url", std::string("https://") + kHostB + "/pdf/2301.99999"}, {"filename", "x.pdf"}});
    EXPECT_EQ(away.value, "Server did not return a PDF byte range.");
}

}  // namespace
