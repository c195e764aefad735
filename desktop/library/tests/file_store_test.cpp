/*
 * Tests the managed PDF store, which checks a source file, hashes it and keeps one copy per
 * distinct content in the account's files directory, named after its SHA-256 digest. Sources are
 * written to a separate directory, so a listing of the store shows exactly what a copy left there,
 * including temporary files. The later tests damage the stored file, alter the source in the
 * middle of a copy through a test hook, and clean up temporary copies that were left behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "desktop/library/file_store.hpp"
#include "fixture.hpp"

namespace desktop::library {
namespace {

using testing::StoreTest;

class FileStoreTest : public StoreTest {
protected:
    // Writing a name again truncates the earlier file. The stream closes on return, so the bytes
    // are on hand for the call that takes the path.
    std::filesystem::path write(const std::string& name, const std::string& bytes) {
        auto p = dir.path() / "src" / name;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream f(p, std::ios::binary);
        f << bytes;
        return p;
    }
    std::filesystem::path files() { return dir.path() / "data/accounts/acct/files"; }
    // A store that does not exist yet counts as empty. Names are sorted because directory
    // iteration has no defined order.
    std::vector<std::string> listing() {
        std::vector<std::string> out;
        if (!std::filesystem::exists(files())) return out;
        for (auto& e : std::filesystem::directory_iterator(files())) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST_F(FileStoreTest, HashesStreamedContent) {
    // Hashing an empty file succeeds; it is the copy into the store that refuses one.
    EXPECT_EQ(*file_store::compute_sha256(write("e.pdf", "")), kEmptySha);
    EXPECT_EQ(*file_store::compute_sha256(write("abc.pdf", "abc")), kAbcSha);
    EXPECT_EQ(file_store::compute_sha256(dir.path() / "missing").error(), "No such file or directory");
}

TEST_F(FileStoreTest, SourceChecks) {
    struct Case { std::string name; bool ok; };
    // The extension is compared without regard to case, and just the last one counts, so d.pdf.txt
    // fails. The name ".pdf" fails because a leading dot starts a file name, not an extension.
    for (const auto& k : std::vector<Case>{{"a.pdf", true}, {"b.PDF", true}, {"c.Pdf", true}, {"d.pdf.txt", false},
                                           {"noext", false}, {".pdf", false}, {"e.", false}}) {
        auto r = file_store::ensure_pdf_source(write(k.name, "x"));
        EXPECT_EQ(r.has_value(), k.ok) << k.name;
        if (!k.ok) EXPECT_EQ(r.error(), "only pdf files are supported") << k.name;
    }
    EXPECT_EQ(file_store::ensure_pdf_source(dir.path() / "nope.pdf").error(), "source file does not exist");
    std::filesystem::create_directories(dir.path() / "folder.pdf");
    EXPECT_EQ(file_store::ensure_pdf_source(dir.path() / "folder.pdf").error(), "source path is not a file");
    // A dangling link is reported as a missing source, so the check looks at the link's target.
    std::filesystem::create_symlink(dir.path() / "gone.pdf", dir.path() / "broken.pdf");
    EXPECT_EQ(file_store::ensure_pdf_source(dir.path() / "broken.pdf").error(), "source file does not exist");
}

TEST_F(FileStoreTest, CopiesOnceAndSharesIdenticalContent) {
    // The stored name comes from the content alone, which is what lets a second source with
    // another name find the same file.
    auto first = file_store::copy_pdf_to_managed_store(app, account, write("one.pdf", "abc"));
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->already_exists);
    EXPECT_EQ(first->managed_rel_path, std::string(kAbcSha) + ".pdf");
    EXPECT_EQ(first->absolute_path, (files() / first->managed_rel_path).string());
    EXPECT_EQ(first->file_size, 3);
    EXPECT_EQ(first->mime_type, "application/pdf");
    struct stat st{};
    ASSERT_EQ(::stat(first->absolute_path.c_str(), &st), 0);
    // The stored copy is readable and writable by its owner and closed to everyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto second = file_store::copy_pdf_to_managed_store(app, account, write("other-name.pdf", "abc"));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->already_exists);
    EXPECT_EQ(second->managed_rel_path, first->managed_rel_path);
    EXPECT_EQ(listing(), std::vector<std::string>{first->managed_rel_path});
    auto json = testing::as_ordered(*second);
    // The first 18 characters are the opening brace, the quoted key and its colon, which pins
    // managedRelPath as the first key.
    EXPECT_EQ(json.dump().substr(0, 18), "{\"managedRelPath\":");
}

TEST_F(FileStoreTest, DamagedStoredFileIsReplaced) {
    auto src = write("one.pdf", "abc");
    ASSERT_TRUE(file_store::copy_pdf_to_managed_store(app, account, src));
    { std::ofstream f(files() / (std::string(kAbcSha) + ".pdf"), std::ios::trunc); f << "corrupted"; }
    // A file with the right name is not enough: its content no longer matches the digest, so it is
    // written again and not reported as already existing.
    auto again = file_store::copy_pdf_to_managed_store(app, account, src);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->already_exists);
    EXPECT_EQ(*file_store::compute_sha256(files() / again->managed_rel_path), kAbcSha);
}

TEST_F(FileStoreTest, EmptyPdfIsRefusedAfterTheStoreExists) {
    auto r = file_store::copy_pdf_to_managed_store(app, account, write("empty.pdf", ""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "PDF is empty");
    // The refusal comes after the directory has been created, so the directory remains but holds
    // no file.
    EXPECT_TRUE(std::filesystem::is_directory(files()));
    EXPECT_TRUE(listing().empty());
}

// Takes the three-byte source to 13 bytes, a change that the size alone reveals.
void grow(const std::filesystem::path& p) {
    std::ofstream f(p, std::ios::app);
    f << "more bytes";
}
void vanish(const std::filesystem::path& p) { std::filesystem::remove(p); }
// Keeps the size at three bytes, so a comparison of sizes would miss this change.
void swap_content(const std::filesystem::path& p) {
    std::ofstream f(p, std::ios::trunc);
    f << "xyz";  // same size, other bytes
}

TEST_F(FileStoreTest, SourceChangingOrVanishingMidCopyLeavesNothingBehind) {
    struct Case { void (*hook)(const std::filesystem::path&); const char* error; };
    for (const auto& k : std::vector<Case>{{grow, "source PDF changed during copy"},
                                           {swap_content, "source PDF changed during copy"},
                                           {vanish, "No such file or directory"}}) {
        // The source is written afresh for each case because the hook of the previous one altered
        // or removed it.
        auto src = write("moving.pdf", "abc");
        file_store::set_before_copy_hook_for_test(k.hook);
        auto r = file_store::copy_pdf_to_managed_store(app, account, src);
        // The hook outlives the call, so it is cleared before the assertions. A failing ASSERT
        // returns at once and would otherwise leave it set for later tests.
        file_store::set_before_copy_hook_for_test(nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), k.error);
        EXPECT_TRUE(listing().empty()) << "no temporary copy and no stored file";
    }
}

TEST_F(FileStoreTest, CleanupRemovesOnlyRegularTemporaryCopies) {
    std::filesystem::create_directories(files());
    // The bare prefix ".zotero-copy-" already counts as a temporary copy, while ".zotero-cop"
    // falls short of it and stays.
    for (const char* name : {".zotero-copy-abcdef", ".zotero-copy-", "keep.pdf", ".zotero-cop"}) {
        std::ofstream f(files() / name);
        f << "x";
    }
    std::filesystem::create_directories(files() / ".zotero-copy-dir");
    // The link has the prefix and points to a regular file, yet it must stay, so the type check
    // has to look at the link itself and not at its target.
    std::filesystem::create_symlink(files() / "keep.pdf", files() / ".zotero-copy-link");
    ASSERT_TRUE(file_store::clean_abandoned_copies(files()));
    EXPECT_EQ(listing(), (std::vector<std::string>{".zotero-cop", ".zotero-copy-dir", ".zotero-copy-link", "keep.pdf"}));
    EXPECT_EQ(file_store::clean_abandoned_copies(dir.path() / "missing").error(), "No such file or directory");
}

}  // namespace
}  // namespace desktop::library
