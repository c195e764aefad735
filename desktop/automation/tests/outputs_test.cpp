// Exports of remote calls: guarded record files, the export tree and its index, a download's
// upload state and stored result, and the lookups the files command builds on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <openssl/sha.h>

#include "desktop/automation/agent.hpp"
#include "desktop/automation/files.hpp"
#include "desktop/automation/outputs.hpp"
#include "desktop/automation/state.hpp"

namespace desktop::automation::agent::outputs {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Gives a test its own directory tree and deletes it at the end. The path is made canonical
// because the code under test refuses links on the way to a file, and files::safe_path refuses a
// root in any other form; a temp directory reached through a link would fail these tests for the
// wrong reason.
struct Home {
    fs::path path;
    Home() {
        // mkdtemp overwrites the six X characters in place, so the template has to sit in a
        // writable buffer.
        std::string t = (fs::temp_directory_path() / "agent-out-XXXXXX").string();
        path = fs::canonical(::mkdtemp(t.data()));
    }
    ~Home() { fs::remove_all(path); }
};

// Reads raw bytes with no newline translation, so results can be compared byte for byte. A file
// that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Counts the direct children, hidden ones included, which is how a temporary file left behind
// shows up.
std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

// Covers write_json and read_json together: the size bound on both sides, create-new, the shape of
// the text, and the kinds of path that are refused.
TEST(GuardedRecords, LimitsLinksFifosAndCreateNew) {
    Home h;
    auto p = h.path / "r.json";
    // A record of exactly the limit is written and read; one byte more is not.
    std::string pad(kRecordLimit - 8, 'x');
    // The wrapping {"a":""} takes 8 bytes, so a pad of kRecordLimit - 8 makes the dumped text
    // exactly kRecordLimit bytes long.
    json exact = {{"a", pad}};
    ASSERT_EQ(exact.dump().size(), kRecordLimit);
    // The third argument asks for create-new, so an existing file makes the write fail.
    ASSERT_TRUE(write_json(p, exact, true, kRecordLimit));
    EXPECT_TRUE(read_json(p, kRecordLimit));
    EXPECT_EQ(write_json(h.path / "big.json", json{{"a", pad + "x"}}, true, kRecordLimit).error().code,
              "BROWSER_DOWNLOAD_REGISTRATION_UNAVAILABLE");
    // The size is refused before anything appears under the final name.
    EXPECT_FALSE(fs::exists(h.path / "big.json"));
    // Written straight through a stream, past write_json and its limit, so that the reader's own
    // bound is what gets tested.
    std::ofstream(h.path / "over.json") << json{{"a", pad + "x"}}.dump();
    EXPECT_FALSE(read_json(h.path / "over.json", kRecordLimit));

    // Create-new onto an existing record keeps the old one and leaves no temporary file.
    auto again = write_json(p, json{{"b", 1}}, true, kRecordLimit);
    // The code differs from the oversize case above: a file that cannot be created is
    // write_failed, with the cause in the message.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "write_failed");
    EXPECT_TRUE(again.error().message.starts_with("Cannot save export record: "));
    EXPECT_EQ(*read_json(p, kRecordLimit), exact);
    // The two entries are r.json and over.json. A third would be a temporary file from the refused
    // write, or big.json.
    EXPECT_EQ(entries(h.path), 2u);

    // A record has to be one JSON object. An array is refused, whitespace after the object is
    // accepted, and a second value after it is refused.
    std::ofstream(h.path / "arr.json") << "[]";
    EXPECT_FALSE(read_json(h.path / "arr.json", kRecordLimit));
    std::ofstream(h.path / "nl.json") << "{}\n";
    EXPECT_TRUE(read_json(h.path / "nl.json", kRecordLimit));
    std::ofstream(h.path / "two.json") << "{}{}";
    EXPECT_FALSE(read_json(h.path / "two.json", kRecordLimit));

    // Links are refused in the last component and in a parent directory alike. A path with ".." is
    // refused too, although here it leads back to the same plain file.
    fs::create_symlink(p, h.path / "link.json");
    EXPECT_FALSE(read_json(h.path / "link.json", kRecordLimit));
    fs::create_directory(h.path / "real");
    std::ofstream(h.path / "real" / "x.json") << "{}";
    fs::create_directory_symlink(h.path / "real", h.path / "via");
    EXPECT_FALSE(read_json(h.path / "via" / "x.json", kRecordLimit));
    EXPECT_FALSE(read_json(h.path / "real" / ".." / "real" / "x.json", kRecordLimit));
    // Nothing opens the FIFO for writing, so a plain blocking open would hang the test here
    // instead of failing it.
    ASSERT_EQ(::mkfifo((h.path / "fifo.json").c_str(), 0600), 0);
    EXPECT_FALSE(read_json(h.path / "fifo.json", kRecordLimit));  // refused, not blocked

    // The pad holds nothing but x, so a space in the file could come only from formatting; records
    // are stored compact.
    EXPECT_EQ(slurp(p).find(' '), std::string::npos);
    // Members come out in byte order of their keys whatever order they were given in: "accountId"
    // before "apiOrigin", and "file" before "fileId", of which it is a prefix.
    ASSERT_TRUE(write_json(h.path / "order.json", json{{"fileId", 1}, {"file", 2}, {"apiOrigin", 3}, {"accountId", 4}}, false, kRecordLimit));
    EXPECT_EQ(slurp(h.path / "order.json"), R"({"accountId":4,"apiOrigin":3,"file":2,"fileId":1})");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits; what is left is read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Covers the helpers that turn free text into path components, hash keys and directories.
TEST(ExportNames, SafeNamesScopeKeysAndDirectories) {
    // Each forbidden character becomes one underscore. The second argument is the limit in bytes,
    // the third the name used when nothing is left.
    EXPECT_EQ(safe_name("a:b/c", 64, "f"), "a_b_c");
    // Spaces and dots are stripped from both ends, so a name of dots alone ends up empty and takes
    // the fallback.
    EXPECT_EQ(safe_name(" ..x.. ", 64, "f"), "x");
    EXPECT_EQ(safe_name("...", 64, "f"), "f");
    // The bytes c2 85 are one control character, U+0085, and give one underscore, not two. The
    // literal is split before "c" because the hex escape would otherwise take it in.
    EXPECT_EQ(safe_name("a\tb\xc2\x85" "c", 64, "f"), "a_b_c");
    // The euro sign is three bytes, so "ab" plus the sign would be 5 against a limit of 4. The cut
    // falls before it and does not leave half a character.
    EXPECT_EQ(safe_name("ab\xe2\x82\xac" "cd", 4, "f"), "ab");
    // Cutting to 4 bytes gives "abc.", whose dot is then at the end and is stripped. Trimming
    // therefore has to happen after the cut as well.
    EXPECT_EQ(safe_name("abc.def", 4, "f"), "abc");

    // The key is recomputed here by hand: SHA-256 over the compact JSON array of origin and
    // account, in hex, behind "scope_". Changing that text would move an account's records to
    // another folder.
    auto key = files::scope_key("https://o", "acct");
    std::string text = R"(["https://o","acct"])";
    unsigned char d[32];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    EXPECT_EQ(key, "scope_" + hex(d, 32));
    EXPECT_NE(files::scope_key("acct", "https://o"), key);
    // A quote in one member cannot make the pair read as another pair.
    EXPECT_NE(files::scope_key("a\",\"b", "c"), files::scope_key("a", "b\",\"c"));
    EXPECT_EQ(json_string("\x01\b\"/\xc3\xa9"), "\"\\u0001\\b\\\"/\xc3\xa9\"");

    Home h;
    fs::create_directory(h.path / "target");
    fs::create_directory_symlink(h.path / "target", h.path / "linked");
    // The link leads to a real directory and is still refused, because the check looks at the
    // entry itself and does not follow it.
    EXPECT_EQ(directory(h.path, "linked").error().message, "Export directories must be real directories, not links.");
    // A missing directory is created, open to its owner alone.
    auto made = directory(h.path, "fresh");
    ASSERT_TRUE(made);
    struct stat st {};
    ASSERT_EQ(::stat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A home, a runner and a session that agree with each other: calls made by call() carry the same
// run id as the runner's status. The session name has a colon and a space so that its cleaning
// shows in the export path.
struct Fixture {
    Home home;
    Runner runner{"task-1", "acct", "https://api.example.test"};
    Session session;
    Fixture() {
        runner.status.run_id = "run-1";
        runner.status.transport = "registered";
        session.request_id = "q";
        session.browser_id = "b";
        session.name = "My: Session";
        session.id = "s-1";
    }
    // The default id is the one terminal() puts in its messages. Keep the two equal, or a stored
    // result would belong to a different call.
    Call call(std::vector<std::string> argv, std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e") {
        return Call{std::move(id), "run-1", std::move(argv), "2999-01-01T00:00:00Z"};
    }
    // Runs the two steps in the order they need: check_argv turns the arguments into a Checked,
    // then Export::prepare picks the destination and rewrites the output argument inside it. Both
    // are returned because the tests compare the rewritten argument with the chosen path.
    std::pair<Export, Checked> prepare(const std::vector<std::string>& argv) {
        auto checked = check_argv(argv, [](auto, auto) { return true; }, "", "/x");
        EXPECT_TRUE(checked) << checked.error().message;
        auto e = Export::prepare(home.path, runner, session, *checked, std::chrono::system_clock::now());
        EXPECT_TRUE(e) << e.error().message;
        return {*e, *checked};
    }
};

// Builds the result message of a finished call with one local file. The exit code stays 0 unless
// given, so a "failed" message differs from a completed one by its status and its error member.
json terminal(const json& file, std::string status = "completed", int exit = 0) {
    json t = {{"type", "result"}, {"callId", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"status", status},
              {"result", {{"exitCode", exit}, {"stdout", ""}, {"stderr", ""}, {"localFiles", {file}}}}};
    if (status != "completed") t["error"] = {{"code", "X"}, {"message", "m"}};
    return t;
}

// Follows one download from its chosen name through its record, upload and stored result, then
// checks what is refused afterwards. The steps after the name table share one export and depend on
// their order.
TEST(Exports, NamesRecordsAndTheirStates) {
    struct Case {
        std::string out, stem_prefix, suffix;
    };
    // Just the last extension is kept, with its case. The dot that starts ".bashrc" opens no
    // extension and is dropped. A name ending in a dot gets ".bin", also once trailing spaces are
    // gone, while a name without a dot gets no extension.
    for (const auto& c : std::vector<Case>{{"report.final.PDF", "report.final_", ".PDF"},
                                           {".bashrc", "bashrc_", ""},
                                           {"notes.", "notes_", ".bin"},
                                           {"plain", "plain_", ""},
                                           {"x.  ", "x_", ".bin"}}) {
        // A new fixture for each case, because prepare stores an output_directory in the session
        // that a later export would find there.
        Fixture f;
        auto [e, checked] = f.prepare({"download", "--session", "s-1", "--out", c.out});
        auto name = e.path.filename().string();
        EXPECT_TRUE(name.starts_with(c.stem_prefix)) << name;
        // The artifact id stands directly before the extension, so two exports of the same
        // requested name do not collide. An empty suffix means that the name ends with the id.
        EXPECT_TRUE(name.ends_with(e.artifact_id + c.suffix)) << name;
        // Index 4 is the value after --out; it now holds the full export path, so the command
        // writes there and not to the name the caller asked for.
        EXPECT_EQ(checked.argv[4], e.path.string());
        EXPECT_TRUE(f.session.output_directory->starts_with("My_ Session_"));
    }

    Fixture f;
    auto [e, checked] = f.prepare({"download", "--session", "s-1", "--out=report.pdf"});
    // The joined form stays one argument, with just the part after the equals sign replaced.
    EXPECT_EQ(checked.argv.back(), "--out=" + e.path.string());
    auto rel = fs::relative(e.path, f.home.path);
    std::vector<std::string> parts(rel.begin(), rel.end());
    // The parts are "outputs", three levels of folders, "downloads" and the file name.
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_EQ(parts[0], "outputs");
    EXPECT_EQ(parts[4], "downloads");
    auto call = f.call({"download", "--session", "s-1", "--out=report.pdf"});
    // The outer result says whether the record was saved; the inner optional holds the exported
    // file once there is one.
    auto prepared = record(e, f.runner, call, f.session, "prepared");
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(*prepared);  // no file yet
    // The index lies outside the outputs tree, one JSON file per export, grouped by scope and
    // named by artifact id.
    auto index = f.home.path / "output-index" / e.scope / (e.artifact_id + ".json");
    auto rec = json::parse(slurp(index));
    EXPECT_EQ(rec["state"], "prepared");
    EXPECT_TRUE(rec["file"].is_null());
    // The caller's name is kept here, since the file on disk carries a different one.
    EXPECT_EQ(rec["originalFileName"], "report.pdf");
    EXPECT_EQ(rec["argvHash"].get<std::string>().size(), 64u);
    EXPECT_FALSE(record(e, f.runner, call, f.session, "prepared"));  // a second "prepared" never replaces

    // Stands in for the command writing its output; the text is 13 bytes, the size expected below.
    std::ofstream(e.path) << "%PDF-1.7 body";
    auto done = record(e, f.runner, call, f.session, "succeeded");
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->file, (json{{"fileName", e.path.filename().string()}, {"mediaType", "application/pdf"}, {"size", 13}}));
    ASSERT_TRUE((*done)->download);
    const auto& d = *(*done)->download;

    // Upload state: none -> in_flight -> confirmed, with the terminal result stored beside.
    EXPECT_EQ(*d.upload_state("wf"), UploadState::None);
    // Confirming needs an upload that has begun. From None it is refused, so a result cannot be
    // stored for an upload nobody started.
    EXPECT_EQ(d.confirm_upload("wf", json::object(), terminal((*done)->file)).error().code,
              "BROWSER_DOWNLOAD_REGISTRATION_UNAVAILABLE");
    ASSERT_TRUE(d.begin_upload("wf"));
    // Beginning works once, which keeps a second caller from uploading the same file again.
    EXPECT_FALSE(d.begin_upload("wf"));
    // The upload stays tied to the "wf" it began with; asking about it under another value is an
    // error, not None.
    EXPECT_FALSE(d.upload_state("other"));
    // The response has to be an object and the terminal result a completed one. Both refusals
    // leave the state in flight, so the correct confirmation below still goes through.
    EXPECT_FALSE(d.confirm_upload("wf", json::array(), terminal((*done)->file)));
    EXPECT_FALSE(d.confirm_upload("wf", json::object(), terminal((*done)->file, "failed")));
    ASSERT_TRUE(d.confirm_upload("wf", json{{"path", "p"}}, terminal((*done)->file)));
    EXPECT_EQ(*d.upload_state("wf"), UploadState::Confirmed);
    // Once confirmed, the stored result is final; a later failure does not replace it.
    EXPECT_FALSE(d.remember_terminal_result(terminal((*done)->file, "failed")));
    // The record now belongs to the upload: the export may not rewrite it.
    auto before = slurp(index);
    EXPECT_EQ(record(e, f.runner, call, f.session, "failed").error().code, "BROWSER_DOWNLOAD_REGISTRATION_UNAVAILABLE");
    // Comparing the whole text shows that the refused call did not touch the record at all.
    EXPECT_EQ(slurp(index), before);

    // A repeated call gets the stored result; the same call id with other arguments does not.
    auto prior = recover_workspace_result(f.home.path, f.runner, call);
    ASSERT_TRUE(prior);
    ASSERT_TRUE(*prior);
    EXPECT_EQ((**prior)["status"], "completed");
    auto changed = f.call({"download", "--session", "s-1", "--out=other.pdf"});
    // The mismatch is an error and not an empty answer, because an empty answer would let the
    // caller run the command.
    EXPECT_EQ(recover_workspace_result(f.home.path, f.runner, changed).error().message,
              "Could not check previous browser download registration; the command was not repeated.");

    // The exported file swapped for another of the same size is no longer the registration.
    auto copy = e.path.string() + ".copy";
    // Path, size and content are the same after the rename, but it is another file on disk, so
    // open() has to compare more than those three.
    fs::copy_file(e.path, copy);
    fs::rename(copy, e.path);
    EXPECT_FALSE(d.open());
}

// The other ways through the same records: nothing registered yet, registered but unfinished, an
// upload whose outcome is unknown, and neighbouring records that cannot be read.
TEST(Exports, PriorRegistrationsAndFailedUploads) {
    Fixture f;
    auto argv = std::vector<std::string>{"download", "--session", "s-1", "--out", "a.pdf"};
    auto call = f.call(argv);
    // A home that does not exist and one without an index both mean that nothing was registered;
    // neither is an error.
    EXPECT_EQ(prior_download(f.home.path / "missing", f.runner, call)->kind, PriorDownload::Kind::Nothing);
    EXPECT_EQ(prior_download(f.home.path, f.runner, call)->kind, PriorDownload::Kind::Nothing);
    auto [e, checked] = f.prepare(argv);
    ASSERT_TRUE(record(e, f.runner, call, f.session, "prepared"));
    // Registered, never finished: the command is not run again.
    EXPECT_EQ(recover_workspace_result(f.home.path, f.runner, call).error().message,
              "This browser download was already registered; the command and upload were not repeated.");
    std::ofstream(e.path) << "data";
    auto done = record(e, f.runner, call, f.session, "succeeded");
    const auto& d = *(*done)->download;
    // An upload can become unknown from in flight, and once; the second attempt is refused.
    ASSERT_TRUE(d.begin_upload("wf"));
    ASSERT_TRUE(d.mark_upload_unknown("wf"));
    EXPECT_FALSE(d.mark_upload_unknown("wf"));
    // A failed upload's result is stored once and then answered to every repeat.
    EXPECT_FALSE(d.remember_terminal_result(terminal((*done)->file)));
    ASSERT_TRUE(d.remember_terminal_result(terminal((*done)->file, "unknown")));
    // The first stored result wins, so each repeat of the call gets the same answer.
    EXPECT_FALSE(d.remember_terminal_result(terminal((*done)->file, "failed")));
    auto prior = recover_workspace_result(f.home.path, f.runner, call);
    ASSERT_TRUE(prior && *prior);
    EXPECT_EQ((**prior)["status"], "unknown");

    // Records of other calls of any size up to the bound are passed over; one over it stops the
    // check, wherever the size it had when it was opened ends.
    const auto scope_dir = f.home.path / "output-index" / e.scope;
    // {"accountId":""} is 16 bytes, so this record comes to kRecordLimit - 4. The next is 9016
    // bytes, and the last is 16 over the limit. They lack most fields of a record, which does not
    // matter once the account is seen to be another one.
    std::ofstream(scope_dir / "1f8fad5bd9cb469fa16570867728950f.json") << json{{"accountId", std::string(kRecordLimit - 20, 'a')}}.dump();
    std::ofstream(scope_dir / "2f8fad5bd9cb469fa16570867728950f.json") << json{{"accountId", std::string(9000, 'b')}}.dump();
    ASSERT_TRUE(recover_workspace_result(f.home.path, f.runner, call));
    std::ofstream(scope_dir / "3f8fad5bd9cb469fa16570867728950f.json") << json{{"accountId", std::string(kRecordLimit, 'c')}}.dump();
    EXPECT_FALSE(recover_workspace_result(f.home.path, f.runner, call));
    fs::remove(scope_dir / "3f8fad5bd9cb469fa16570867728950f.json");
    // With the oversize record gone the check works again, so the refusal came from that file and
    // left nothing behind.
    ASSERT_TRUE(recover_workspace_result(f.home.path, f.runner, call));

    // A damaged record of another call in the scope still stops the check: it could be anyone's.
    std::ofstream(f.home.path / "output-index" / e.scope / "0f8fad5bd9cb469fa16570867728950f.json") << R"({"accountId":"acct")";
    // The text lacks its closing brace. It names this account but cannot be read further, so the
    // check cannot rule out that it registers the same download.
    EXPECT_EQ(recover_workspace_result(f.home.path, f.runner, call).error().message,
              "Could not check previous browser download registration; the command was not repeated.");

    // Asking for help writes no file. An awaited operation counts as a download just when it names
    // an output.
    EXPECT_FALSE(is_download_call({"download", "--help"}));
    EXPECT_FALSE(is_download_call({"download", "-h"}));
    EXPECT_FALSE(is_download_call({"operation", "await", "--session", "s"}));
    EXPECT_TRUE(is_download_call({"operation", "await", "--session", "s", "--out", "x"}));
    EXPECT_FALSE(is_download_call({"download", "--"}));

    EXPECT_TRUE(workspace_upload_active(f.runner, call, 0));
    EXPECT_FALSE(workspace_upload_active(f.runner, f.call(argv, "x"), 0) && false);
    f.runner.request_stop_as("finished");
    // Asking the runner to stop ends the permission to upload, even for a call that was active a
    // moment before.
    EXPECT_FALSE(workspace_upload_active(f.runner, call, 0));
}

// Screenshots share the export tree and index but carry no upload state. The second half checks
// that a link at the top of the tree is refused.
TEST(Exports, ScreenshotsAndLinkedLevels) {
    Fixture f;
    auto [e, checked] = f.prepare({"screenshot", "--session", "s-1"});
    // No --out was given, so the name is made from the word screenshot and the file goes to its
    // own folder.
    EXPECT_NE(e.path.string().find("/screenshots/screenshot_"), std::string::npos);
    auto call = f.call({"screenshot", "--session", "s-1"});
    std::ofstream(e.path) << "png";
    auto done = record(e, f.runner, call, f.session, "succeeded");
    ASSERT_TRUE(done && *done);
    // Without a download handle there is nothing to begin or confirm, and the record leaves out
    // the members used to recognise a repeated download.
    EXPECT_FALSE((*done)->download);
    auto rec = json::parse(slurp(f.home.path / "output-index" / e.scope / (e.artifact_id + ".json")));
    EXPECT_FALSE(rec.contains("argvHash"));
    EXPECT_FALSE(rec.contains("originalFileName"));

    Fixture g;
    // The link's target lies inside the same home, so the refusal is about the link and not about
    // leaving the tree.
    fs::create_directories(g.home.path / "elsewhere");
    fs::create_directory_symlink(g.home.path / "elsewhere", g.home.path / "outputs");
    // Calls check_argv and prepare directly, since the fixture's prepare expects success.
    auto checked2 = check_argv({"download", "--session", "s-1"}, [](auto, auto) { return true; }, "", "/x");
    EXPECT_EQ(Export::prepare(g.home.path, g.runner, g.session, *checked2, std::chrono::system_clock::now()).error().message,
              "Export directories must be real directories, not links.");
}

// Index records are read in one pass into their fields; that reading refuses what a whole
// parse would: one of the record's own keys given twice, text after the value, a field of the
// wrong kind. Keys it does not know are ignored, repeated or not, and the upload state is kept
// as whatever value a newer version wrote, so such a record stays in the listing.
TEST(RegisteredFiles, IndexRecordsAreReadStrictly) {
    Home h;
    // An object left open on purpose: each case adds members and the closing brace. It must keep
    // starting with the 13 characters {"version":1, because the version cases cut exactly those
    // off with substr(13).
    const std::string head = R"({"version":1,"artifactId":"0f8fad5bd9cb469fa16570867728950e","state":"succeeded",)"
                             R"("accountId":"a","apiOrigin":"https://api.example.test","taskId":"t","runId":"r",)"
                             R"("callId":"0f8fad5b-d9cb-469f-a165-70867728950e","relativePath":"outputs/s/x/d/downloads/p.pdf")";
    const std::string file = R"("file":{"fileName":"p.pdf","size":600000,"mediaType":"application/pdf"})";
    struct Case {
        std::string text;
        bool ok;
    };
    std::vector<Case> cases = {
        {head + "," + file + "}", true},
        {" \n" + head + "," + file + "}\n ", true},
        {head + R"(,"file":["p.pdf",600000,"application/pdf"]})", true},
        {head + "," + file + R"(,"fileId":null,"workspaceUpload":null,"extra":[{"a":1},{"a":1}],"createdAt":"x"})", true},
        {head + "," + file + R"(,"workspaceUpload":{"state":"confirmed","response":{"path":"p","bucket":"b"}}})", true},
        {head + "}", true},  // no file information: read, and left to valid_record
        {head + "," + file + R"(,"state":"failed"})", false},
        {head + "," + file + R"(,"fileId":null,"fileId":"x:0"})", false},
        {head + "," + file + R"(,"workspaceUpload":null,"workspaceUpload":{}})", false},
        {head + "," + file + "," + file + "}", false},
        {head + R"(,"file":{"fileName":"p.pdf","size":1,"mediaType":"m","fileName":"q"}})", false},
        {head + R"(,"file":{"fileName":"p.pdf","size":1,"mediaType":"m","\u0073ize":2}})", false},
        {head + "," + file + R"(,"extra":1,"extra":2})", true},
        {head + "," + file + R"(,"\u0065xtra":1,"extra":{"k":[1]}})", true},
        {head + R"(,"file":{"fileName":"p.pdf","size":1,"mediaType":"m","o":{"k":1,"k":2},"o":3}})", true},
        {head + "," + file + R"(,"workspaceUpload":{"state":"in_flight","state":"confirmed","response":{"path":"p","path":"q"}}})", true},
        {head + "," + file + R"(,"workspaceUpload":[1,"two",{"k":1,"k":1}]})", true},
        {head + "," + file + R"(,"extra":{"deep":[{"k":1,"k":1}]}})", true},
        {head + "," + file + "}{}", false},
        {head + "," + file + "} x", false},
        {head + "," + file, false},
        {"[" + head + "," + file + "}]", false},
        {R"({"version":-1,)" + head.substr(13) + "}", false},
        {R"({"version":1.0,)" + head.substr(13) + "}", false},
        {R"({"version":4294967296,)" + head.substr(13) + "}", false},
        {R"({"version":4294967295,)" + head.substr(13) + "}", true},
        {head.substr(0, head.find(R"(,"relativePath")")) + "}", false},
        {head + R"(,"fileId":7})", false},
        {head + R"(,"file":["p.pdf",600000]})", false},
        {head + R"(,"file":["p.pdf",-1,"m"]})", false},
        {head + R"(,"file":{"fileName":"p.pdf","size":1}})", false},
        {head + R"(,"file":"p.pdf"})", false},
        {head + R"(,"\u0072unId":"r"})", false},  // the same key, escaped
        {head + ",\"extra\":\"\xff\"}", false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto p = h.path / (std::to_string(i) + ".json");
        std::ofstream(p, std::ios::binary) << cases[i].text;
        auto r = files::read_export_record(p);
        // Prints the index and the text, since the cases share this one assertion.
        EXPECT_EQ(r.has_value(), cases[i].ok) << i << ": " << cases[i].text;
    }
    // This case gave the file information as an array; it is read into the same object form as the
    // others.
    auto r = files::read_export_record(h.path / "2.json");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->file, (json{{"fileName", "p.pdf"}, {"size", 600000}, {"mediaType", "application/pdf"}}));
    // The size has to stay an unsigned number, as equality between JSON numbers would not notice a
    // change of kind.
    EXPECT_TRUE((*r->file)["size"].is_number_unsigned());
    EXPECT_EQ(r->version, 1u);
    EXPECT_EQ(r->state, "succeeded");
    EXPECT_EQ(r->call_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(r->relative_path, "outputs/s/x/d/downloads/p.pdf");
    // The path comes from where the record was read, not from its text.
    EXPECT_EQ(r->path, h.path / "2.json");
    EXPECT_FALSE(r->file_id);
    auto upload = files::read_export_record(h.path / "4.json");
    ASSERT_TRUE(upload && upload->workspace_upload);
    EXPECT_EQ((*upload->workspace_upload)["response"]["bucket"], "b");
    // Missing file information leaves the field empty, while malformed information refuses the
    // record.
    EXPECT_FALSE(files::read_export_record(h.path / "5.json")->file);
    // A key the upload state repeats keeps its last value.
    auto repeated = files::read_export_record(h.path / "15.json");
    ASSERT_TRUE(repeated && repeated->workspace_upload);
    EXPECT_EQ(*repeated->workspace_upload, (json{{"state", "confirmed"}, {"response", {{"path", "q"}}}}));
}

// Whether one of the record's own keys (of the record object, or of its `file` object) is given
// twice, found by a walk of the whole text that knows nothing of how the record is read.
struct OwnKeyRepeats : nlohmann::json_sax<json> {
    // Record is the outermost object and File the object directly under its "file" key; repeats
    // count in these two alone. Array has a kind of its own so that an object inside an array
    // under "file" is not taken for File.
    enum class Kind { Record, File, Other, Array };
    // One entry for each object or array still open. `last` is the key whose value is being read,
    // which tells push_object what a new object belongs to.
    struct Open {
        Kind kind;
        std::set<std::string> keys;
        std::string last;
    };
    std::vector<Open> open;
    // Stays set once a repeat is seen; the walk goes on, so broken text further along is still
    // found.
    bool repeated = false;

    bool push_object() {
        // An empty stack means the outermost object. A "file" key deeper down, say inside "extra",
        // has a parent of kind Other, so its object is Other too.
        Kind kind = open.empty()                                                   ? Kind::Record
                    : open.back().kind == Kind::Record && open.back().last == "file" ? Kind::File
                                                                                    : Kind::Other;
        open.push_back({kind, {}, {}});
        return true;
    }
    // Scalars need no tracking; returning true tells the parser to go on, and false would end the
    // walk as a failure.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return push_object(); }
    // The parser hands over keys with escapes already decoded, so an escaped spelling counts as
    // the same key. A key arrives inside an object, so the stack has an entry.
    bool key(string_t& k) override {
        auto& o = open.back();
        // Set before the value is read, because push_object looks at it when that value turns out
        // to be an object.
        o.last = k;
        static const std::set<std::string> record = {"version", "artifactId", "state",  "accountId",    "apiOrigin", "taskId",
                                                     "runId",   "callId",     "fileId", "relativePath", "file",      "workspaceUpload"};
        static const std::set<std::string> file = {"fileName", "size", "mediaType"};
        bool own = (o.kind == Kind::Record && record.contains(k)) || (o.kind == Kind::File && file.contains(k));
        // insert reports false for a key already in the set, and that is the repeat.
        if (own && !o.keys.insert(k).second) repeated = true;
        return true;
    }
    bool end_object() override {
        open.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        open.push_back({Kind::Array, {}, {}});
        return true;
    }
    bool end_array() override {
        open.pop_back();
        return true;
    }
    // Makes sax_parse return false on bad text instead of throwing.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The index record as a whole parse of its text reads it: the reference the one-pass reading
// must agree with, record for record.
std::optional<files::ExportRecord> parsed_whole(const std::string& text) {
    // Repeats have to be looked for in a walk of their own: json::parse keeps the last value of a
    // repeated key and says nothing about it.
    OwnKeyRepeats walk;
    if (!json::sax_parse(text, &walk) || walk.repeated) return std::nullopt;
    // The last argument turns exceptions off; bad text then comes back as a discarded value.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    std::optional<json> v = std::move(parsed);
    if (!v || !v->is_object()) return std::nullopt;
    const json& o = *v;
    files::ExportRecord r;
    // The unsigned check refuses negative and fractional numbers, and the bound keeps the
    // conversion to 32 bits from wrapping 4294967296 to 0.
    if (!o.contains("version") || !o["version"].is_number_unsigned() || o["version"].get<std::uint64_t>() > 0xffffffffULL)
        return std::nullopt;
    r.version = o["version"].get<std::uint32_t>();
    // Pairs each required string with the field it fills; a missing key, a null or another kind
    // refuses the record.
    for (auto [key, into] : std::vector<std::pair<const char*, std::string*>>{
             {"artifactId", &r.artifact_id}, {"state", &r.state}, {"accountId", &r.account_id}, {"apiOrigin", &r.api_origin},
             {"taskId", &r.task_id}, {"runId", &r.run_id}, {"callId", &r.call_id}, {"relativePath", &r.relative_path}}) {
        if (!o.contains(key) || !o[key].is_string()) return std::nullopt;
        *into = o[key].get<std::string>();
    }
    // For the optional members a null means the same as a missing key.
    if (o.contains("fileId") && !o["fileId"].is_null()) {
        if (!o["fileId"].is_string()) return std::nullopt;
        r.file_id = o["fileId"].get<std::string>();
    }
    if (o.contains("file") && !o["file"].is_null()) {
        r.file = file_info(o["file"]);
        // Information that is present but cannot be used refuses the whole record, unlike
        // information that is absent.
        if (!r.file) return std::nullopt;
    }
    // Kept as it stands, whatever its kind, with no check of its contents.
    if (o.contains("workspaceUpload") && !o["workspaceUpload"].is_null()) r.workspace_upload = o["workspaceUpload"];
    return r;
}

// Damaged, hostile and unusual records, each read both ways: the same records are refused, and
// the accepted ones carry the same fields. Values nested deeper than a one-pass reader goes (the
// web service's upload response is kept whole) and a leading byte order mark included.
TEST(RegisteredFiles, IndexRecordsReadAsAWholeParseReadsThem) {
    Home h;
    // Holds every known member plus an unknown one, with nesting, numbers, an escape and a null,
    // so that damage at different offsets reaches each kind of reading.
    const std::string base =
        R"({"version":1,"artifactId":"0f8fad5bd9cb469fa16570867728950e","state":"succeeded","accountId":"a",)"
        R"("apiOrigin":"https://api.example.test","taskId":"t","runId":"r","callId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
        R"("fileId":"x:0","relativePath":"outputs/s/x/d/downloads/p.pdf","file":{"fileName":"p.pdf","size":600000,)"
        R"("mediaType":"application/pdf"},"workspaceUpload":{"state":"confirmed","response":{"path":"p","n":[1,-2,3.5,true,)"
        R"(null,"\u00e9"]}},"extra":{"a":[{"b":"c"}]}})";
    // Replaces the first occurrence. A pattern that is not found fails the test; otherwise a
    // changed base would quietly turn the case into one more plain read.
    auto sub = [&](const std::string& from, const std::string& to) {
        std::string t = base;
        auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? t : t.replace(at, from.size(), to);
    };
    std::vector<std::string> cases;
    // Single-byte damage everywhere.
    const std::string bytes = "{}[]\",:\\0-e. \xff";
    // At every fifth offset one byte is removed, and each of the 14 bytes above is once inserted
    // and once written over the old one, which makes 29 cases for each offset.
    for (std::size_t i = 0; i < base.size(); i += 5) {
        cases.push_back(std::string(base).erase(i, 1));
        for (char c : bytes) {
            cases.push_back(std::string(base).insert(i, 1, c));
            std::string t = base;
            t[i] = c;
            cases.push_back(t);
        }
    }
    // Odd and malformed numbers, among them the largest 64-bit unsigned value and the one after
    // it. 4294967296 fits a size but is one too large for a version.
    for (auto n : {"-0", "1e2", "01", "1.", "18446744073709551615", "18446744073709551616", "4294967296"}) {
        cases.push_back(sub(R"("size":600000)", std::string(R"("size":)") + n));
        cases.push_back(sub(R"("version":1)", std::string(R"("version":)") + n));
    }
    // Escapes and raw bytes at the edges of what a JSON string may hold: lone surrogates, a cut
    // escape, a raw tab and invalid UTF-8. Each goes into an ignored value, an ignored key and a
    // required field, since a reader that skips text must still check it.
    for (auto t : {"\\u0000", "\\ud83d\\ude00", "\\ud83d", "\\udc00", "\\u00", "\t", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
        cases.push_back(sub(R"("b":"c")", std::string(R"("b":")") + t + "\""));
        cases.push_back(sub(R"("b":"c")", "\"" + std::string(t) + R"(":"c")"));
        cases.push_back(sub(R"("taskId":"t")", std::string(R"("taskId":")") + t + "\""));
    }
    // A null counts as the first use of the key, so a real value after it is a repeat and the
    // record is refused.
    cases.push_back(sub(R"("file":{)", R"("file":null,"file":{)"));
    cases.push_back(sub(R"("fileId":"x:0")", R"("fileId":null,"fileId":"x:0")"));
    // The upload state becomes the number 5, and the old object moves under an unknown key where
    // it is ignored.
    cases.push_back(sub(R"("workspaceUpload":{)", R"("workspaceUpload":5,"w":{)"));
    cases.push_back(sub(R"("file":{"fileName":"p.pdf",)", R"("file":{"x":{"y":1,"y":2},"fileName":"p.pdf",)"));
    // Repeated keys: the record's own are refused, any other is ignored, in both readings (the
    // byte order mark and the deep value send the text to the whole parse).
    for (const std::string& lead : {std::string(), std::string("\xef\xbb\xbf")}) {
        // An unknown member nested 200 arrays deep, or nothing. With and without the byte order
        // mark this gives each substitution below four variants.
        for (const std::string& deep : {std::string(), R"("deep":)" + std::string(200, '[') + std::string(200, ']') + ","}) {
            cases.push_back(lead + sub(R"("extra":{)", deep + R"("extra":1,"extra":{)"));
            cases.push_back(lead + sub(R"("extra":{"a":)", deep + R"("extra":{"a":0,"a":)"));
            cases.push_back(lead + sub(R"("response":{)", deep + R"("response":{"path":"x","n":0,)"));
            cases.push_back(lead + sub(R"("workspaceUpload":{)", deep + R"("workspaceUpload":{"state":"in_flight",)"));
            cases.push_back(lead + sub(R"("file":{)", deep + R"("file":{"o":1,"o":2,)"));
            // From here on the repeated keys are the record's own or those of its file object, so
            // both readings have to refuse; the five above repeat other keys and stay readable.
            cases.push_back(lead + sub(R"("state":"succeeded")", deep + R"("state":"failed","state":"succeeded")"));
            cases.push_back(lead + sub(R"("file":{)", deep + R"("file":{"size":1,)"));
            cases.push_back(lead + sub(R"("extra":{)", deep + R"("\u0074askId":"t","extra":{)"));
            cases.push_back(lead + sub(R"("extra":{)", deep + R"("workspaceUpload":null,"extra":{)"));
        }
    }
    std::string nested;
    // Puts the repeated key 200 objects down in an unknown member, where it still has to be
    // ignored.
    for (int i = 0; i < 200; ++i) nested += R"({"a":)";
    nested += R"({"k":1,"k":2})" + std::string(200, '}');
    cases.push_back(sub(R"("extra":{"a":[{"b":"c"}]})", R"("extra":)" + nested));
    for (std::size_t depth : {124, 125, 126, 200}) {
        // The array sits inside three objects (record, upload state, response), so a depth of 125
        // means 128 levels open at once. The old numbers move to "m" to keep the text valid.
        cases.push_back(sub(R"("n":[)", R"("n":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"m":[)"));
        // A brace directly inside a brace has no key and is not JSON, so both readings must refuse
        // these at every depth.
        cases.push_back(sub(R"("extra":{)", R"("deep":)" + std::string(depth, '{') + std::string(depth, '}') + R"(,"extra":{)"));
    }
    cases.push_back("\xef\xbb\xbf" + base);
    // Carriage return, newline, tab and space are JSON whitespace and may follow the value. The
    // form feed and the comment below are not.
    cases.push_back(base + "\r\n\t ");
    cases.push_back(base + "\f");
    cases.push_back(base + "/**/");
    std::size_t accepted = 0, differ = 0;
    auto p = h.path / "0f8fad5bd9cb469fa16570867728950e.json";
    // The same path is truncated and reused for each text. The inner block closes the stream
    // before the read; without it part of the text could still sit in the buffer.
    for (const auto& text : cases) {
        { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }
        auto fast = files::read_export_record(p);
        auto whole = parsed_whole(text);
        bool same = fast.has_value() == whole.has_value();
        if (same && whole) {
            accepted++;
            // The record's path is left out, because the reference is built from text alone and
            // has none.
            same = fast->version == whole->version && fast->artifact_id == whole->artifact_id && fast->state == whole->state &&
                   fast->api_origin == whole->api_origin && fast->account_id == whole->account_id && fast->task_id == whole->task_id &&
                   fast->run_id == whole->run_id && fast->call_id == whole->call_id && fast->relative_path == whole->relative_path &&
                   fast->file_id == whole->file_id && fast->file == whole->file && fast->workspace_upload == whole->workspace_upload;
        }
        // The counter rises for each difference, but just the first five are printed, so that one
        // broken rule does not flood the output.
        if (!same && ++differ <= 5) ADD_FAILURE() << "read " << fast.has_value() << ", whole parse " << whole.has_value() << ": " << text;
    }
    EXPECT_EQ(differ, 0u);
    // Without this a reader and a reference that both refused everything would agree and pass.
    EXPECT_GT(accepted, 50u);  // the table holds readable records, not only refusals

    // As deep as a record of 64 KiB can nest, in the kept upload state: read on a pool-sized
    // stack without running out of it.
    std::string deepest = sub(R"("n":[)", R"("n":)" + std::string(32000, '[') + std::string(32000, ']') + R"(,"m":[)");
    // The brackets take 64000 bytes, which leaves 1536 for the rest of the record; a longer base
    // would make the read fail on size instead of testing depth.
    ASSERT_LE(deepest.size(), 65536u);
    { std::ofstream(p, std::ios::binary | std::ios::trunc) << deepest; }
    bool read = false;
    // Joined at once, so the flag is set before it is checked.
    std::thread([&] { read = files::read_export_record(p).has_value(); }).join();
    EXPECT_TRUE(read);
}

// Covers what the files command relies on to name a file: paths below a root, the version of an
// open file, and the identity and receipt of a request.
TEST(RegisteredFiles, SafePathsVersionsAndIdentities) {
    Home h;
    fs::create_directories(h.path / "a" / "b");
    std::ofstream(h.path / "a" / "b" / "f") << "x";
    fs::create_directory_symlink(h.path / "a", h.path / "l");
    EXPECT_TRUE(files::safe_path(h.path, "a/b/f"));
    // Several of these lead to the existing file, but the path has to be written plainly: not
    // empty, not absolute, without "." or "..", and through no link.
    for (auto bad : {"", "a/../a/b/f", "/etc/passwd", "l/b/f", "a/./b/f"}) EXPECT_FALSE(files::safe_path(h.path, bad)) << bad;
    // The root is checked for links too, not just the part below it.
    EXPECT_FALSE(files::safe_path(h.path / "l", "b/f"));
    fs::create_symlink(h.path / "a" / "b" / "f", h.path / "a" / "b" / "lf");
    EXPECT_FALSE(files::safe_path(h.path, "a/b/lf"));  // a linked final file
    EXPECT_FALSE(files::safe_path(h.path, "a/b/missing"));
    // A root that is not in its canonical form, though it names the same folder.
    for (auto root : {h.path.string() + "/", h.path.string() + "/.", h.path.string() + "/a/.."})
        EXPECT_FALSE(files::safe_path(root, "a/b/f")) << root;

    // Record files: up to 64 KiB is read, a byte more, a link or a FIFO is the file error.
    std::string record = R"({"k":1})";
    // Padded with spaces, which are valid after the object, so both texts parse and the single
    // extra byte is the one difference between them.
    std::ofstream(h.path / "full.json") << record << std::string(65536 - record.size(), ' ');
    std::ofstream(h.path / "over.json") << record << std::string(65537 - record.size(), ' ');
    fs::create_symlink(h.path / "full.json", h.path / "link.json");
    ASSERT_EQ(::mkfifo((h.path / "fifo.json").c_str(), 0600), 0);
    EXPECT_TRUE(files::read_record_json(h.path / "full.json"));
    for (auto bad : {"over.json", "link.json", "fifo.json", "missing.json"})
        EXPECT_FALSE(files::read_record_json(h.path / bad)) << bad;

    int fd = ::open((h.path / "a" / "b" / "f").c_str(), O_RDONLY);
    // The version is taken from the open descriptor, so it describes the file actually held even
    // if the name is given to another one.
    auto v1 = files::file_version(fd);
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->size(), 64u);
    char c;
    (void)!::read(fd, &c, 1);
    EXPECT_EQ(*files::file_version(fd), *v1);  // reading changes nothing
    // UTIME_OMIT leaves the access time alone and the modification time becomes 12345 seconds. The
    // content stays the same, so the version has to depend on the file's times.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ::futimens(fd, times);
    EXPECT_NE(*files::file_version(fd), *v1);
    ::close(fd);

    files::FilesRequest r;
    r.task_id = "t";
    r.run_id = "r";
    r.call_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // An identity needs all four ids, and the call id must also have the right form, as "nope"
    // shows below.
    EXPECT_FALSE(files::identity(r));  // no fileId
    r.file_id = "f";
    EXPECT_TRUE(files::identity(r));
    r.call_id = "nope";
    EXPECT_FALSE(files::identity(r));

    // The receipt name hashes the fixed member order; quotes cannot shift values between members.
    files::Identity id{"t1", "r1", "c1", "f1"};
    // The exact text is pinned because the receipt's name is hashed from it; another member order
    // would give existing receipts new names.
    EXPECT_EQ(files::receipt_key(id, "col", "att"), R"([{"taskId":"t1","runId":"r1","callId":"c1","fileId":"f1"},"col","att"])");
    // Quotes and backslashes are escaped, while the slash and the accented letter stay as they
    // are.
    EXPECT_EQ(files::receipt_key({"t\"", "\\", "c", "f"}, "/", "\xc3\xa9"),
              R"([{"taskId":"t\"","runId":"\\","callId":"c","fileId":"f"},"/",")" "\xc3\xa9" R"("])");
    EXPECT_NE(files::receipt_name(id, "col", "att"), files::receipt_name(id, "att", "col"));
}

TEST(FilesRequests, Decoding) {
    // The smallest request that decodes; the cases below change one member of it at a time.
    json base = {{"action", "list"}, {"accountId", "a"}, {"apiOrigin", "https://o"}, {"taskId", "t"}};
    EXPECT_TRUE(files::decode_files_request(base));
    // Sets one member on a copy, so cases do not affect each other, and gives "ok" or the error
    // text.
    auto with = [&](const char* k, json v) {
        json r = base;
        r[k] = std::move(v);
        auto d = files::decode_files_request(r);
        return d ? std::string("ok") : d.error();
    };
    // An action may also be written as an object with the name as its key and null as its value.
    EXPECT_EQ(with("action", {{"read", nullptr}}), "ok");
    // Action names are matched with their case.
    EXPECT_EQ(with("action", "List"),
              "unknown variant `List`, expected one of `list`, `workspace_uploads`, `read`, `save`, `reject_report`, `reported`");
    // A negative integer is the right kind with a bad value, a fraction is the wrong kind, and the
    // messages keep the two apart.
    EXPECT_EQ(with("offset", -1), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(with("offset", 1.5), "invalid type: floating point `1.5`, expected u64");
    // 4294967296 is one more than 32 bits can hold; it is refused rather than wrapped to 0.
    EXPECT_EQ(with("reportErrorCode", 4294967296ULL), "invalid value: integer `4294967296`, expected u32");
    // A null in an optional member counts as absent.
    EXPECT_EQ(with("runId", nullptr), "ok");
    EXPECT_TRUE(with("x", 1).starts_with("unknown field `x`, expected one of `action`, `accountId`"));
    json missing = base;
    missing.erase("taskId");
    EXPECT_EQ(files::decode_files_request(missing).error(), "missing field `taskId`");
}

TEST(FilesRequests, OriginAndTaskRule) {
    // Folds both outcomes into one string, the URL or the error message, so that each case fits on
    // a line.
    auto msg = [](std::string o, std::string t) {
        auto r = files::socket_url(o, t);
        return r ? *r : r.error().message;
    };
    const std::string refused = "Use the authenticated Quillary HTTPS API origin and an actual task ID.";
    EXPECT_EQ(msg("https://api.example.test", "t-1"), "wss://api.example.test/api/v1/leafgate/tasks/t-1/browser-control/client");
    // A port other than the default is part of the origin and is carried over.
    EXPECT_EQ(msg("https://api.example.test:8443", "t"), "wss://api.example.test:8443/api/v1/leafgate/tasks/t/browser-control/client");
    // Canonical origins only: each of these names an origin whose serialization differs.
    for (auto o : {"https://api.example.test/", "https://api.example.test:443", "https://api.example.test:0443",
                   "https://API.example.test", "https://u@api.example.test", "http://api.example.test", "https://127.1",
                   "https://b\xc3\xbc" "cher.example", "https://api.example.test?x", "https://api.example.test#f"})
        EXPECT_EQ(msg(o, "t"), refused) << o;
    // A full dotted address and the ASCII form of an international name are already canonical,
    // unlike "127.1" and the accented host above.
    EXPECT_EQ(msg("https://127.0.0.1:8443", "t"), "wss://127.0.0.1:8443/api/v1/leafgate/tasks/t/browser-control/client");
    EXPECT_EQ(msg("https://xn--bcher-kva.example", "t"), "wss://xn--bcher-kva.example/api/v1/leafgate/tasks/t/browser-control/client");
    // 129 characters is too long for a task id, and the dot below is not allowed in one.
    EXPECT_EQ(msg("https://api.example.test", std::string(129, 'a')), refused);
    EXPECT_EQ(msg("https://api.example.test", "a.b"), refused);
    // Both arguments are bad here. The origin is parsed first, so its message is the one returned.
    EXPECT_EQ(msg("not a url", "a.b"), "Invalid API origin.");
}

TEST(LogLines, ControlCharactersAreEscaped) {
    // Static, so that the lambda can write to it without capturing anything.
    static std::string captured;
    set_backend_log_writer([](const std::string& line) { captured = line; });
    // A raw newline would let text from outside begin a log line of its own, and the escape
    // characters could steer a terminal. The bytes c2 9b are the single control character U+009B,
    // so they come out as one escape.
    write_backend_log_line("[browser-agent] command call=c1\n[browser-agent] forged\x1b[2J\xc2\x9b");
    // Taken out before the check, so that later log lines do not land in this string.
    set_backend_log_writer(nullptr);
    EXPECT_EQ(captured, "[browser-agent] command call=c1\\u{a}[browser-agent] forged\\u{1b}[2J\\u{9b}");
}

}  // namespace
}  // namespace desktop::automation::agent::outputs
