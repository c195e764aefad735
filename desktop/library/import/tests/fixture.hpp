#pragma once
// An account database in a temporary data folder, opened as every store test opens one, with
// the engine's first-open step registered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/library/account_db.hpp"
#include "desktop/library/import/jobs.hpp"
#include "desktop/library/import/testing/job_graph.hpp"
#include "desktop/library/tests/fixture.hpp"

namespace desktop::library::import::testing {

using desktop::library::testing::exec;
using desktop::library::testing::open_account;
using desktop::library::testing::scalar;
using desktop::library::testing::TempDir;
using desktop::library::testing::text_of;

class EngineTest : public ::testing::Test {
protected:
    TempDir dir;
    App app = App::at(dir.path() / "data");
    std::string account = "acct";

    // Registered before any member opens a database, as at start-up.
    EngineTest() { install(); }

    db::Connection open() { return open_account(app, account); }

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
