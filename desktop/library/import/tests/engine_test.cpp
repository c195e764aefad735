#include "desktop/library/import/tests/fixture.hpp"

namespace desktop::library::import::testing {
namespace {

TEST_F(EngineTest, ImportsEveryDocumentToCompleted) {
    auto c = open();
    add_folder(c, "f1");
    auto docs = make_docs(5, 7, {"f1"});
    auto job = create_job(c, account, docs, {{"f1", std::nullopt}});
    ASSERT_TRUE(job) << job.error();
    FakeCloud cloud;
    auto snap = drive(c, *job, cloud);
    EXPECT_EQ(snap.state, "completed");
    EXPECT_EQ(snap.total, 5);
    EXPECT_EQ(snap.completed, 5);
    EXPECT_EQ(snap.progress, 100.0);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sync_queue WHERE status NOT IN('succeeded','not_applicable')"), 0);
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM items WHERE sync_status='synced'"), 5);
}

}  // namespace
}  // namespace desktop::library::import::testing
