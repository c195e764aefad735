// minisign verification against signatures made by Debian's minisign tool, and the hardened
// tar extraction against archives made by tar (and by libarchive for the hostile ones).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/archive/archive.hpp"
#include "common/minisign/minisign.hpp"

namespace {

namespace fs = std::filesystem;

// A fresh folder for each test, removed with all its content when the test ends, also after a
// failed ASSERT. mkdtemp replaces the X characters in place, so the template must be a writable
// array.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/signed-archive-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string read(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}
void write(const fs::path& p, const std::string& s) {
    std::ofstream f(p, std::ios::binary);
    f << s;
}
// Returns the wait status from std::system, which is 0 only when the shell ran and the command
// exited with 0.
int run(const std::string& command) { return std::system(command.c_str()); }

class Minisign : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running. The -W option makes keys without a
    // password, so the tool never stops to prompt for one.
    void SetUp() override {
        ASSERT_EQ(run("cd " + d.path.string() + " && minisign -G -W -p a.pub -s a.key >/dev/null 2>&1"), 0);
        ASSERT_EQ(run("cd " + d.path.string() + " && minisign -G -W -p b.pub -s b.key >/dev/null 2>&1"), 0);
        message = std::string(300000, 'm') + "end";
        write(d.path / "artifact", message);
    }
    // Runs the real tool on the artifact with the named key and returns the signature file's text;
    // sign("a", true) writes artifact.a.legacy.minisig. It uses EXPECT because ASSERT needs a
    // function that returns void.
    std::string sign(const std::string& key, bool legacy) {
        auto sig = d.path / ("artifact." + key + (legacy ? ".legacy" : "") + ".minisig");
        EXPECT_EQ(run("cd " + d.path.string() + " && minisign -S " + (legacy ? "-l " : "") + "-s " + key +
                      ".key -m artifact -x " + sig.string() + " -t 'release 1.2.3' >/dev/null 2>&1"),
                  0);
        return read(sig);
    }
    TempDir d;
    std::string message;
};

TEST_F(Minisign, VerifiesPrehashedAndLegacySignatures) {
    auto key = common::minisign::parse_public_key(read(d.path / "a.pub"));
    ASSERT_TRUE(key) << key.error();
    for (bool legacy : {false, true}) {
        auto sig = common::minisign::parse_signature(sign("a", legacy));
        ASSERT_TRUE(sig) << sig.error();
        EXPECT_EQ(sig->prehashed, !legacy);
        EXPECT_EQ(sig->trusted_comment, "release 1.2.3");
        EXPECT_TRUE(common::minisign::verify(*key, *sig, message));
        EXPECT_TRUE(common::minisign::verify_file(*key, *sig, d.path / "artifact"));

        auto tampered = message;
        // Flips one bit, turning an 'm' into an 'l' while the length stays the same.
        tampered[1000] ^= 1;
        EXPECT_FALSE(common::minisign::verify(*key, *sig, tampered));
        write(d.path / "tampered", tampered);
        EXPECT_FALSE(common::minisign::verify_file(*key, *sig, d.path / "tampered"));

        // The message and its own signature still match here, so only the global signature can
        // refuse the changed comment.
        auto forged_comment = *sig;
        forged_comment.trusted_comment = "release 9.9.9";
        EXPECT_FALSE(common::minisign::verify(*key, forged_comment, message));
    }
    // Signed by another key: refused by its key id before any signature check.
    auto other = common::minisign::parse_signature(sign("b", false));
    ASSERT_TRUE(other);
    auto r = common::minisign::verify(*key, *other, message);
    ASSERT_FALSE(r);
    // Looks for the key id message, which shows that the refusal came from that comparison and not
    // from a failed signature.
    EXPECT_NE(r.error().find("another key"), std::string::npos);
}

TEST_F(Minisign, MalformedInput) {
    EXPECT_FALSE(common::minisign::parse_public_key("untrusted comment: x\nnot base64!"));
    // Four base64 characters hold at most three bytes, far from the 42 a key needs.
    EXPECT_FALSE(common::minisign::parse_public_key("RWQ="));
    EXPECT_FALSE(common::minisign::parse_signature("just one line"));
    auto good = sign("a", false);
    auto second = good.find('\n') + 1;
    auto broken = good;
    // Damages the fourth character of the second line, the signature itself. The four lines and
    // their prefixes stay intact, so the refusal has to come from decoding.
    broken[second + 3] = '!';
    EXPECT_FALSE(common::minisign::parse_signature(broken));
}

// An archive written entry by entry with libarchive: (name, type, content or link target).
struct Entry {
    std::string name;
    char kind;  // 'f' file, 'd' folder, 'l' symlink, 'h' hard link, 'c' character device
    // The content for 'f' and the link target for 'l' and 'h'; not used for 'd' and 'c'.
    std::string data;
};
// Writes the entries in the order given, which matters to the cases that place a link before an
// entry using it. The filter and the format have to be set before the file is opened.
void make_tar_gz(const fs::path& path, const std::vector<Entry>& entries) {
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, path.c_str());
    for (const auto& e : entries) {
        struct archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        archive_entry_set_perm(en, 0755);
        switch (e.kind) {
            case 'f':
                archive_entry_set_filetype(en, AE_IFREG);
                // The header records the size, so it must be set before archive_write_header, and
                // the data written afterwards has to match it.
                archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size()));
                break;
            case 'd': archive_entry_set_filetype(en, AE_IFDIR); break;
            case 'l':
                archive_entry_set_filetype(en, AE_IFLNK);
                archive_entry_set_symlink(en, e.data.c_str());
                break;
            case 'h':
                archive_entry_set_filetype(en, AE_IFREG);
                archive_entry_set_hardlink(en, e.data.c_str());
                break;
            case 'c': archive_entry_set_filetype(en, AE_IFCHR); break;
        }
        archive_write_header(a, en);
        if (e.kind == 'f') archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(en);
    }
    // Closing writes the end of the archive and of the gzip stream; the file is complete only
    // after this.
    archive_write_close(a);
    archive_write_free(a);
}

// Links are accepted as long as they stay inside: "../quillary" seen from app/lib leads to
// app/quillary, still below the output folder, although it contains a dot-dot.
TEST(Archive, ExtractsFilesFoldersAndInnerLinks) {
    TempDir d;
    auto tgz = d.path / "good.tar.gz";
    make_tar_gz(tgz, {{"app", 'd', ""},
                      {"app/quillary", 'f', "#!/bin/sh\necho new\n"},
                      {"app/lib", 'd', ""},
                      {"app/lib/data.txt", 'f', "data"},
                      {"app/current", 'l', "lib/data.txt"},
                      {"app/lib/up", 'l', "../quillary"}});
    fs::create_directory(d.path / "out");
    auto r = common::archive::extract_tar_gz(tgz, d.path / "out");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(d.path / "out/app/quillary"), "#!/bin/sh\necho new\n");
    EXPECT_TRUE(fs::status(d.path / "out/app/quillary").permissions() == fs::perms(0755));
    // Reads through the link app/current, so it also proves that the target lib/data.txt resolves
    // from the folder holding the link.
    EXPECT_EQ(read(d.path / "out/app/current"), "data");
    EXPECT_TRUE(fs::is_symlink(d.path / "out/app/lib/up"));
}

TEST(Archive, RefusesEntriesThatLeaveTheFolder) {
    TempDir d;
    fs::create_directory(d.path / "victim");
    // The victim folder lies beside the output folders, so "../victim" reaches it from the top of
    // each. In "climb after a link", d1/d2/up leads to the top of the output folder, so
    // "up/../victim" ends outside, although the path read as plain text stays at d1/d2/victim. In
    // "write through a link" the target "." is inside, yet an entry placed below a link must be
    // refused too.
    struct Case {
        const char* what;
        std::vector<Entry> entries;
    } cases[] = {
        {"dot-dot", {{"../victim/evil", 'f', "x"}}},
        {"inner dot-dot", {{"a/../../victim/evil", 'f', "x"}}},
        {"absolute", {{(d.path / "victim/evil").string(), 'f', "x"}}},
        {"link out", {{"out", 'l', "../victim"}}},
        {"absolute link", {{"out", 'l', (d.path / "victim").string()}}},
        {"climb after a link", {{"d1/d2", 'd', ""}, {"d1/d2/up", 'l', "../.."}, {"x", 'l', "d1/d2/up/../victim"}}},
        {"write through a link", {{"lnk", 'l', "."}, {"lnk/evil", 'f', "x"}}},
        {"hard link", {{"h", 'h', "/etc/passwd"}}},
        {"device", {{"dev", 'c', ""}}},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto tgz = d.path / ("bad" + std::to_string(i) + ".tar.gz");
        // The increment comes after the archive name was built with the same number, so
        // bad0.tar.gz goes with out0.
        auto out = d.path / ("out" + std::to_string(i++));
        make_tar_gz(tgz, c.entries);
        fs::create_directory(out);
        EXPECT_FALSE(common::archive::extract_tar_gz(tgz, out)) << c.what;
        // A refusal is not enough: nothing may have been written to the victim folder before the
        // error was returned.
        EXPECT_TRUE(fs::is_empty(d.path / "victim")) << c.what;
    }
}

TEST(Archive, GzipRoundTripsThroughZlib) {
    TempDir d;
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    write(d.path / "in", text);
    int in = ::open((d.path / "in").c_str(), O_RDONLY);
    int out = ::open((d.path / "out.gz").c_str(), O_WRONLY | O_CREAT, 0600);
    auto n = common::archive::gzip_fd(in, out);
    ::close(in);
    ::close(out);
    ASSERT_TRUE(n);
    // The count returned is that of the bytes read, not of the compressed bytes written.
    EXPECT_EQ(*n, text.size());
    auto gz = read(d.path / "out.gz");
    // The fixed gzip header is 10 bytes long; stopping here keeps the index accesses below within
    // the data.
    ASSERT_GE(gz.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(std::string(gz.data() + 4, 4), std::string(4, '\0'));  // no modification time
    EXPECT_EQ(gz[3], 0);  // no name, no comment, no extra field
    gzFile f = gzopen((d.path / "out.gz").c_str(), "rb");
    // The 10 spare bytes let output that is too long show up as a difference instead of being cut
    // to the expected length.
    std::string back(text.size() + 10, '\0');
    int got = gzread(f, back.data(), static_cast<unsigned>(back.size()));
    gzclose(f);
    // If gzread returns -1, the cast gives a huge count, substr yields the whole buffer, and its
    // extra length makes the comparison fail.
    EXPECT_EQ(back.substr(0, static_cast<std::size_t>(got)), text);
}

}  // namespace
