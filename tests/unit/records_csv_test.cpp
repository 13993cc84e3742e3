// CSV import and export of the record store: streamed from a file or from text, one
// transaction per import, "line N: ..." errors, the lookup name columns and the formula
// guard, over a real SQLite file.
#include "records_fixture.h"

namespace tessaryn::testing {
namespace {

// Adds three companies before each test. Two of them are named "Bolt", so a lookup by name can
// resolve once (Acme is co1) or be ambiguous (Bolt is co2 and co3).
class RecordsCsvTest : public RecordsTest {
 public:
  void SetUp() override {
    RecordsTest::SetUp();
    ok("records_bulk_insert", {{"entity", "companies"},
                               {"rows",
                                {{{"id", "co1"}, {"name", "Acme"}},
                                 {{"id", "co2"}, {"name", "Bolt"}},
                                 {{"id", "co3"}, {"name", "Bolt"}}}}});
    // Drops the event from this bulk insert, so each test counts only the events its own commands
    // raise.
    app.clear_events();
  }
};

TEST_F(RecordsCsvTest, ImportsFromAFileWithLookupsByIdOrByName) {
  // Rows end in CRLF except the last, which ends in a bare LF. Ann's notes cell is quoted and
  // holds a CRLF, a comma and doubled quotes. The lone "\r\n" line is blank and yields no record,
  // which is why three rows import from four lines after the header.
  write("in.csv",
        "first_name,last_name,email,company_id,company,notes\r\n"
        "Ann,Lee,ann@example.com,co1,,\"two\r\nlines, and \"\"quotes\"\"\"\r\n"
        "Bob,Ray,,,Acme,'=1+1\r\n"
        "\r\n"
        "Cy,Orr,,,,\n");
  EXPECT_EQ(
      ok("records_import_csv", {{"entity", "contacts"}, {"path", (root / "in.csv").string()}}),
      Json({{"imported", 3}}));
  // Sorting by first_name gives Ann, Bob, Cy, so the rows below can be checked by index.
  const Json page =
      ok("records_query", {{"entity", "contacts"}, {"sort", {{{"field", "first_name"}}}}});
  ASSERT_EQ(page.at("rows").size(), 3u);
  const Json& ann = page.at("rows")[0];
  EXPECT_EQ(ann.at("company_id"), "co1");
  // Inside quotes the line break is kept as given and each doubled quote becomes one.
  EXPECT_EQ(ann.at("notes"), "two\r\nlines, and \"quotes\"");
  // The file has no id column, so every row gets a generated id, 36 characters long.
  EXPECT_EQ(ann.at("id").get<std::string>().size(), 36u);
  // Bob's company_id cell is empty but his company cell says "Acme", the one company of that name,
  // so the import fills company_id with co1.
  EXPECT_EQ(page.at("rows")[1].at("company_id"), "co1");
  // The leading apostrophe that export puts before a cell starting with "=" is taken off again on
  // import.
  EXPECT_EQ(page.at("rows")[1].at("notes"), "=1+1");
  // Both lookup cells of Cy's row are empty, so the lookup stays null rather than failing.
  EXPECT_EQ(page.at("rows")[2].at("company_id"), nullptr);
  // A whole import raises a single records:changed event, with an empty id list as
  // records_bulk_insert does.
  const auto events = app.events_named("records:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, Json({{"entity", "contacts"}, {"ids", Json::array()}}));
}

// Each text fails as a whole, and the message begins with the physical line of the CSV text at
// fault, not the record number.
TEST_F(RecordsCsvTest, ABadRowRejectsTheWholeImportNamingItsLine) {
  struct Case {
    const char* name;
    std::string csv;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a field's rule, after a cell spanning lines",
       "first_name,last_name,email,notes\nAnn,Lee,,\"a\nb\"\nBob,Ray,not-mail,\n",
       "line 4: email: is not a valid e-mail address"},
      {"several problems of one row", "first_name,last_name,status\nAnn,Lee,lead\n,Ray,vip\n",
       "line 3: first_name: is required; status: must be one of lead, active, customer, inactive"},
      {"a lookup id that names nothing", "first_name,last_name,company_id\nAnn,Lee,co9\n",
       "line 2: company_id: names no record of companies ('co9')"},
      {"a lookup name that names nothing", "first_name,last_name,company\nAnn,Lee,Nope\n",
       "line 2: company: no record of companies is named 'Nope'"},
      {"a lookup name that names two", "first_name,last_name,company\nAnn,Lee,Bolt\n",
       "line 2: company: more than one record of companies is named 'Bolt'"},
      {"a short row", "first_name,last_name\nAnn,Lee\nBob\n", "line 3: expected 2 cells, found 1"},
      {"an unknown column", "first_name,last_name,shoe_size\nAnn,Lee,9\n",
       "line 1: shoe_size is not a column of contacts"},
      {"a column twice", "first_name,first_name\n", "line 1: the column first_name appears twice"},
      {"an unclosed quote", "first_name,last_name\nAnn,Lee\nBob,\"Ray\n\n",
       "line 3: a quoted cell is not closed"},
      {"a bad time", "first_name,last_name,created_at\nAnn,Lee,yesterday\n",
       "line 2: created_at: must be a number"},
      {"nothing at all", "", "line 1: the file is empty"},
  };
  for (const auto& c : cases) {
    auto r = call("records_import_csv", {{"entity", "contacts"}, {"csv", c.csv}});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_EQ(count("contacts"), 0);
  // A failed import raises no event.
  EXPECT_TRUE(app.events_named("records:changed").empty());
}

// A file large enough that the import builds the indexes once at the end instead of row
// by row: a bad last row still leaves everything as it was, and a good file leaves the
// indexes and the full-text index whole.
TEST_F(RecordsCsvTest, LargeImportsRebuildTheIndexesOrLeaveEverythingAsItWas) {
  // A record saved before the import, so the test can see that a failed import leaves both it and
  // its full-text entry untouched.
  ok("records_save",
     {{"entity", "contacts"}, {"values", {{"first_name", "Old"}, {"last_name", "Timer"}}}});
  // Reads every sqlite_master entry of the contacts table, ordered by name. Comparing it before
  // and after shows that indexes and triggers dropped for the import come back with the same SQL.
  const auto schema_of_contacts = [&] {
    return ok("records_query_sql", {{"sql",
                                     "SELECT type, name, sql FROM sqlite_master WHERE "
                                     "tbl_name = 'contacts' ORDER BY name"}})
        .at("rows");
  };
  const Json schema_before = schema_of_contacts();
  ASSERT_EQ(schema_before.size(), 15u);  // the table, its key, 10 indexes, 3 triggers
  std::string csv = "first_name,last_name,job_title,status\n";
  // Each row carries a long job title and the valid status "lead", so only the appended row can
  // fail.
  const int rows = 30000;
  for (int i = 0; i < rows; ++i) {
    csv += "First" + std::to_string(i) + ",Last" + std::to_string(rows - i) +
           ",A job title long enough to make the file large,lead\n";
  }
  write("big.csv", csv + "Bad,Row,,vip\n");
  auto bad =
      call("records_import_csv", {{"entity", "contacts"}, {"path", (root / "big.csv").string()}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "line " + std::to_string(rows + 2) +
                             ": status: must be one of lead, active, customer, inactive");
  // Only the "Old Timer" record remains; none of the 30000 good rows before the bad one were kept.
  EXPECT_EQ(count("contacts"), 1);
  EXPECT_EQ(schema_of_contacts(), schema_before);
  // The full-text index still finds the old record after the rollback.
  EXPECT_EQ(ids(ok("records_query", {{"entity", "contacts"}, {"text", "timer"}})).size(), 1u);

  write("big.csv", csv);
  EXPECT_EQ(
      ok("records_import_csv", {{"entity", "contacts"}, {"path", (root / "big.csv").string()}}),
      Json({{"imported", rows}}));
  // Last names run as rows - i, so First29991..First29999 carry Last9..Last1 and First29990
  // carries Last10.
  const Json page = ok("records_query", {{"entity", "contacts"},
                                         {"text", "first2999"},
                                         {"sort", {{{"field", "last_name"}, {"desc", true}}}}});
  EXPECT_EQ(page.at("total"), 11);                         // First2999 and First29990..29999
  EXPECT_EQ(page.at("rows")[0].at("last_name"), "Last9");  // "Last9" > "Last10", as text
  EXPECT_EQ(schema_of_contacts(), schema_before);
  // SQLite's integrity check answers a single "ok" row for a sound database.
  EXPECT_EQ(ok("records_query_sql", {{"sql", "PRAGMA integrity_check"}}).at("rows"),
            Json::parse(R"([["ok"]])"));
}

// Passing neither source and passing both are refused before any file is read, so "/tmp/x.csv" is
// never opened.
TEST_F(RecordsCsvTest, TakesExactlyOneSource) {
  for (const Json& args : {Json{{"entity", "contacts"}},
                           Json{{"entity", "contacts"}, {"csv", "a"}, {"path", "/tmp/x.csv"}}}) {
    auto r = call("records_import_csv", args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "give exactly one of path and csv");
  }
  auto missing =
      call("records_import_csv", {{"entity", "contacts"}, {"path", (root / "no.csv").string()}});
  ASSERT_FALSE(missing.has_value());
  // The message carries the path and the operating system's text for the failed read.
  EXPECT_EQ(missing.error(),
            "cannot read " + (root / "no.csv").string() + ": No such file or directory");
}

TEST_F(RecordsCsvTest, ExportWritesLookupsAsIdAndNameAndReadsBackTheSame) {
  // d1's title starts with "=". d2 is "lost", so the export filter below leaves it out, and its
  // padded title, negative zero amount and comma-holding notes are there for the round trip at the
  // end.
  ok("records_bulk_insert", {{"entity", "deals"},
                             {"rows",
                              {{{"id", "d1"},
                                {"title", "=HYPERLINK(\"x\")"},
                                {"stage", "won"},
                                {"company_id", "co1"},
                                {"amount", 12.5}},
                               {{"id", "d2"},
                                {"title", " padded "},
                                {"stage", "lost"},
                                {"amount", -0.0},
                                {"notes", "a,b"}},
                               {{"id", "d3"},
                                {"title", "Zeta"},
                                {"stage", "won"},
                                {"company_id", "co2"},
                                {"probability", 50}}}}});
  const std::string out = (root / "deals.csv").string();
  // Filtering on stage "won" keeps d1 and d3. Sorting by title descending puts "Zeta" before
  // "=HYPERLINK..." because "Z" sorts after "=".
  EXPECT_EQ(ok("records_export_csv", {{"entity", "deals"},
                                      {"path", out},
                                      {"filters", {{"stage", "won"}}},
                                      {"sort", {{{"field", "title"}, {"desc", true}}}}}),
            Json({{"exported", 2}}));
  // The id column is written as record_id, and every lookup column is followed by a column holding
  // the looked-up name. Nulls are empty cells. d1's title gains a leading apostrophe and, because
  // it holds quotes, is quoted with each quote doubled.
  EXPECT_EQ(read("deals.csv"),
            "record_id,title,company_id,company,contact_id,contact,stage,amount,probability,"
            "close_date,notes\r\n"
            "d3,Zeta,co2,Bolt,,,won,,50,,\r\n"
            "d1,\"'=HYPERLINK(\"\"x\"\")\",co1,Acme,,,won,12.5,,,\r\n");
  // Only the file itself is left: the temporary copy was renamed over it.
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fsys::directory_iterator(root)) ++files;
  EXPECT_EQ(files, 4u);  // the database, its -wal and -shm, and deals.csv

  // Every deal out and into a fresh store gives the same records.
  const std::string all = (root / "all.csv").string();
  ok("records_export_csv", {{"entity", "deals"}, {"path", all}});
  const Json before = ok("records_query", {{"entity", "deals"}}).at("rows");
  // With the deals gone, the import must take the ids from record_id and accept the company name
  // columns next to company_id without a conflict.
  ok("records_delete", {{"entity", "deals"}, {"ids", {"d1", "d2", "d3"}}});
  EXPECT_EQ(ok("records_import_csv", {{"entity", "deals"}, {"path", all}}),
            Json({{"imported", 3}}));
  Json after = ok("records_query", {{"entity", "deals"}}).at("rows");
  // The export has no created_at or updated_at column, so the imported records get new times;
  // copying them across lets the comparison cover every other field.
  for (size_t i = 0; i < after.size(); ++i) {
    after[i]["created_at"] = before[i]["created_at"];
    after[i]["updated_at"] = before[i]["updated_at"];
  }
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace tessaryn::testing
