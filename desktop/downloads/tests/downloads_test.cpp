// The pure rules of downloads and captures: which PDF URLs are read by ranges, preview cache
// names, the cache check of a captured file, and the age rule of the preview cache.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "desktop/downloads/captured_pdf.hpp"
#include "desktop/downloads/pdf_range.hpp"
#include "desktop/downloads/remote_file.hpp"

namespace {

namespace dl = desktop::downloads;

struct TempDir {
    std::filesystem::path path;
    // mkdtemp fills in the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    TempDir() {
        char tmpl[] = "/tmp/downloads-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// Replaces what the file held; the stream closes on return, so the bytes are on file before the
// next check reads them.
void write(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary);
    f << bytes;
}

TEST(PdfRange, EligibleUrls) {
    // Two listed hosts differ in the rows below: signin.a.test is listed and still refused, while
    // other.test is refused because it is not in the list.
    dl::set_publisher_hosts({"a.test", "signin.a.test", "b.test"});
    struct Case {
        const char* url;
        bool eligible;
    } cases[] = {
        {"https://b.test/pdf/2301.12345", true},
        {"https://b.test/pdf/2301.12345v12", true},
        {"https://b.test/pdf/2301.1234", true},
        {"https://b.test:443/pdf/2301.1234", true},
        {"https://b.test/pdf/2301.12345v", false},
        {"https://b.test/pdf/230.12345", false},
        {"https://b.test/pdf/2301.123456", false},
        {"https://b.test/pdf/2301.12345.pdf", false},
        {"https://b.test/pdf/230112345", false},
        {"https://a.test/articles/s41586-023-1.pdf", true},
        {"https://a.test/articles/.pdf", false},
        {"https://a.test/articles/a_b.pdf", false},
        {"http://a.test/articles/x.pdf", false},
        {"https://user@a.test/articles/x.pdf", false},
        {"https://a.test:8443/articles/x.pdf", false},
        {"https://a.test/articles/x.pdf?download=1", false},
        {"https://a.test/articles/x.pdf?", false},
        {"https://a.test/articles/x.pdf#page=2", false},
        {"https://signin.a.test/articles/x.pdf", false},
        {"https://other.test/pdf/2301.12345", false},
    };
    // The /pdf/ rows pin the number's shape: four digits, a dot, four or five digits, then
    // optionally "v" with at least one digit. Printing the URL names the failing row.
    for (const auto& c : cases) EXPECT_EQ(dl::eligible_url(c.url, "GET"), c.eligible) << c.url;
    // The same address passes with GET in the first row, so the method alone decides here.
    EXPECT_FALSE(dl::eligible_url("https://b.test/pdf/2301.12345", "HEAD"));
}

TEST(PreviewCache, NamesAndNamespaces) {
    // A literal name pins the hash and what goes into it: with another recipe, files already in a
    // cache would no longer be found.
    EXPECT_EQ(dl::preview_file_name("unknown", "abc", "paper.pdf"), "27c85fd02cbbe4d9e5499d2646d224e9.pdf");
    auto ext = [](const char* name) {
        auto n = dl::preview_file_name("unknown", "u", name);
        // The name is 32 hash characters, then a dot and the extension if there is one: the dot
        // sits at index 32 and the extension starts at 33.
        return n.size() > 32 ? n.substr(33) : std::string();
    };
    EXPECT_EQ(ext("paper.PDF"), "PDF");
    // Characters other than letters and digits are dropped from the extension, which keeps its
    // case as the row above shows.
    EXPECT_EQ(ext("report.p-d_f"), "pdf");
    EXPECT_EQ(ext("archive.tar.gz"), "gz");
    EXPECT_EQ(ext("noext"), "");
    EXPECT_EQ(ext(".hidden"), "");
    EXPECT_EQ(ext("name."), "");
    // Twenty letters go in and the first sixteen, a to p, come out.
    EXPECT_EQ(ext("x.abcdefghijklmnopqrst"), "abcdefghijklmnop");
    // The leading space counts: the name is hashed as given, without trimming.
    EXPECT_NE(dl::preview_file_name("unknown", "u", "a.pdf"), dl::preview_file_name("unknown", "u", " a.pdf"));
    EXPECT_NE(dl::preview_file_name("unknown", "u", "a.pdf"), dl::preview_file_name("quillary", "u", "a.pdf"));

    EXPECT_EQ(dl::preview_cache_namespace(std::string("  QuIllary \n")), "quillary");
    EXPECT_EQ(dl::preview_cache_namespace(std::string("fenmark")), "fenmark");
    EXPECT_EQ(dl::preview_cache_namespace(std::string("")), "unknown");
    EXPECT_EQ(dl::preview_cache_namespace(std::nullopt), "unknown");
    EXPECT_EQ(dl::preview_cache_namespace(std::string("other")), "unknown");
}

TEST(PreviewCache, CleanupRemovesOnlyOldRegularFiles) {
    TempDir d;
    // Writes a one-byte file and sets its modification time back by the given number of seconds.
    auto age = [&](const char* name, long seconds) {
        auto p = d.path / name;
        write(p, "x");
        auto t = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds);
        std::filesystem::last_write_time(p, t);
        return p;
    };
    // The limit is seven days, 604800 seconds. A minute to either side of it leaves room for the
    // time the test itself takes.
    auto kept = age("kept", 604800 - 60);
    auto old = age("old", 604801 + 60);
    std::filesystem::create_directory(d.path / "dir");
    // Thirty days is well past the limit, so the folder can survive only because it is not a
    // regular file.
    std::filesystem::last_write_time(d.path / "dir",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30));
    // The link points at the file that gets removed, so the check below asks is_symlink():
    // exists() would follow the link and report false.
    std::filesystem::create_symlink(old, d.path / "link");
    dl::cleanup_preview_cache(d.path);
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_TRUE(std::filesystem::exists(d.path / "dir"));
    EXPECT_TRUE(std::filesystem::is_symlink(d.path / "link"));
    dl::cleanup_preview_cache(d.path / "missing");  // never fails
}

TEST(CapturedPdf, ValidateFile) {
    TempDir d;
    auto p = d.path / "document.pdf";
    struct Case {
        std::string bytes;
        // The signature must lie wholly within the first 1024 bytes: 1019 spaces and the five
        // bytes of "%PDF-" end at 1024 and pass, while 1020 spaces end at 1025 and fail.
        std::string error;  // empty: valid
    } cases[] = {
        {"%PDF-1.7", ""},
        {std::string(1019, ' ') + "%PDF-", ""},
        {std::string(1020, ' ') + "%PDF-", "Invalid PDF signature"},
        {"%PDF", "Invalid PDF signature"},
        {"", "Invalid PDF signature"},
    };
    for (const auto& c : cases) {
        write(p, c.bytes);
        auto r = dl::validate_file(p);
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.bytes.size();
    }
    std::filesystem::resize_file(p, 0);
    write(p, "%PDF-1.7");
    // Growing the file fills it with zero bytes, so the size limit is reached without writing its
    // content. Exactly the limit is valid, one byte more is not.
    std::filesystem::resize_file(p, dl::kPdfSizeLimit);
    EXPECT_TRUE(dl::validate_file(p));
    std::filesystem::resize_file(p, dl::kPdfSizeLimit + 1);
    EXPECT_EQ(dl::validate_file(p).error(), "PDF exceeds the 100 MiB size limit");
    EXPECT_EQ(dl::validate_file(d.path / "missing").error(), "Unable to open captured PDF");
}

TEST(CapturedPdf, SameOrigin) {
    // Dereferences the parse result unchecked, so each address used here has to be one that
    // parses.
    auto u = [](const char* s) { return *common::url::parse(s); };
    // A port left out equals the scheme's default, 443 for https, and the path plays no part.
    EXPECT_TRUE(dl::same_origin(u("https://a.test/x"), u("https://a.test:443/y")));
    EXPECT_FALSE(dl::same_origin(u("https://a.test/x"), u("http://a.test/x")));
    EXPECT_FALSE(dl::same_origin(u("https://a.test/x"), u("https://a.test:8443/x")));
    // User information on one side is enough to make the origins differ.
    EXPECT_FALSE(dl::same_origin(u("https://u@a.test/x"), u("https://a.test/x")));
    EXPECT_TRUE(dl::same_origin(u("app://localhost/index.html"), u("app://localhost")));
    EXPECT_FALSE(dl::same_origin(u("app://localhost/"), u("app://other/")));
}

TEST(CapturedPdf, ExportCopyChecksSourceAndDestination) {
    TempDir d;
    auto cache = d.path / "cache";
    std::filesystem::create_directory(cache);
    auto cached = cache / "document.pdf";
    write(cached, "%PDF-1.7 content");
    auto outside = d.path / "outside.pdf";
    write(outside, "%PDF-1.7 other");
    EXPECT_EQ(dl::save_external_pdf_cache(cache, outside, (d.path / "out.pdf").string()).error(),
              "PDF source must be a file inside the preview cache");
    EXPECT_EQ(dl::save_external_pdf_cache(cache, cached, cached.string()).error(),
              "PDF destination must differ from the cached source");
    // The destination has another name but leads to the cached file, so comparing the paths as
    // text would not catch it.
    std::filesystem::create_symlink(cached, d.path / "link.pdf");
    EXPECT_EQ(dl::save_external_pdf_cache(cache, cached, (d.path / "link.pdf").string()).error(),
              "PDF destination must differ from the cached source");
    // The folder "no" does not exist; the system's own text has to reach the message.
    auto missing = dl::save_external_pdf_cache(cache, cached, (d.path / "no" / "out.pdf").string());
    EXPECT_EQ(missing.error(), "Failed to create PDF export file: No such file or directory");
    // The root has no directory to write into, however it is spelt.
    for (const char* root : {"", "/", "//", "///", "/.", "/./", "/..", "/../", "/./..", "/tmp/..", "/tmp/../."}) {
        auto refused = dl::save_external_pdf_cache(cache, cached, root);
        EXPECT_EQ(refused ? std::string("saved") : refused.error(), "PDF destination directory is required") << root;
    }

    auto dest = d.path / "out.pdf";
    write(dest, "old");
    ::chmod(dest.c_str(), 0644);
    // The first round replaces the older file and the second replaces the export's own result.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(dl::save_external_pdf_cache(cache, cached, dest.string()));
    std::ifstream f(dest, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "%PDF-1.7 content");
    // The old file had mode 0644, so 0600 shows that its permissions were not carried over.
    EXPECT_EQ(std::filesystem::status(dest).permissions() & std::filesystem::perms::all, std::filesystem::perms(0600));
    EXPECT_TRUE(std::filesystem::exists(cached));
    // Neither the refused exports nor the successful ones may leave a temporary file beside the
    // destination.
    for (auto& e : std::filesystem::directory_iterator(d.path)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
    }
}

// The pool may fail the copy or drop it unrun (the application is closing): the answer says the
// export failed, with the pool's own text, and nothing is written.
TEST(CapturedPdf, ACopyThePoolFailedSaysTheExportFailed) {
    TempDir d;
    auto target = dl::CaptureTarget::create(d.path, "paper.pdf");
    ASSERT_TRUE(target) << target.error();
    write((*target)->document(), "%PDF-1.7 content");
    auto dest = d.path / "out.pdf";
    struct Case {
        bool runs;
        std::string answer;
    } cases[] = {{true, "saved"}, {false, "Failed to export PDF: task 7 was cancelled"}};
    for (const auto& c : cases) {
        // Clears the result of the round before, so the check for the file speaks of this case
        // alone.
        std::filesystem::remove(dest);
        dl::ReaderSteps steps{
            .with_caller = [](std::function<void(dl::Caller)> then) { then(dl::Caller{}); },
            .blocking =
                [&c](std::function<void()> work, std::function<void(std::string)> failed) {
                    // Runs the copy on the calling thread, so the answer is there when
                    // export_copy_task() returns.
                    if (c.runs) return work();
                    failed("task 7 was cancelled");
                },
        };
        // Stays "none" if the callback is not called at all, which matches neither case.
        std::string answer = "none";
        dl::export_copy_task(steps, *target, dest.string(), [&](std::expected<void, std::string> r) {
            answer = r ? "saved" : r.error();
        });
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(std::filesystem::exists(dest), c.runs);
    }
}

// Waiting for the lock takes no thread: a second acquire on the thread that holds it returns at
// once (a blocking lock would deadlock here), and the waiters run in turn as it passes on.
TEST(CapturedPdf, DocumentLockWaitersHoldNoThread) {
    auto lock = std::make_shared<dl::DocumentLock>();
    std::vector<int> order;
    dl::DocumentLock::Held first;
    lock->acquire([&](dl::DocumentLock::Held held) {
        order.push_back(1);
        // Moving the handle out of the callback keeps the lock held after the callback returns.
        first = std::move(held);
    });
    // This handle is dropped when the callback ends, and that alone passes the lock to the third
    // waiter.
    lock->acquire([&](dl::DocumentLock::Held) { order.push_back(2); });
    lock->acquire([&](dl::DocumentLock::Held held) {
        order.push_back(3);
        held->release();
        held->release();  // once only
        EXPECT_FALSE(lock->held());
    });
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_TRUE(lock->held());
    // Letting go of the first handle runs both waiters before reset() returns.
    first.reset();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(lock->held());
}

}  // namespace
