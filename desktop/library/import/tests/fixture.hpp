#pragma once
// An account database in a temporary data folder, opened the way commands open it, with the
// engine's first-open step registered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/library/account_db.hpp"
#include "desktop/library/import/jobs.hpp"
#include "desktop/library/import/testing/job_graph.hpp"

namespace desktop::library::import::testing {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quillary-import-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class EngineTest : public ::testing::Test {
protected:
    TempDir dir;
    App app = App::at(dir.path() / "data");
    std::string account = "acct";

    // Registered before any member opens a database, as at start-up.
    EngineTest() { install(); }

    db::Connection open() {
        auto c = account_db::open_account_db(app, account);
        if (!c) {
            ADD_FAILURE() << c.error();
            std::abort();
        }
        (void)c->exec("INSERT OR IGNORE INTO libraries(id,account_id,name,origin,sync_status) VALUES "
                      "('__root__','acct','My Library','local','synced')");
        return std::move(*c);
    }

    static void exec(db::Connection& c, const std::string& sql) {
        auto r = c.exec(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().message;
    }
    static std::int64_t scalar(db::Connection& c, const std::string& sql) {
        auto v = db::query_int(c, sql);
        EXPECT_TRUE(v) << sql << ": " << v.error().message;
        return v ? *v : -999;
    }
    static std::string text(db::Connection& c, const std::string& sql) {
        auto s = c.prepare(sql);
        if (!s) return "<prepare failed: " + s.error().message + ">";
        auto row = s->step();
        if (!row || !*row) return "<no row>";
        auto v = s->raw_text(0);
        return v ? *v : "<null>";
    }
    static void add_folder(db::Connection& c, const std::string& id, const std::optional<std::string>& server = {},
                           const std::optional<std::string>& parent = {}) {
        auto s = c.prepare("INSERT INTO libraries(id,account_id,server_id,name,origin,sync_status,parent_id) VALUES "
                           "(?1,'acct',?2,?3,'local','pending',?4)");
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->bind_all(id, server, "Folder " + id, parent));
        ASSERT_TRUE(s->run());
    }

    // Claims and commits until the job has nothing left to lease; answers the last snapshot.
    JobSnapshot drive(db::Connection& c, const std::string& job, FakeCloud& cloud, int limit = 100000) {
        JobSnapshot last = *snapshot(c, account, job);
        for (int i = 0; i < limit; ++i) {
            auto lease = claim(c, account, job, last.runToken);
            EXPECT_TRUE(lease) << lease.error();
            if (!lease || !*lease) break;
            for (const auto& o : cloud.outcomes(**lease)) {
                auto s = commit(c, account, job, (*lease)->operationId, (*lease)->leaseToken, o);
                EXPECT_TRUE(s) << (*lease)->stage << ": " << s.error();
                if (s) last = *s;
            }
        }
        auto s = snapshot(c, account, job);
        EXPECT_TRUE(s) << s.error();
        return s ? *s : last;
    }
};

}  // namespace desktop::library::import::testing
