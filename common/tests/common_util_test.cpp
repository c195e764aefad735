#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "common/base64/base64.hpp"
#include "common/fs/fs.hpp"
#include "common/random/random.hpp"

namespace {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/common-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(Base64, RoundTripsAllLengths) {
    std::string bytes;
    for (int n = 0; n < 40; ++n) {
        auto text = common::base64::encode(bytes);
        auto back = common::base64::decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(std::string(back->begin(), back->end()), bytes);
        bytes.push_back(static_cast<char>(n * 37));
    }
    EXPECT_EQ(common::base64::encode(std::string_view("foobar")), "Zm9vYmFy");
    EXPECT_EQ(common::base64::encode(std::string_view("fo")), "Zm8=");
}

TEST(Base64, EncodingIntoAReusedTextLeavesNothingOfTheLastOne) {
    std::string out(100, 'x');
    auto into = [&](std::string_view bytes) {
        common::base64::encode_into(out, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        return out;
    };
    EXPECT_EQ(into("foobar"), "Zm9vYmFy");
    EXPECT_EQ(into("fo"), "Zm8=");
    EXPECT_EQ(into(""), "");
    EXPECT_EQ(into("foob"), "Zm9vYg==");
}

TEST(Base64, AppendingKeepsWhatTheTextHeldAndAddsTheSameSymbols) {
    // Lengths below, at and well past the vector path's block, with every remainder.
    for (std::size_t n : {0u, 1u, 2u, 3u, 47u, 48u, 64u, 65u, 66u, 1000u, 65537u}) {
        std::string bytes(n, '\0');
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 131 + 7);
        std::string out = "{\"data\":\"";
        common::base64::append_encoded(out, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        EXPECT_EQ(out, "{\"data\":\"" + common::base64::encode(bytes)) << n;
        EXPECT_EQ(out.size() - 9, common::base64::encoded_size(n)) << n;
    }
}

TEST(Base64, RefusesNonCanonicalText) {
    for (std::string_view bad : {"Zm8", "Zm8==", "Zm9v YmFy", "Zm9=", "Zg=a", "Zh==", "Z===", "Zm-v", "====",
                                 "Zg==Zg=="}) {
        EXPECT_FALSE(common::base64::decode(bad)) << bad;
    }
    // The first bad symbol is named, inside a full quad as in the last one.
    EXPECT_EQ(common::base64::decode("Zm9vY*Fy").error(), "invalid base64: invalid symbol at offset 5");
    EXPECT_EQ(common::base64::decode("Zm9vYm*y").error(), "invalid base64: invalid symbol at offset 6");
    EXPECT_EQ(common::base64::decode("Zm9vYmFy*m8=").error(), "invalid base64: invalid symbol at offset 8");
}

// Long texts take the vector steps (whole blocks of symbols, then the rest one quad at a time):
// every length around the block sizes must match a plain symbol-by-symbol encoding, and a bad
// symbol anywhere, inside a block or in the rest, must be named at its own offset.
TEST(Base64, LongTextsMatchThePlainCodingAndNameEveryBadSymbol) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto plain = [](const std::string& bytes) {
        std::string out;
        std::size_t i = 0;
        for (; i + 3 <= bytes.size(); i += 3) {
            std::uint32_t v = static_cast<std::uint8_t>(bytes[i]) << 16 | static_cast<std::uint8_t>(bytes[i + 1]) << 8 |
                              static_cast<std::uint8_t>(bytes[i + 2]);
            for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
        }
        std::uint32_t v = 0;
        for (std::size_t k = i; k < bytes.size(); ++k) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[k])) << (16 - 8 * (k - i));
        if (bytes.size() - i == 1) out += std::string{alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
        if (bytes.size() - i == 2) out += std::string{alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
        return out;
    };
    std::string bytes;
    std::uint32_t seed = 12345;
    for (std::size_t n = 0; n < 400; ++n) {
        auto text = common::base64::encode(bytes);
        ASSERT_EQ(text, plain(bytes)) << n;
        auto back = common::base64::decode(text);
        ASSERT_TRUE(back) << n;
        ASSERT_EQ(std::string(back->begin(), back->end()), bytes) << n;
        seed = seed * 1103515245 + 12345;
        bytes.push_back(static_cast<char>(seed >> 16));
    }
    auto text = common::base64::encode(bytes);
    for (int c = 0; c < 256; ++c) {
        if (c == '=' || std::string_view(alphabet).find(static_cast<char>(c)) != std::string_view::npos) continue;
        for (std::size_t at = 0; at + 4 < text.size(); ++at) {
            auto bad = text;
            bad[at] = static_cast<char>(c);
            auto r = common::base64::decode(bad);
            ASSERT_FALSE(r) << c << " at " << at;
            ASSERT_EQ(r.error(), "invalid base64: invalid symbol at offset " + std::to_string(at)) << c;
        }
    }
    // A pad inside the text is no symbol either.
    auto padded = text;
    padded[100] = '=';
    EXPECT_EQ(common::base64::decode(padded).error(), "invalid base64: invalid symbol at offset 100");
}

// Reading a payload up to its closing quote gives what decoding the payload alone gives: its
// bytes, or the same error at the same offset, whatever follows the quote.
TEST(Base64, DecodingUpToAnEndGivesWhatDecodingTheTextAloneGives) {
    auto check = [](const std::string& text, const std::string& after) {
        auto whole = text + '"' + after;
        std::vector<std::uint8_t> room(common::base64::decoded_room(whole.size()));
        auto got = common::base64::decode_until(whole, '"', room.data());
        ASSERT_TRUE(got) << text;
        EXPECT_EQ(got->length, text.size());
        auto want = common::base64::decode(text);
        ASSERT_EQ(got->bytes.has_value(), want.has_value()) << text;
        if (!want) {
            EXPECT_EQ(got->bytes.error(), want.error());
            return;
        }
        EXPECT_EQ(std::vector<std::uint8_t>(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*got->bytes)), *want);
    };
    std::string bytes;
    for (std::size_t n = 0; n < 300; ++n) {
        bytes.push_back(static_cast<char>(n * 89 + 13));
        auto text = common::base64::encode(bytes);
        // The end right after the text, with more text like it after it (which must not be taken).
        check(text, ",\"offset\":0}");
        check(text, text);
    }
    auto text = common::base64::encode(std::string(4000, 'x'));
    // Bad symbols in the vector blocks and in the last quads, a backslash of an escape, a pad
    // or a length that is not whole quads, and bits the padding should have cleared.
    for (std::size_t at : {0u, 5u, 31u, 32u, 1000u, 5300u, 5330u, 5331u, 5333u, 5335u}) {
        for (char c : {'\\', '=', '*', '\x01', '\xc3'}) {
            auto bad = text;
            bad[at] = c;
            check(bad, "}");
        }
    }
    check(text.substr(0, 5331), "}");
    check(text.substr(0, 5330) + "A=", "}");
    check("QR==", "");
    check("QUJD\\u0041", "");
    // No end: nothing to decode.
    std::vector<std::uint8_t> room(common::base64::decoded_room(text.size()));
    EXPECT_FALSE(common::base64::decode_until(text, '"', room.data()));
}

TEST(Random, HexAndUuidShapes) {
    EXPECT_TRUE(std::regex_match(common::random::random_hex(12), std::regex("[0-9a-f]{12}")));
    EXPECT_TRUE(std::regex_match(common::random::random_hex(7), std::regex("[0-9a-f]{7}")));
    EXPECT_TRUE(std::regex_match(common::random::uuid_v4(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(common::random::random_hex(32), common::random::random_hex(32));
}

TEST(Fs, AtomicWriteReplacesWithModeAndLeavesNoTemporaryFile) {
    TempDir dir;
    auto target = dir.path / "state.json";
    ASSERT_TRUE(common::fs::atomic_write(target, "one"));
    ASSERT_TRUE(common::fs::atomic_write(target, "two", 0600));
    EXPECT_EQ(*common::fs::read_file(target), "two");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

TEST(Fs, AtomicWriteIntoMissingFolderFailsWithPath) {
    TempDir dir;
    auto r = common::fs::atomic_write(dir.path / "missing" / "x.json", "x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("missing"), std::string::npos);
}

TEST(Fs, PrivateDirTightensModeAndRefusesLinks) {
    TempDir dir;
    auto home = dir.path / "a" / "home";
    ASSERT_TRUE(common::fs::ensure_private_dir(home));
    ::chmod(home.c_str(), 0755);
    ASSERT_TRUE(common::fs::ensure_private_dir(home));
    struct stat st{};
    ::stat(home.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto link = dir.path / "link";
    std::filesystem::create_directory_symlink(home, link);
    auto r = common::fs::ensure_private_dir(link);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("symbolic link"), std::string::npos);
}

// Only plain names beneath the folder are opened, and never through a link, the last name's or a
// folder's on the way, whether the link leads out or stays inside. The kernel's one lookup and the
// walk taken where it is refused give the same answers, so a caller tells a link from a missing
// file the same way on every machine.
TEST(Fs, OpenBeneathRefusesLinksAndWaysOut) {
    TempDir dir;
    namespace sfs = std::filesystem;
    sfs::create_directories(dir.path / "root" / "sub");
    std::ofstream(dir.path / "root" / "sub" / "file") << "inside";
    std::ofstream(dir.path / "outside") << "outside";
    sfs::create_symlink(dir.path / "outside", dir.path / "root" / "link-out");
    sfs::create_symlink(dir.path / "root" / "sub" / "file", dir.path / "root" / "link-in");
    sfs::create_directory_symlink(dir.path / "root" / "sub", dir.path / "root" / "folder-link");
    sfs::create_symlink(dir.path / "root" / "gone", dir.path / "root" / "dangling");
    int root = ::open((dir.path / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(root, 0);
    std::string too_long;
    while (too_long.size() < PATH_MAX) too_long += "sub/";
    too_long += "file";
    struct Case {
        std::string relative;
        int flags;
        int error;          // 0: opens
        std::string opens;  // what it opens, below the root
    } cases[] = {
        {"sub/file", O_RDONLY, 0, "sub/file"},
        {"sub/file", O_PATH, 0, "sub/file"},
        {"sub", O_RDONLY | O_DIRECTORY, 0, "sub"},
        {"sub//file", O_RDONLY, EINVAL},
        {"link-out", O_RDONLY, ELOOP},
        {"link-in", O_RDONLY, ELOOP},
        {"link-in", O_PATH, ELOOP},
        {"link-in", O_PATH | O_NOFOLLOW, ELOOP},
        {"link-in", O_RDONLY | O_NOFOLLOW, ELOOP},
        {"folder-link/file", O_RDONLY, ELOOP},
        {"folder-link/file", O_PATH, ELOOP},
        {"folder-link", O_RDONLY | O_DIRECTORY, ELOOP},
        {"folder-link", O_PATH | O_DIRECTORY | O_NOFOLLOW, ELOOP},
        {"link-in/file", O_RDONLY, ELOOP},
        {"dangling", O_RDONLY, ELOOP},
        {"dangling", O_WRONLY | O_CREAT, ELOOP},
        {"dangling/file", O_RDONLY, ELOOP},
        {"sub/file/more", O_RDONLY, ENOTDIR},
        {"sub/file", O_RDONLY | O_DIRECTORY, ENOTDIR},
        {"sub/../sub/file", O_RDONLY, EINVAL},
        {"../outside", O_RDONLY, EINVAL},
        {"/etc/passwd", O_RDONLY, EINVAL},
        {"./sub/file", O_RDONLY, EINVAL},
        {"", O_RDONLY, EINVAL},
        {std::string("sub/file\0/more", 13), O_RDONLY, EINVAL},
        {std::string("sub\0", 4), O_RDONLY | O_DIRECTORY, EINVAL},
        {too_long, O_RDONLY, ENAMETOOLONG},
        {"sub/" + std::string(NAME_MAX + 1, 'x'), O_RDONLY, ENAMETOOLONG},
        {"sub/missing", O_RDONLY, ENOENT},
        {"missing/file", O_RDONLY, ENOENT},
    };
    struct Walk {
        ~Walk() { common::fs::force_component_walk(false); }
    } restore;
    for (bool walk : {false, true}) {
        common::fs::force_component_walk(walk);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(walk ? "walk: " : "openat2: ") + c.relative.substr(0, 40) + " flags " +
                         std::to_string(c.flags));
            auto fd = common::fs::open_beneath(root, c.relative, c.flags);
            if (c.error == 0) {
                ASSERT_TRUE(fd) << fd.error().message;
                struct stat got{}, want{};
                ASSERT_EQ(::fstat(*fd, &got), 0);
                ASSERT_EQ(::stat((dir.path / "root" / c.opens).c_str(), &want), 0);
                EXPECT_EQ(got.st_ino, want.st_ino);
                EXPECT_EQ(got.st_dev, want.st_dev);
                EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
                ::close(*fd);
            } else if (fd) {
                ADD_FAILURE() << "opened";
                ::close(*fd);
            } else {
                EXPECT_EQ(fd.error().code.value(), c.error) << fd.error().message;
            }
        }
    }
    EXPECT_FALSE(sfs::exists(dir.path / "root" / "gone")) << "a create through a dangling link made its target";
    ::close(root);
}

TEST(Fs, LockIsExclusiveAcrossDescriptors) {
    TempDir dir;
    auto lock_path = dir.path / "x.lock";
    auto first = common::fs::FileLock::try_acquire(lock_path);
    ASSERT_TRUE(first && first->held());
    // flock locks belong to the open file description, so a second open contends like another process.
    auto second = common::fs::FileLock::try_acquire(lock_path);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->held());
    first->release();
    auto third = common::fs::FileLock::try_acquire(lock_path);
    ASSERT_TRUE(third && third->held());
}

}  // namespace
