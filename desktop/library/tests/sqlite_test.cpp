#include "desktop/library/db/sqlite.hpp"

#include <gtest/gtest.h>

#include "desktop/library/tests/fixture.hpp"

namespace desktop::library::db {
namespace {

using desktop::library::testing::TempDir;

Connection open_file(const std::filesystem::path& path) {
    auto c = Connection::open(path);
    if (!c) {
        ADD_FAILURE() << c.error().message;
        std::abort();
    }
    EXPECT_TRUE(c->busy_timeout(0));
    return std::move(*c);
}

std::vector<std::int64_t> rows(Statement& s) {
    std::vector<std::int64_t> out;
    while (true) {
        auto row = s.step();
        EXPECT_TRUE(row) << row.error().message;
        if (!row || !*row) return out;
        out.push_back(*s.integer(0));
    }
}

// A statement handed back half-read and bound must come out again as a freshly prepared one
// would: from the first row, with no bindings, holding no lock on the file.
TEST(StatementCache, AReusedStatementCarriesNothingFromItsLastUser) {
    TempDir dir;
    const auto path = dir.path() / "cache.sqlite";
    Connection c = open_file(path);
    ASSERT_TRUE(c.exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES(1),(2),(3);"));
    constexpr std::string_view kSql = "SELECT x FROM t WHERE x>=?1 ORDER BY x";

    sqlite3_stmt* first_handle = nullptr;
    {
        auto s = c.prepare_cached(kSql);
        ASSERT_TRUE(s);
        first_handle = s->handle();
        ASSERT_TRUE(s->bind(1, 2));
        ASSERT_TRUE(*s->step());
        EXPECT_EQ(*s->integer(0), 2);
        // Left mid-read, it still holds the file's shared lock.
        Connection other = open_file(path);
        EXPECT_FALSE(other.exec("BEGIN EXCLUSIVE; COMMIT;"));
    }
    // Back in the cache, the lock is gone.
    Connection other = open_file(path);
    EXPECT_TRUE(other.exec("BEGIN EXCLUSIVE; COMMIT;"));

    auto again = c.prepare_cached(kSql);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->handle(), first_handle);
    EXPECT_TRUE(rows(*again).empty());  // x >= NULL: the old binding is gone
    again->reset();
    ASSERT_TRUE(again->bind(1, 1));
    EXPECT_EQ(rows(*again), (std::vector<std::int64_t>{1, 2, 3}));

    // Two users of one text at once each get their own statement.
    auto second = c.prepare_cached(kSql);
    ASSERT_TRUE(second);
    EXPECT_NE(second->handle(), again->handle());
}

TEST(StatementCache, AStatementMayOutliveItsConnection) {
    TempDir dir;
    std::optional<Statement> kept;
    {
        Connection c = open_file(dir.path() / "gone.sqlite");
        auto s = c.prepare_cached("SELECT 1");
        ASSERT_TRUE(s);
        kept.emplace(std::move(*s));
        auto idle = c.prepare_cached("SELECT 2");
        ASSERT_TRUE(idle);
    }
    kept.reset();  // finalized, not handed to a cache that no longer exists
}

}  // namespace
}  // namespace desktop::library::db
