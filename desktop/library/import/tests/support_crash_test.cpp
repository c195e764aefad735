// A process killed between the library file's commit and the support file's, in a transaction
// of ours that marks a document synced in place (it advances no library cache revision and adds
// no row): the next process answers the listing as a support file built afresh would.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "desktop/library/import/tests/support_crash/shim_env.hpp"
#include "desktop/library/tests/fixture.hpp"

namespace desktop::library::import::testing {
namespace {

using desktop::library::testing::TempDir;

// Runs the helper; answers its wait status.
int run_helper(const std::vector<std::string>& args, bool preload_shim) {
    std::vector<std::string> env = support_crash::environment_with(preload_shim ? support_crash::shim_settings()
                                                                                : std::vector<std::string>{});
    std::vector<char*> argv{const_cast<char*>(SUPPORT_CRASH_HELPER)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, SUPPORT_CRASH_HELPER, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string library_value(const std::filesystem::path& db, const char* sql) {
    sqlite3* h = nullptr;
    std::string out = "<none>";
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(h, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
    }
    sqlite3_close(h);
    return out;
}

TEST(SupportCrash, AnInPlaceCommitCutBetweenTheTwoFilesIsFoundAtTheNextOpen) {
    TempDir dir;
    const std::string data = (dir.path() / "data").string();
    const auto db_dir = dir.path() / "data/accounts/acct/db";
    const int killed = run_helper({"cut", data}, true);
    ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << "wait status " << killed;
    // The library file has the commit; the support file lost its part of it.
    ASSERT_EQ(library_value(db_dir / "quillary.db", "SELECT sync_status FROM items WHERE id='zotero:1:K0000000'"),
              "synced");

    ASSERT_EQ(run_helper({"list", data, (dir.path() / "after.txt").string()}, false), 0);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db_dir / (std::string("quillary-support.db") + suffix));
    ASSERT_EQ(run_helper({"list", data, (dir.path() / "fresh.txt").string()}, false), 0);

    const auto after = lines_of(dir.path() / "after.txt");
    const auto fresh = lines_of(dir.path() / "fresh.txt");
    ASSERT_EQ(fresh.size(), 7u);
    // Every document is synced now: the pending flag of the root and of the folder went down.
    EXPECT_NE(fresh[0].find("\"hasPendingChanges\":false"), std::string::npos) << fresh[0];
    EXPECT_NE(fresh[2].find("\"hasPendingChanges\":false"), std::string::npos) << fresh[2];
    ASSERT_EQ(after.size(), fresh.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(after[i], fresh[i]) << "call " << i;
}

}  // namespace
}  // namespace desktop::library::import::testing
