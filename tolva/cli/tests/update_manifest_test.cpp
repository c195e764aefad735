// The release manifest, the candidate choice, the checksum rule and the archive reader.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "common/crypto/digest.hpp"
#include "tolva/cli/tests/tar_header.hpp"
#include "tolva/cli/update/update.hpp"

using namespace tolva::cli::update;

TEST(UpdateManifest, ParseAndCandidate) {
    auto m = UpdateManifest::from_slice(R"({"version":"0.4.2","assets":{"linux-x64":"https://h/t.tar.gz"},"notes":1})");
    ASSERT_TRUE(m) << m.error().chain();
    EXPECT_EQ(m->tag, "cli-v0.4.2");
    EXPECT_FALSE(m->release_url);
    auto c = m->update_candidate("0.4.1", "linux-x64");
    ASSERT_TRUE(c && *c);
    EXPECT_EQ((*c)->url, "https://h/t.tar.gz");
    EXPECT_FALSE((*c)->sha256);
    EXPECT_EQ((*c)->latest.to_string(), "0.4.2");
    // The asset is looked up only when the version is newer.
    EXPECT_EQ(m->update_candidate("0.4.1", "linux-arm64").error().chain(), "no tolva release asset for platform `linux-arm64`");
    EXPECT_FALSE(*m->update_candidate("0.4.2", "linux-arm64"));

    struct Case {
        const char* manifest_version;
        const char* running;
        bool offered;
    };
    for (auto [mv, running, offered] : std::vector<Case>{{"v0.4.2", "0.4.1", true},
                                                          {"vv0.4.2", "0.4.1", true},
                                                          {"0.4.1", "0.4.1", false},
                                                          {"0.4.1-rc.1", "0.4.1", false},
                                                          {"0.4.2-rc.1", "0.4.1", true},
                                                          {"0.4.1+build.7", "0.4.1", true},
                                                          {"0.4.0", "0.4.1", false}}) {
        auto parsed = UpdateManifest::from_slice(fmt::format(R"({{"version":"{}","assets":{{"k":"u"}}}})", mv));
        ASSERT_TRUE(parsed) << mv;
        auto cand = parsed->update_candidate(running, "k");
        ASSERT_TRUE(cand) << mv;
        EXPECT_EQ(cand->has_value(), offered) << mv << " vs " << running;
    }
}

TEST(UpdateManifest, Refusals) {
    struct Case {
        const char* text;
        const char* message;
    };
    for (auto [text, message] : std::vector<Case>{
             {R"({"version":"0.4.2","version":"0.4.3","assets":{}})", "parse update manifest"},
             {R"({"version":"0.4.2","assets":{"k":{"sha256":"x"}}})", "parse update manifest"},
             {R"({"version":"0.4.2","assets":{"k":5}})", "parse update manifest"},
             {R"({"version":"0.4.2","assets":{"k":{"url":"a","url":"b"}}})", "parse update manifest"},
             {R"({"version":"0.4.2","assets":{"k":{"url":"a","sha256":"x","sha256":"y"}}})", "parse update manifest"},
             {R"({"version":"0.4.2","assets":{"k":{"url":"a","sha256":5}}})", "parse update manifest"},
             {R"({"version":"0.4.2","tag":"a","tag":null,"assets":{}})", "parse update manifest"},
             {R"({"version":"0.4.2"})", "parse update manifest"},
             {R"({"version":"0.4.2","assets":{}} x)", "parse update manifest"},
             {R"({"version":" 0.4.2","assets":{}})", "parse manifest version"},
             {R"({"version":"0.4","assets":{}})", "parse manifest version"},
         }) {
        auto m = UpdateManifest::from_slice(text);
        ASSERT_FALSE(m) << text;
        EXPECT_EQ(m.error().message, message) << text;
    }
    auto rich = UpdateManifest::from_slice(
        R"({"version":"1.0.0","tag":"t","assets":{"k":{"url":"u","sha256":"S","x":1},"k":{"url":"later"}}})");
    ASSERT_TRUE(rich);
    EXPECT_EQ(rich->tag, "t");
    EXPECT_EQ(rich->assets.at("k").url, "later");
    EXPECT_FALSE(rich->assets.at("k").sha256);
    // A repeated member of an asset names neither form; an unknown one, even given twice, is ignored.
    EXPECT_EQ(UpdateManifest::from_slice(R"({"version":"1.0.0","assets":{"k":{"url":"a","sha256":"x","sha256":"y"}}})")
                  .error()
                  .chain(),
              "parse update manifest: data did not match any variant of untagged enum RawManifestAsset at line 1 column 70");
    auto extra = UpdateManifest::from_slice(
        R"({"version":"1.0.0","assets":{"k":{"x":1,"url":"a","x":2,"sha256":null}},"release_url":null})");
    ASSERT_TRUE(extra) << extra.error().chain();
    EXPECT_EQ(extra->assets.at("k").url, "a");
    EXPECT_FALSE(extra->assets.at("k").sha256);
    EXPECT_FALSE(extra->release_url);
}

TEST(UpdateChecksum, Rule) {
    std::string body = "archive";
    std::string hex = common::crypto::to_hex(common::crypto::sha256(body));
    EXPECT_TRUE(verify_sha256(body, hex));
    std::string upper = hex;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(verify_sha256(body, " " + upper + "\n"));
    EXPECT_EQ(verify_sha256(body, "SHA256:" + hex).error().message,
              "downloaded tolva archive checksum mismatch: expected sha256:" + hex + ", got " + hex);
}

TEST(UpdateArchive, ReaderRefusals) {
    EXPECT_EQ(extract_tolva_binary("not an archive", false).error().message.substr(0, 4), "read");
    EXPECT_TRUE(hidden_sibling_path("/opt/bin/tolva", "update.lock").value() == "/opt/bin/.tolva.update.lock");
    EXPECT_EQ(hidden_sibling_path("/", "x").error().message, "target path must have a UTF-8 file name");
}

namespace {

using tolva::cli::testing::tar_header;

// A small tar.gz that inflates to `pad` bytes of zeros in an entry "pad", then "tolva".
std::string padded_archive(std::size_t pad) {
    auto path = std::filesystem::temp_directory_path() / fmt::format("tolva-padded-{}.tar.gz", ::getpid());
    std::FILE* gz = ::popen(fmt::format("gzip -1 > '{}'", path.string()).c_str(), "w");
    std::string chunk = tar_header("pad", pad);
    std::fwrite(chunk.data(), 1, chunk.size(), gz);
    const std::string zeros(1 << 20, '\0');
    for (std::size_t left = pad + (512 - pad % 512) % 512; left > 0;) {
        std::size_t n = std::min(left, zeros.size());
        std::fwrite(zeros.data(), 1, n, gz);
        left -= n;
    }
    chunk = tar_header("dist/tolva", 5) + "hello" + std::string(507, '\0') + std::string(1024, '\0');
    std::fwrite(chunk.data(), 1, chunk.size(), gz);
    ::pclose(gz);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::string out;
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    std::filesystem::remove(path);
    return out;
}

}  // namespace

// What a tar.gz inflates to, the skipped entries included, is bounded, and the stop check runs
// while entries are skipped: neither a few megabytes of zeros nor a stopping daemon keep the
// extraction busy.
TEST(UpdateArchive, InflationIsBoundedAndStoppable) {
    const std::string within = padded_archive(std::size_t(100) << 20);
    auto got = extract_tolva_binary(within, false);
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(*got, "hello");

    int polls = 0;
    auto stopped = extract_tolva_binary(within, false, SizeLimits{}.entry, [&] { return ++polls >= 3; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().chain(), "extraction stopped");
    EXPECT_EQ(polls, 3);

    const std::string beyond = padded_archive(std::size_t(600) << 20);
    EXPECT_LT(beyond.size(), std::size_t(8) << 20);
    auto refused = extract_tolva_binary(beyond, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "read tolva tar.gz entry: archive inflates to more than 536870912 bytes");
}

namespace {

// A folder of its own for a test's record files, gone when the test ends however it ends.
class RecordFolder {
public:
    RecordFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tolva-state-XXXXXX").string();
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~RecordFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    RecordFolder(const RecordFolder&) = delete;
    RecordFolder& operator=(const RecordFolder&) = delete;

    std::filesystem::path write(const std::string& name, const std::string& text) const {
        auto path = path_ / name;
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr) << path;
        if (f) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        return path;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace

// "update-state.json" is read strictly: null is absent, an unknown word or a repeated key is a
// damaged file, and every form the writer produces reads back as written.
TEST(UpdateRecordFile, StrictReader) {
    RecordFolder folder;
    ASSERT_FALSE(folder.path().empty());
    auto write_state = [&](const std::string& name, const std::string& text) { return folder.write(name, text); };
    const std::string base = R"("source":"daemon","from_version":"0.4.1","target_version":"0.5.0","executable":"/opt/tolva",)"
                             R"("result":"failed","started_at_epoch_secs":10,"updated_at_epoch_secs":20)";
    struct Case {
        std::string extra;  // members after the required ones
        bool ok;
        std::string detail;  // a fragment of the parse error, or what the record must show
    };
    for (const auto& [extra, ok, detail] : std::vector<Case>{
             {"", true, ""},
             {R"(,"stage":null,"error":null,"skip_reason":null,"recovery":null,"previous_executable":null,)"
              R"("retry_after_epoch_secs":null,"daemon_pid":null,"daemon_version":null)",
              true, ""},
             {R"(,"retry_after_epoch_secs":21620,"stage":"install","note":"x")", true, "retry"},
             {R"(,"recovery":{"state":"unchanged","note":"x"})", true, "unchanged"},
             {R"(,"recovery":{"state":"restored","daemon_serving":false})", true, "restored"},
             {R"(,"recovery":{"state":"restore_failed","action":"stop tolva, then move a to b"})", true, "restore_failed"},
             {R"(,"stage":"unpacking")", false, "unknown variant `unpacking`"},
             {R"(,"recovery":{"state":"restored"})", false, "missing field `daemon_serving`"},
             {R"(,"recovery":{"state":"restore_failed"})", false, "missing field `action`"},
             {R"(,"recovery":{"state":"gone"})", false, "unknown variant `gone`"},
             {R"(,"recovery":{"daemon_serving":true})", false, "missing field `state`"},
             {R"(,"recovery":{"state":"unchanged","state":"unchanged"})", false, "duplicate field `state`"},
             {R"(,"skip_reason":"disk_full")", false, "unknown variant `disk_full`"},
             {R"(,"result":"failed")", false, "duplicate field `result`"},
             {R"(,"daemon_pid":-1)", false, "u32"},
             {R"(,"retry_after_epoch_secs":1.5)", false, "u64"},
         }) {
        auto path = write_state("update-state.json", "{" + base + extra + "}");
        auto r = read_record(path);
        if (!ok) {
            ASSERT_FALSE(r) << extra;
            EXPECT_EQ(r.error().message, "parse " + path.string()) << extra;
            EXPECT_NE(r.error().chain().find(detail), std::string::npos) << extra << " -> " << r.error().chain();
            EXPECT_FALSE(load_record(path)) << extra;
            continue;
        }
        ASSERT_TRUE(r && *r) << extra << " -> " << (r ? "" : r.error().chain());
        const UpdateRecord& rec = **r;
        EXPECT_EQ(rec.result, UpdateResult::Failed);
        EXPECT_EQ(rec.source, UpdateSource::Daemon);
        if (detail == "retry") {
            EXPECT_EQ(rec.retry_after_epoch_secs, 21620u);
            EXPECT_EQ(rec.stage, UpdateStage::Install);
        }
        if (detail == "unchanged") EXPECT_EQ(rec.recovery->state, Recovery::State::Unchanged);
        if (detail == "restored") EXPECT_EQ(rec.recovery->state, Recovery::State::Restored);
        if (detail == "restore_failed") EXPECT_EQ(rec.recovery->action, "stop tolva, then move a to b");
        // What is written reads back the same.
        auto again = write_state("again.json", rec.to_json());
        auto back = read_record(again);
        ASSERT_TRUE(back && *back) << rec.to_json();
        EXPECT_EQ((*back)->to_json(), rec.to_json());
        EXPECT_TRUE(load_record(path)) << extra;
    }
    for (const std::string& text : std::vector<std::string>{"", "   ", "{", "[]", "{" + base + "} x"}) {
        auto r = read_record(write_state("update-state.json", text));
        EXPECT_FALSE(r) << text;
    }
    EXPECT_TRUE(read_record(write_state("x", "").parent_path() / "missing.json").value() == std::nullopt);
}

// The writer's key order, with absent members left out and no trailing line feed.
TEST(UpdateRecordFile, WrittenForm) {
    UpdateRecord r = UpdateRecord::make(UpdateSource::Command, "0.4.1", "0.5.0", "/opt/tolva");
    r.stage.reset();
    r.started_at_epoch_secs = r.updated_at_epoch_secs = 7;
    EXPECT_EQ(r.to_json(), "{\n  \"source\": \"command\",\n  \"from_version\": \"0.4.1\",\n  \"target_version\": \"0.5.0\",\n"
                           "  \"executable\": \"/opt/tolva\",\n  \"result\": \"in_progress\",\n"
                           "  \"started_at_epoch_secs\": 7,\n  \"updated_at_epoch_secs\": 7\n}");
}

TEST(UpdateCacheFile, StrictReader) {
    struct Case {
        const char* text;
        bool ok;
    };
    for (auto [text, ok] : std::vector<Case>{
             {R"({"checked_at_epoch_secs":5,"latest_version":"0.5.0"})", true},
             {R"({"checked_at_epoch_secs":5,"latest_version":"0.5.0","auto_update":null,"x":1})", true},
             {R"({"checked_at_epoch_secs":5,"latest_version":"0.5.0","auto_update":false})", true},
             {R"({"checked_at_epoch_secs":5,"checked_at_epoch_secs":6,"latest_version":"0.5.0"})", false},
             {R"({"checked_at_epoch_secs":5.5,"latest_version":"0.5.0"})", false},
             {R"({"checked_at_epoch_secs":-5,"latest_version":"0.5.0"})", false},
             {R"({"checked_at_epoch_secs":5})", false},
             {R"({"checked_at_epoch_secs":5,"latest_version":"0.5.0"} x)", false},
         }) {
        auto c = parse_update_cache(text, "/h/update-check.json");
        EXPECT_EQ(c.has_value(), ok) << text;
        if (!c) EXPECT_EQ(c.error().message, "parse /h/update-check.json") << text;
    }
}
