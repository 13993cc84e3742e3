// records_query_sql: reads run and answer columns and rows; every form of write, another
// database, a pragma that writes and a runaway query are stopped.
#include "records_fixture.h"

namespace tessaryn::testing {
namespace {

// Three contacts, with a3 left without a status, so grouping by status gives a null group.
class RecordsSqlTest : public RecordsTest {
 public:
  void SetUp() override {
    RecordsTest::SetUp();
    ok("records_bulk_insert",
       {{"entity", "contacts"},
        {"rows",
         {{{"id", "a1"}, {"first_name", "Ann"}, {"last_name", "Lee"}, {"status", "lead"}},
          {{"id", "a2"}, {"first_name", "Bob"}, {"last_name", "Ray"}, {"status", "lead"}},
          {{"id", "a3"}, {"first_name", "Cy"}, {"last_name", "Orr"}}}}});
  }
};

TEST_F(RecordsSqlTest, ReadsAnswerColumnsAndRowsWithParameters) {
  // The null status group sorts first, and truncated is false because the answer fits within the
  // row limit.
  EXPECT_EQ(
      ok("records_query_sql",
         {{"sql", "SELECT status, count(*) AS n FROM contacts GROUP BY status ORDER BY status"}}),
      Json::parse(R"({"columns":["status","n"],"rows":[[null,1],["lead",2]],"truncated":false})"));
  // The two "?" placeholders take "Ray" and true in order. A real and a blob come back too, the
  // blob as the text "AP8=".
  EXPECT_EQ(ok("records_query_sql",
               {{"sql", "SELECT id, 1.5, x'00ff' FROM contacts WHERE last_name = ? AND ? "},
                {"params", {"Ray", true}}})
                .at("rows"),
            Json::parse(R"([["a2",1.5,"AP8="]])"));
  EXPECT_EQ(ok("records_query_sql", {{"sql", "PRAGMA table_info(contacts)"}}).at("rows").size(),
            12u);
  // The full-text table is called as a table-valued function. A trailing semicolon and a comment
  // are accepted, while a second statement after the semicolon is refused in the next test.
  EXPECT_EQ(
      ok("records_query_sql",
         {{"sql",
           "SELECT c.id FROM contacts_fts('lee') f JOIN contacts c ON c.rowid = f.rowid ;-- done"}})
          .at("rows"),
      Json::parse(R"([["a1"]])"));
}

// Each statement writes, reaches another database, changes a setting or opens a transaction, and
// each must fail with an error starting "Refused: ".
TEST_F(RecordsSqlTest, RefusesEveryWriteAndEveryOtherDatabase) {
  const std::vector<std::string> refused = {
      "INSERT INTO contacts (id, first_name, last_name, created_at, updated_at) VALUES "
      "('x','a','b',1,1)",
      "WITH n AS (SELECT 1) INSERT INTO contacts SELECT * FROM contacts",
      "REPLACE INTO contacts (id, created_at, updated_at) VALUES ('a1', 1, 1)",
      "UPDATE contacts SET first_name = 'x'",
      "UPDATE sqlite_master SET sql = ''",
      "DELETE FROM contacts",
      "INSERT INTO contacts_fts(contacts_fts) VALUES ('delete-all')",
      "DROP TABLE contacts",
      "CREATE TABLE t (a)",
      "CREATE TEMP TABLE t (a)",
      "CREATE TEMP VIEW v AS SELECT 1",
      "CREATE INDEX i ON contacts(email)",
      "ALTER TABLE contacts ADD COLUMN x",
      "ATTACH DATABASE '" + (root / "other.db").string() + "' AS other",
      "PRAGMA journal_mode = DELETE",
      "PRAGMA user_version = 7",
      "PRAGMA query_only = 0",
      "PRAGMA writable_schema = 1",
      "SELECT fts3_tokenizer('simple', x'0000000000000000')",
      "SELECT load_extension('/tmp/x.so')",
      "BEGIN",
      "SAVEPOINT s",
      "VACUUM",
      "VACUUM INTO '" + (root / "copy.db").string() + "'",
      "ANALYZE",
      "REINDEX",
      "SELECT 1; DELETE FROM contacts",
  };
  for (const auto& sql : refused) {
    auto r = call("records_query_sql", {{"sql", sql}});
    ASSERT_FALSE(r.has_value()) << sql;
    EXPECT_TRUE(r.error().starts_with("Refused: ")) << sql << " -> " << r.error();
  }
  // Afterwards the rows, the files and the full-text index are as before: ATTACH and VACUUM INTO
  // created nothing, and 'delete-all' did not empty the index.
  EXPECT_EQ(count("contacts"), 3);
  EXPECT_FALSE(fsys::exists(root / "other.db"));
  EXPECT_FALSE(fsys::exists(root / "copy.db"));
  EXPECT_EQ(ids(ok("records_query", {{"entity", "contacts"}, {"text", "lee"}})),
            std::vector<std::string>{"a1"});
}

TEST_F(RecordsSqlTest, BadStatementsAnswerSqlitesOwnText) {
  auto r = call("records_query_sql", {{"sql", "SELECT * FROM nowhere"}});
  ASSERT_FALSE(r.has_value());
  // The error text is SQLite's own message, passed through unchanged.
  EXPECT_EQ(r.error(), "no such table: nowhere");
}

TEST_F(RecordsSqlTest, AnswersAtMostTheRowLimit) {
  // Counts from 1 up to the bound parameter, so the query yields exactly that many rows.
  const char* count_to =
      "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < ?) SELECT i FROM r";
  const Json exact = ok("records_query_sql", {{"sql", count_to}, {"params", {10000}}});
  EXPECT_EQ(exact.at("rows").size(), 10000u);
  EXPECT_FALSE(exact.at("truncated").get<bool>());
  // One row over the limit of 10000: the answer stops at row 10000 and sets truncated.
  const Json more = ok("records_query_sql", {{"sql", count_to}, {"params", {10001}}});
  EXPECT_EQ(more.at("rows").size(), 10000u);
  EXPECT_TRUE(more.at("truncated").get<bool>());
  EXPECT_EQ(more.at("rows").back(), Json::array({10000}));
}

TEST_F(RecordsSqlTest, StopsARunawayQueryAtTheTimeLimit) {
  // Reinstalls the commands with a 200 ms limit. The recursive query below has no end, so only the
  // limit stops it, and the message gives the limit in seconds.
  install(RecordsOptions{.sql_time_limit = std::chrono::milliseconds(200)});
  auto r = call(
      "records_query_sql",
      {{"sql",
        "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT count(*) FROM r"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "query exceeded the 0.2 s limit");
}

}  // namespace
}  // namespace tessaryn::testing
