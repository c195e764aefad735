// The listing read from the companion's figures against the plain window-function form of the
// same rules, on random libraries with duplicates, empty server ids, deleted rows, mixed sort
// values and filters.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "desktop/library/companion.hpp"
#include "desktop/library/items.hpp"
#include "desktop/library/paths.hpp"
#include "fixture.hpp"

namespace desktop::library {
namespace {

using testing::exec;
using testing::StoreTest;

// Builds one random library and reads it through two implementations of the same listing, failing
// on any difference in their JSON. One test does all the work: it fills the store, then walks
// through phases that analyze, edit, recompute, write from outside and reopen it. Each phase
// starts from the rows the previous one left, so their order matters. Every phase first checks
// whether the companion's figures count as current, then compares both listings over folders,
// sorts and queries.
class ListingDiffTest : public StoreTest {};

TEST_F(ListingDiffTest, FastListingMatchesTheReferenceQuery) {
    auto c = open();
    // The seed is fixed and mt19937's sequence is set by the standard, so a failing library comes
    // back on the next run. Adding, removing or reordering a pick() call changes every row drawn
    // after it.
    std::mt19937 rng(7);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Odd folders are "server" and even ones "local". Only f2 carries SF2, and the folder list
    // below asks for it by that value instead of by f2.
    for (int f = 0; f < 6; ++f) add_folder(c, "f" + std::to_string(f), f % 2 ? "server" : "local", f == 2 ? std::optional<std::string>("SF2") : std::nullopt);
    // Titles and authors with accents, other scripts and upper case, which the text query's
    // ASCII-only folding must not fold; server records with children that files may match.
    const char* words[] = {"Alpha", "beta", "GAMMA", "delta", "Émile", "zeta", "Müller", "量子", "ΑΛΦΑ", "of the"};
    auto ins = c.prepare(
        "INSERT INTO items(id,account_id,library_id,server_id,origin,sync_status,is_deleted,title,authors_json,year,"
        "created_at,updated_at,raw_server_json) VALUES (?1,'acct',?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
    ASSERT_TRUE(ins);
    for (int i = 0; i < 400; ++i) {
        // The number keeps ids unique while the random letter separates id order from insertion
        // order: as text, z3 sorts after d10.
        std::string id = (pick(3) == 0 ? "z" : "d") + std::to_string(i);
        std::optional<std::string> server;
        // Six outcomes: 0 gives an empty server id, 1 to 3 one of S0 to S149, and 4 or 5 leave it
        // NULL. About 200 rows thus share 150 values, which makes duplicates certain to be common,
        // while empty and NULL stay distinct cases.
        int s = pick(6);
        if (s == 0) server = "";
        else if (s <= 3) server = "S" + std::to_string(pick(150));  // shared server ids make duplicates
        const char* origin = pick(2) ? "server" : (pick(2) ? "zotero" : "local");
        std::optional<std::string> title;
        // One row in five keeps a NULL title; the others get 3 to 14 words, the first one plus 2
        // to 13 more.
        if (pick(5)) {
            title = words[pick(10)];
            for (int w = 0, n = 2 + pick(12); w < n; ++w) *title += std::string(" ") + words[pick(10)];
        }
        // Yields one to five entries, such as ["beta, A.","zeta, A."]. The words hold no quotes or
        // backslashes, so plain concatenation stays valid JSON.
        std::string authors = "[";
        for (int a = 0, n = 1 + pick(5); a < n; ++a) authors += std::string(a ? "," : "") + "\"" + words[pick(10)] + ", A.\"";
        authors += "]";
        std::optional<std::string> year;
        // Only five years, 1990 to 1994, plus NULL are spread over 400 rows, so sorting by year
        // leaves long runs of ties that both listings must break the same way.
        if (pick(4)) year = std::to_string(1990 + pick(5));
        std::optional<std::string> created;
        if (pick(6)) created = "2024-0" + std::to_string(1 + pick(9));
        std::optional<std::string> raw;
        // Counts stated as text, children that are no array, several children and children
        // that files match put the attachment count's shortcuts to the test.
        std::string children;
        // Zero to five children get ids such as att7-0 to att7-4. Files added below draw only
        // suffixes 0 to 2, so the later children never match one.
        for (int k = 0, n = pick(6); k < n; ++k)
            children += std::string(k ? "," : "") + "{\"id\":\"att" + std::to_string(i) + "-" + std::to_string(k) +
                        "\",\"filename\":\"" + words[pick(10)] + ".pdf\"}";
        // The values 0 to 7 cover every branch, so raw is set on each row. Three in eight get the
        // full record with an abstract of 200 to 1999 characters, whose stated count is drawn
        // independently of its children and may disagree with them.
        int r = pick(8);
        if (r == 0) raw = "{\"attachment_count\":" + std::to_string(pick(4)) + "}";
        else if (r == 1) raw = "{\"children\":[{\"id\":\"att" + std::to_string(i) + "-0\"}]}";
        else if (r == 2) raw = "not json";
        else if (r == 3) raw = "{\"attachment_count\":" + std::to_string(pick(3)) + ",\"children\":[{\"id\":\"att" +
                               std::to_string(i) + "-0\"},{\"id\":\"other\"},{}]}";
        else if (r == 4) raw = pick(3) == 0 ? "{\"attachment_count\":\"many\"}" : "{\"children\":{\"a\":{\"id\":\"att" + std::to_string(i) + "-0\"}}}";
        else if (r >= 5) raw = "{\"id\":\"" + server.value_or("x") + "\",\"abstract\":\"" + std::string(200 + pick(1800), 'x') +
                               "\",\"attachment_count\":" + std::to_string(pick(6)) + ",\"children\":[" + children + "]}";
        // The statement is reused for each row, and SQLite refuses new bindings on a statement
        // that has run until it is reset.
        ins->reset();
        // The argument order must follow ?1 to ?12. The created value is bound twice, so
        // created_at and updated_at start out equal or both NULL.
        ASSERT_TRUE(ins->bind_all(id, kRootFolderId, server, origin, pick(3) ? "synced" : "pending", pick(10) == 0 ? 1 : 0,
                                  title, authors, year, created, created, raw));
        auto done = ins->run();
        ASSERT_TRUE(done) << done.error().message;
        if (pick(2)) add_member(c, id, "f" + std::to_string(pick(6)), pick(4) ? "synced" : "pending");
        // The table weights the draw: two in seven documents get no file, two get one, and the
        // rest two, three or four. Attachment ids are drawn per file, so two files of document 7
        // may both carry att7-1.
        for (int k = 0, n = std::array{0, 0, 1, 1, 2, 3, 4}[pick(7)]; k < n; ++k)
            add_file(c, "file" + std::to_string(i) + "-" + std::to_string(k), id, "primary_pdf", std::nullopt,
                     pick(3) ? std::optional<std::string>("att" + std::to_string(i) + "-" + std::to_string(pick(3)))
                             : std::nullopt);
    }
    // No folder named ghost is ever created, so both listings must also agree on an unknown
    // folder.
    const std::vector<std::string> folders = {"__root__", "f0", "f1", "SF2", "f3", "ghost"};
    const std::vector<std::optional<std::string>> sorts = {std::nullopt, "year", "publish_date", "title", "authors", "updated_at", "attachment_count", "bogus"};
    const std::vector<std::optional<std::string>> orders = {std::nullopt, "asc", "ASC"};
    // Some texts cross boundaries in the stored values: ["ze matches the start of an author array
    // whose first name is zeta, and ta, spans a name and its comma. The quoted one has no matching
    // title until the edits phase writes it.
    const std::vector<std::optional<std::string>> queries = {std::nullopt, "  ", "ALPHA", "a b", "émile", "[\"ze",
                                                             "量子", "αλφα", "of the müller", " 1993 ", "\"quoted\"",
                                                             "ÉMILE", "ta,"};
    // The extremes are deliberate: 0 is a degenerate size, and 1000 exceeds the number of rows the
    // test ever holds.
    const std::uint32_t page_sizes[] = {7, 1, 50, 0, 1000};
    // No filter and an empty list are different inputs. The third list mixes server ids with an
    // empty string, which many rows carry as their server id.
    const std::vector<std::optional<std::vector<std::string>>> id_filters = {std::nullopt, std::vector<std::string>{},
                                                                              std::vector<std::string>{"S1", "S2", "S3", "S10", ""}};
    // The plans differ with statistics; the results may not. The companion's figures follow every
    // later write, computed again they are the same; while another program's writes leave them
    // behind the listing answers from the account file alone, and the next open builds them again.
    const auto db_path = account_paths(app, account)->db_path;
    // Flattens the companion's tables into one string for comparison. Each table is read in a
    // fixed order, so equal content gives equal text whatever order the rows were written in.
    // Totals of zero are left out, which makes a total that fell to zero equal to one with no row.
    auto kept = [&] {
        auto s = c.prepare(
            "SELECT (SELECT json_group_array(json_array(account_id,collection_id,identity,n)) FROM (SELECT * FROM "
            "support.ls_folder_members ORDER BY 1,2,3))||(SELECT json_group_array(json_array(account_id,collection_id,"
            "identities)) FROM (SELECT * FROM support.ls_folder_totals WHERE identities!=0 ORDER BY 1,2))||(SELECT "
            "json_group_array(json_array(item_rowid,account_id,identity)) FROM (SELECT * FROM support.ls_hidden ORDER BY "
            "1))||(SELECT json_group_array(json_array(item_rowid,account_id,id,identity,is_deleted,server_id,origin,"
            "sync_status,unsent,created_at,updated_at,year,title,authors_json,attachment_key,typeof(attachment_key))) "
            "FROM (SELECT * FROM support.ls_rows ORDER BY 1))||(SELECT json_group_array(json_array(account_id,identity,"
            "n)) FROM (SELECT * FROM support.ls_identities ORDER BY 1,2))||(SELECT json_group_array(json_array("
            "account_id,identities)) FROM (SELECT * FROM support.ls_totals WHERE identities!=0 ORDER BY 1))||(SELECT "
            "json_group_array(json_array(account_id,item_id,collection_id)) FROM (SELECT * FROM support.ls_unsent ORDER "
            "BY 1,2,3))||(SELECT json_group_array(json_array(rowid,body)) FROM (SELECT rowid,body FROM support.ls_text "
            "ORDER BY 1))");
        // Failures come back as fixed texts, so two failed reads would compare equal; the search
        // for f3 in the recompute phase rules that out.
        if (!s || !s->step()) return std::string("no statement");
        auto text = s->text(0);
        return text ? *text : std::string("no text");
    };
    // The names are char pointers, so the tests below wrap them in string_view to compare
    // characters and not addresses.
    for (const char* phase : {"as built", "analyzed", "after edits", "support computed again",
                              "written by another program", "opened again"}) {
        SCOPED_TRACE(phase);
        if (std::string_view(phase) == "analyzed") exec(c, "ANALYZE");
        if (std::string_view(phase) == "after edits") {
            // Liveness, server ids, origins, accounts and ids change; rows and files come and go.
            exec(c, "UPDATE items SET is_deleted=1-is_deleted WHERE rowid%11=0");
            // Drawing from S0 to S39 makes sharing denser than at the start. Row 50 qualifies as
            // 50%7=1, takes the ELSE branch as 50%3=2, and gets S10, which is also in the id
            // filter.
            exec(c, "UPDATE items SET server_id=CASE rowid%3 WHEN 0 THEN '' WHEN 1 THEN NULL ELSE 'S'||(rowid%40) END "
                    "WHERE rowid%7=1");
            // NULL!='' is not true in SQL, so this passes over rows with a NULL server id as well
            // as those with an empty one.
            exec(c, "UPDATE items SET origin=CASE origin WHEN 'server' THEN 'local' ELSE 'server' END WHERE rowid%3=1 AND server_id!=''");
            exec(c, "UPDATE items SET account_id='other' WHERE rowid%29=2");
            // The copies keep their server_id, so the same server id can now occur under two
            // accounts.
            exec(c, "INSERT INTO items(id,account_id,library_id,server_id,origin,sync_status,title,created_at) SELECT "
                    "'o'||id,'other',library_id,server_id,origin,sync_status,title,created_at FROM items WHERE rowid%13=0");
            // Documents that a file or membership refers to are skipped, so this covers an id
            // change with nothing attached.
            exec(c, "UPDATE items SET id=id||'-moved' WHERE rowid%17=3 AND id NOT IN (SELECT item_id FROM item_files) "
                    "AND id NOT IN (SELECT item_id FROM item_collections)");
            exec(c, "DELETE FROM items WHERE rowid%19=4 AND id NOT IN (SELECT item_id FROM item_files) AND id NOT IN "
                    "(SELECT item_id FROM item_collections)");
            // Row 7 gets a count of 7 and the child file7-0, an id shaped like the file names
            // given to add_file and not like the att ids.
            exec(c, "UPDATE items SET raw_server_json='{\"attachment_count\":'||(rowid%9)||',\"children\":[{\"id\":"
                    "\"file'||rowid||'-0\"}]}' WHERE rowid%5=2");
            // SQLite's built-in upper() changes ASCII letters only, so accented letters keep their
            // case here.
            exec(c, "UPDATE items SET title=CASE rowid%3 WHEN 0 THEN NULL WHEN 1 THEN 'Alpha \"quoted\" of the' ELSE "
                    "upper(title) END, year=CASE WHEN rowid%2 THEN NULL ELSE year END WHERE rowid%10=3");
            // Memberships move, come and go, and follow or lose their documents' ids.
            exec(c, "UPDATE item_collections SET collection_id='f'||((rowid+1)%6) WHERE rowid%5=1");
            exec(c, "DELETE FROM item_collections WHERE rowid%7=2");
            // OR IGNORE skips a membership that would break a uniqueness rule, so documents
            // already in the chosen folder do not stop the insert.
            exec(c, "INSERT OR IGNORE INTO item_collections(account_id,item_id,collection_id,sync_status) SELECT "
                    "account_id,id,'f'||(rowid%4),'pending' FROM items WHERE rowid%9=1");
            exec(c, "UPDATE item_collections SET item_id=item_id||'-gone' WHERE rowid%13=6");
            // Unlike the earlier id change, this one lets documents with memberships through and
            // holds back only those with files.
            exec(c, "UPDATE items SET id=id||'-renamed' WHERE rowid%23=5 AND id NOT IN (SELECT item_id FROM item_files)");
            exec(c, "UPDATE item_collections SET account_id='other' WHERE rowid%17=8");
            exec(c, "DELETE FROM item_files WHERE rowid%6=0");
            exec(c, "UPDATE item_files SET remote_attachment_id=NULL WHERE rowid%4=1");
            // Gathers files from many documents on one, the sixth by rowid in the account, which
            // gives it an unusually high file count.
            exec(c, "UPDATE item_files SET item_id=(SELECT id FROM items WHERE account_id='acct' ORDER BY rowid LIMIT "
                    "1 OFFSET 5) WHERE rowid%9=2");
            // substr drops the leading letter, so d12 gives att12-0, the id its first generated
            // child would have.
            exec(c, "INSERT INTO item_files(id,account_id,item_id,file_role,managed_rel_path,sha256,"
                    "availability_status,copy_status,remote_attachment_id) SELECT 'late'||rowid,account_id,id,"
                    "'primary_pdf','x.pdf','00','available','copied',CASE WHEN rowid%2 THEN 'att'||substr(id,2)||'-0' "
                    "END FROM items WHERE rowid%8=5");
        }
        if (std::string_view(phase) == "support computed again") {
            // Taken after the edits, this holds what the individual writes maintained; the rebuild
            // must arrive at exactly the same content from the account data.
            const std::string before = kept();
            EXPECT_NE(before.find("f3"), std::string::npos);
            ASSERT_TRUE(companion::mark_stale(c));
            auto again = companion::rebuild(c, db_path);
            ASSERT_TRUE(again) << again.error();
            EXPECT_EQ(kept(), before);
        }
        if (std::string_view(phase) == "written by another program") {
            // A connection without this program's triggers, as any other program writes the file.
            auto other = db::Connection::open(db_path);
            ASSERT_TRUE(other);
            // Waits up to ten seconds for a lock, as the test's own connection has the same
            // database open.
            ASSERT_TRUE(other->busy_timeout(10'000));
            // The new titles match the ALPHA query, so a listing that still used the old text
            // would differ from the reference.
            exec(*other, "UPDATE items SET title='Alpha moved by another program' WHERE rowid%6=1");
            // Joining to a NULL title gives NULL, so untitled sources produce untitled copies.
            exec(*other, "INSERT INTO items(id,account_id,library_id,server_id,origin,sync_status,title,created_at) "
                         "SELECT 'x'||id,account_id,library_id,NULL,'local','pending','Beta '||title,created_at FROM "
                         "items WHERE rowid%10=3");
            // Stores 1 when the key is absent and otherwise adds one to the stored value.
            exec(*other, "INSERT INTO app_meta(key,value,updated_at) VALUES('library_cache_revision','1','now') ON "
                         "CONFLICT(key) DO UPDATE SET value=value+1");
        }
        if (std::string_view(phase) == "opened again") {
            // Assigning an empty connection first lets go of the old one before open() runs; a
            // single assignment would open the new one while the old was still held.
            c = db::Connection();
            c = open();
        }
        // Whether the companion describes what this read sees.
        exec(c, "BEGIN");
        auto current = companion::current_in_transaction(c);
        exec(c, "COMMIT");
        ASSERT_TRUE(current);
        // Only the phase with outside writes may report stale figures; after reopening they must
        // be current again.
        EXPECT_EQ(*current, std::string_view(phase) != "written by another program");
        // What the first open compares finds every figure our own writes kept in step.
        if (*current) {
            auto held = companion::check_listing(c);
            ASSERT_TRUE(held) << held.error();
            EXPECT_TRUE(*held) << phase;
        }
        // Also selects order, id filter and page size below, which avoids nesting three more
        // loops.
        int compared = 0;
        for (const auto& folder : folders)
            for (const auto& sort : sorts)
                for (const auto& q : queries) {
                        // Order and page size change with every combination, the id filter after
                        // every five. At 7 this picks asc, the empty id list and size 50. The 13
                        // queries share no factor with this cycle of 15, so a query meets other
                        // settings under the next sort.
                        const auto& order = orders[static_cast<std::size_t>(compared) % orders.size()];
                        const auto& ids = id_filters[static_cast<std::size_t>(compared / 5) % id_filters.size()];
                        const std::uint32_t size = page_sizes[static_cast<std::size_t>(compared) % std::size(page_sizes)];
                        // The third page also reaches past the end of the result, as it must with
                        // size 1000.
                        for (std::uint32_t page : {1u, 3u}) {
                            auto fast = items::list_items_page_with_query(c, account, folder, page, size, q, sort, order, ids);
                            auto ref = items::list_items_page_literal(c, account, folder, page, size, q, sort, order, ids);
                            // Both results are asserted before they are dereferenced; a failure
                            // here ends the whole test.
                            ASSERT_TRUE(fast) << fast.error();
                            ASSERT_TRUE(ref) << ref.error();
                            // Comparing the serialized text covers the complete answer, row order
                            // included.
                            EXPECT_EQ(common::json::to_text(*fast), common::json::to_text(*ref))
                                << folder << " sort=" << sort.value_or("-") << " order=" << order.value_or("-")
                                << " q=" << q.value_or("-") << " page=" << page << " size=" << size;
                        }
                        // Counted once per combination, so both pages are read with the same
                        // settings.
                        ++compared;
                }
        // Guards against lists that shrink until little is compared; 6 folders, 8 sorts and 13
        // queries now give 624 per phase.
        EXPECT_GT(compared, 100);
    }
}

}  // namespace
}  // namespace desktop::library
