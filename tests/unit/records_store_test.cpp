// The record store's queries, saves, cell edits, deletes and aggregates over a real SQLite
// file, and the migrations of the database from each earlier version.
#include <sys/stat.h>

#include "records/internal.h"
#include "records_fixture.h"

namespace tessaryn::testing {
namespace {

// Three companies and five contacts chosen for the table's rules: ties on the last name,
// an empty job title, non-ASCII names and job titles holding LIKE wildcards.
class RecordsQueryTest : public RecordsTest {
 public:
  void SetUp() override {
    RecordsTest::SetUp();
    // "bolt" is lower case and "Émeraude" is non-ASCII, so labels test both case folding and
    // non-ASCII ordering.
    ok("records_bulk_insert", {{"entity", "companies"},
                               {"rows",
                                {{{"id", "co1"}, {"name", "Acme"}},
                                 {{"id", "co2"}, {"name", "bolt"}},
                                 {{"id", "co3"}, {"name", "Émeraude"}}}}});
    // Builds one contact row; company, job and status are Json so a case can pass null.
    auto contact = [](const char* id, const char* first, const char* last, Json company, Json job,
                      Json status) {
      return Json{{"id", id},          {"first_name", first},
                  {"last_name", last}, {"company_id", company},
                  {"job_title", job},  {"status", status}};
    };
    ok("records_bulk_insert", {{"entity", "contacts"},
                               {"rows",
                                {contact("a1", "Ann", "Lee", "co2", "50% off", "lead"),
                                 contact("a2", "bob", "Lee", "co1", "ceo", "active"),
                                 contact("a3", "Cleo", "Örn", "co3", "a_b", nullptr),
                                 contact("a4", "dave", "lee", nullptr, nullptr, "customer"),
                                 contact("a5", "Eve", "Zed", "co1", "100%", "lead")}}});
  }
};

// One query case: ids is the expected page in order, and total is the number of all matches,
// whatever the paging.
struct QueryCase {
  const char* name;
  Json args;  // merged into {"entity": "contacts"}
  std::vector<std::string> ids;
  int64_t total;
};

TEST_F(RecordsQueryTest, SortsFiltersAndPagesAsTheTableDoes) {
  // One sort key, ascending unless desc is given, in the array form the sort argument takes.
  const auto sort = [](const char* field, bool desc = false) {
    return Json::array({{{"field", field}, {"desc", desc}}});
  };
  // Worked orders: job titles "100%" a5, "50% off" a1, "a_b" a3, "ceo" a2 and none a4 give
  // a5,a1,a3,a2,a4, and descending still keeps a4 last. Company labels are Acme (a2, a5), bolt
  // (a1), Émeraude (a3) and none (a4). Lee, Lee and lee fold equal, so first_name descending
  // orders them dave, bob, Ann before Zed and Örn. The "lead" quick filter matches a1 and a5, and
  // company co1 leaves a5.
  const std::vector<QueryCase> cases = {
      {"no sort: by id", {}, {"a1", "a2", "a3", "a4", "a5"}, 5},
      {"text, case folded", {{"sort", sort("first_name")}}, {"a1", "a2", "a3", "a4", "a5"}, 5},
      {"ties by id, non-ASCII after ASCII",
       {{"sort", sort("last_name")}},
       {"a1", "a2", "a4", "a5", "a3"},
       5},
      {"descending keeps ties by id",
       {{"sort", sort("last_name", true)}},
       {"a3", "a5", "a1", "a2", "a4"},
       5},
      {"empty values last", {{"sort", sort("job_title")}}, {"a5", "a1", "a3", "a2", "a4"}, 5},
      {"empty values last descending too",
       {{"sort", sort("job_title", true)}},
       {"a2", "a3", "a1", "a5", "a4"},
       5},
      {"lookup by the looked-up label",
       {{"sort", sort("company_id")}},
       {"a2", "a5", "a1", "a3", "a4"},
       5},
      {"second key inside the first's ties",
       {{"sort", {{{"field", "last_name"}}, {{"field", "first_name"}, {"desc", true}}}}},
       {"a4", "a2", "a1", "a5", "a3"},
       5},
      {"page across the empty values",
       {{"sort", sort("job_title")}, {"offset", 3}, {"limit", 2}},
       {"a2", "a4"},
       5},
      {"page inside the empty values",
       {{"sort", sort("job_title")}, {"offset", 4}, {"limit", 10}},
       {"a4"},
       5},
      {"page past the end", {{"sort", sort("job_title")}, {"offset", 9}}, {}, 5},
      {"filter, case folded", {{"filters", {{"last_name", "LE"}}}}, {"a1", "a2", "a4"}, 3},
      {"filter folds non-ASCII", {{"filters", {{"last_name", "ÖR"}}}}, {"a3"}, 1},
      {"filter takes % literally", {{"filters", {{"job_title", "%"}}}}, {"a1", "a5"}, 2},
      {"lookup filter by label", {{"filters", {{"company_id", "acm"}}}}, {"a2", "a5"}, 2},
      {"lookup filter by id", {{"filters", {{"company_id", "co2"}}}}, {"a1"}, 1},
      {"empty filter is no filter",
       {{"filters", {{"status", ""}}}},
       {"a1", "a2", "a3", "a4", "a5"},
       5},
      {"quick filter, trigram", {{"text", " LEE "}}, {"a1", "a2", "a4"}, 3},
      {"quick filter, non-ASCII", {{"text", "ÖRN"}}, {"a3"}, 1},
      {"quick filter through a lookup's label", {{"text", "bolt"}}, {"a1"}, 1},
      {"quick filter, one character % is literal", {{"text", "%"}}, {"a1", "a5"}, 2},
      {"quick filter, _ is literal", {{"text", "_"}}, {"a3"}, 1},
      {"quick filter, two non-ASCII characters", {{"text", "öR"}}, {"a3"}, 1},
      {"quick filter, two characters of a lookup's label", {{"text", "BO"}}, {"a1", "a2"}, 2},
      {"quick filter with filters and sort",
       {{"text", "lead"}, {"filters", {{"company_id", "co1"}}}, {"sort", sort("first_name")}},
       {"a5"},
       1},
  };
  // Each case's args get the entity added before the call, and total is checked as well, so paging
  // must never change the count.
  for (const auto& c : cases) {
    Json args = c.args;
    args["entity"] = "contacts";
    const Json page = ok("records_query", args);
    EXPECT_EQ(ids(page), c.ids) << c.name;
    EXPECT_EQ(page.at("total"), c.total) << c.name;
  }
}

// Only companies referenced by the returned rows get labels. The two leads are a1 (co2) and a5
// (co1), so co3 is left out.
TEST_F(RecordsQueryTest, AnswersTheLabelsOfTheLookupsItReturns) {
  const Json page =
      ok("records_query", {{"entity", "contacts"}, {"filters", {{"status", "lead"}}}});
  EXPECT_EQ(page.at("labels"), Json({{"companies", {{"co1", "Acme"}, {"co2", "bolt"}}}}));
  const Json got = ok("records_get", {{"entity", "contacts"}, {"id", "a3"}});
  EXPECT_EQ(got.at("record").at("last_name"), "Örn");
  EXPECT_EQ(got.at("labels"), Json({{"companies", {{"co3", "Émeraude"}}}}));
  // An unknown id is not an error; record is simply null.
  EXPECT_EQ(ok("records_get", {{"entity", "contacts"}, {"id", "nope"}}).at("record"), nullptr);
}

// The fields named in filters and sort must be fields of the entity, so a key holding SQL is
// rejected as an unknown field. notes is a field but cannot be sorted.
TEST_F(RecordsQueryTest, RefusesUnknownEntitiesAndFields) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"entity", "people"}}, "entity: must be one of contacts, companies, deals"},
      {{{"entity", "contacts"}, {"sort", {{{"field", "shoe_size"}}}}},
       "sort: shoe_size is not a field of contacts"},
      {{{"entity", "contacts"}, {"sort", {{{"field", "notes"}}}}}, "sort: notes cannot be sorted"},
      {{{"entity", "contacts"}, {"filters", {{"x; DROP TABLE contacts", "a"}}}},
       "filters: x; DROP TABLE contacts is not a field of contacts"},
  };
  for (const auto& [args, error] : cases) {
    auto r = call("records_query", args);
    ASSERT_FALSE(r.has_value()) << args.dump();
    EXPECT_EQ(r.error(), error);
  }
  // The count shows that the filter key that looked like SQL changed nothing.
  EXPECT_EQ(count("contacts"), 5);
}

// Each save in the list must fail with the given message. Afterwards no contacts or deals exist
// and no event was raised.
TEST_F(RecordsTest, SaveValidatesLikeTheFormsAndWritesNothingOnError) {
  ok("records_bulk_insert",
     {{"entity", "companies"}, {"rows", {{{"id", "co1"}, {"name", "Acme"}}}}});
  // Drops the event of the company insert, so the check at the end sees only the saves.
  app.clear_events();
  struct Case {
    const char* entity;
    Json values;
    const char* error;
  };
  // A whitespace-only value counts as empty. 2023-02-29 fails because 2023 is no leap year, while
  // the next test saves 2024-02-29. A number for a text field is refused, and several failures are
  // joined with "; " in field order.
  const std::vector<Case> cases = {
      {"contacts", {{"first_name", ""}, {"last_name", "X"}}, "first_name: is required"},
      {"contacts", {{"first_name", "  "}, {"last_name", "X"}}, "first_name: is required"},
      {"contacts",
       {{"first_name", "A"}, {"last_name", "B"}, {"email", "a@b"}},
       "email: is not a valid e-mail address"},
      {"contacts",
       {{"first_name", "A"}, {"last_name", "B"}, {"phone", "call me"}},
       "phone: is not a valid phone number"},
      {"contacts",
       {{"first_name", "A"}, {"last_name", "B"}, {"status", "vip"}},
       "status: must be one of lead, active, customer, inactive"},
      {"contacts",
       {{"first_name", "A"}, {"last_name", "B"}, {"company_id", "co9"}},
       "company_id: names no record of companies ('co9')"},
      {"contacts",
       {{"first_name", "A"}, {"last_name", "B"}, {"birthday", "2023-02-29"}},
       "birthday: must be a date written YYYY-MM-DD"},
      {"contacts", {{"first_name", 5}, {"last_name", "B"}}, "first_name: must be text"},
      {"deals",
       {{"title", "T"}, {"stage", "won"}, {"probability", 150}},
       "probability: must be at most 100"},
      {"deals",
       {{"title", "T"}, {"stage", "won"}, {"amount", "12abc"}},
       "amount: must be a number"},
      {"deals", {{"title", "T"}, {"stage", "won"}, {"amount", -1}}, "amount: must be at least 0"},
      {"contacts",
       {{"first_name", ""}, {"last_name", ""}, {"email", "x"}},
       "first_name: is required; last_name: is required; email: is not a valid e-mail address"},
  };
  for (const auto& c : cases) {
    auto r = call("records_save", {{"entity", c.entity}, {"values", c.values}});
    ASSERT_FALSE(r.has_value()) << c.values.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(count("contacts"), 0);
  EXPECT_EQ(count("deals"), 0);
  EXPECT_TRUE(app.events_named("records:changed").empty());
}

TEST_F(RecordsTest, SaveCreatesThenUpdatesKeepingFieldsNotGiven) {
  // Text values are converted: "19.999" comes back as the number 20 and " 40 " as 40, and the leap
  // day 2024-02-29 is accepted.
  const Json made = ok("records_save", {{"entity", "deals"},
                                        {"values",
                                         {{"title", "Big one"},
                                          {"stage", "proposal"},
                                          {"amount", "19.999"},
                                          {"probability", " 40 "},
                                          {"close_date", "2024-02-29"}}}});
  const std::string id = made.at("id");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(made.at("amount"), 20);
  EXPECT_EQ(made.at("probability"), 40);
  // A new record gets the same created and updated time.
  EXPECT_EQ(made.at("created_at"), made.at("updated_at"));
  EXPECT_EQ(made.at("company_id"), nullptr);

  // Only stage and amount change. The explicit null clears amount, while title, which is not
  // given, keeps its value.
  const Json changed =
      ok("records_save",
         {{"entity", "deals"}, {"id", id}, {"values", {{"stage", "won"}, {"amount", nullptr}}}});
  EXPECT_EQ(changed.at("title"), "Big one");
  EXPECT_EQ(changed.at("stage"), "won");
  EXPECT_EQ(changed.at("amount"), nullptr);
  EXPECT_EQ(changed.at("created_at"), made.at("created_at"));
  // records_get returns exactly what the save answered.
  EXPECT_EQ(ok("records_get", {{"entity", "deals"}, {"id", id}}).at("record"), changed);

  auto gone =
      call("records_save", {{"entity", "deals"}, {"id", "nope"}, {"values", Json::object()}});
  ASSERT_FALSE(gone.has_value());
  // Saving to an id that does not exist fails rather than creating a record.
  EXPECT_EQ(gone.error(), "The deal 'nope' no longer exists");

  const auto events = app.events_named("records:changed");
  // One event comes from the create and one from the update, each naming the saved id.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].payload, Json({{"entity", "deals"}, {"ids", {id}}}));
}

TEST_F(RecordsTest, CellEditsAreAllOrNothingAndNameTheField) {
  ok("records_bulk_insert", {{"entity", "contacts"},
                             {"rows",
                              {{{"id", "a1"}, {"first_name", "Ann"}, {"last_name", "Lee"}},
                               {{"id", "a2"}, {"first_name", "Bob"}, {"last_name", "Ray"}}}}});
  app.clear_events();
  // The first cell is valid but the second blanks a required field, so neither cell is written and
  // the error names only the failing field.
  auto bad = call("records_update_cells",
                  {{"entity", "contacts"},
                   {"cells",
                    {{{"recordId", "a1"}, {"column", "job_title"}, {"value", "CEO"}},
                     {{"recordId", "a2"}, {"column", "last_name"}, {"value", ""}}}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "last_name: is required");
  EXPECT_EQ(ok("records_get", {{"entity", "contacts"}, {"id", "a1"}}).at("record").at("job_title"),
            nullptr);
  EXPECT_TRUE(app.events_named("records:changed").empty());

  // A missing record fails the whole edit as well.
  auto missing = call("records_update_cells",
                      {{"entity", "contacts"},
                       {"cells", {{{"recordId", "a9"}, {"column", "job_title"}, {"value", "x"}}}}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No contacts record with id 'a9'");

  // Three cells touch two records, so updated counts records (2), not cells, and the event lists
  // each record once.
  const Json done = ok("records_update_cells",
                       {{"entity", "contacts"},
                        {"cells",
                         {{{"recordId", "a1"}, {"column", "job_title"}, {"value", "CEO"}},
                          {{"recordId", "a1"}, {"column", "status"}, {"value", "active"}},
                          {{"recordId", "a2"}, {"column", "job_title"}, {"value", "CTO"}}}}});
  EXPECT_EQ(done, Json({{"updated", 2}}));
  const auto events = app.events_named("records:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, Json({{"entity", "contacts"}, {"ids", {"a1", "a2"}}}));
  // The full-text index sees the new job title at once.
  EXPECT_EQ(ids(ok("records_query", {{"entity", "contacts"}, {"text", "cto"}})),
            std::vector<std::string>{"a2"});
}

TEST_F(RecordsTest, DeleteCountsWhatExistedAndTheIndexForgetsIt) {
  ok("records_bulk_insert",
     {{"entity", "companies"},
      {"rows", {{{"id", "c1"}, {"name", "Acme"}}, {{"id", "c2"}, {"name", "Acme North"}}}}});
  const auto bulk = app.events_named("records:changed");
  ASSERT_EQ(bulk.size(), 1u);
  // A bulk insert announces an empty id list.
  EXPECT_EQ(bulk[0].payload, Json({{"entity", "companies"}, {"ids", Json::array()}}));
  app.clear_events();
  // c9 never existed, so deleted is 1 and the event names only c1; "acme" then finds only "Acme
  // North".
  EXPECT_EQ(ok("records_delete", {{"entity", "companies"}, {"ids", {"c1", "c9"}}}),
            Json({{"deleted", 1}}));
  EXPECT_EQ(ids(ok("records_query", {{"entity", "companies"}, {"text", "acme"}})),
            std::vector<std::string>{"c2"});
  const auto events = app.events_named("records:changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload, Json({{"entity", "companies"}, {"ids", {"c1"}}}));
}

// Inserting c1 twice replaces the row: name and updated_at come from the second row, created_at is
// kept as given, and the old name leaves the full-text index.
TEST_F(RecordsTest, BulkInsertKeepsIdsAndTimesAndReplacesInPlace) {
  ok("records_bulk_insert",
     {{"entity", "companies"},
      {"rows", {{{"id", "c1"}, {"name", "Old"}, {"created_at", 1000}, {"updated_at", 2000}}}}});
  ok("records_bulk_insert",
     {{"entity", "companies"},
      {"rows", {{{"id", "c1"}, {"name", "New"}, {"created_at", 1000}, {"updated_at", 3000}}}}});
  const Json r = ok("records_get", {{"entity", "companies"}, {"id", "c1"}}).at("record");
  EXPECT_EQ(r.at("name"), "New");
  EXPECT_EQ(r.at("created_at"), 1000);
  EXPECT_EQ(r.at("updated_at"), 3000);
  EXPECT_TRUE(ids(ok("records_query", {{"entity", "companies"}, {"text", "old"}})).empty());
}

// Old records that break today's rules still move in, kept as they were, and the answer
// names each value that failed its check.
TEST_F(RecordsTest, BulkInsertKeepsInvalidRowsAsGivenAndReportsThem) {
  // Six entries: four break a rule, "gone" names a company that does not exist, and the last is
  // not an object.
  const Json rows = Json::parse(R"([
    {"id": "ok", "first_name": "Ada", "last_name": "L", "email": "ada@example.com"},
    {"id": "mail", "first_name": "Bo", "last_name": "B", "email": "bo at example"},
    {"id": "gone", "first_name": "Cy", "last_name": "C", "company_id": "deleted-co"},
    {"id": "many", "first_name": "", "last_name": "D", "status": "vip", "birthday": "soon"},
    {"id": "typed", "first_name": "Ed", "last_name": "E", "job_title": 42},
    "not a record"
  ])");
  // The non-object is skipped, so 5 rows go in. "gone" is stored and not reported, since this
  // insert does not check that a lookup id exists. Each failed field of "many" is its own entry.
  const Json answer = ok("records_bulk_insert", {{"entity", "contacts"}, {"rows", rows}});
  EXPECT_EQ(answer.at("inserted"), 5);
  EXPECT_EQ(answer.at("invalid"), Json::parse(R"([
    {"id": "mail", "field": "email", "error": "is not a valid e-mail address"},
    {"id": "many", "field": "first_name", "error": "is required"},
    {"id": "many", "field": "status", "error": "must be one of lead, active, customer, inactive"},
    {"id": "many", "field": "birthday", "error": "must be a date written YYYY-MM-DD"},
    {"id": "typed", "field": "job_title", "error": "must be text"},
    {"id": null, "field": null, "error": "must be an object"}
  ])"));
  EXPECT_EQ(count("contacts"), 5);
  const auto stored = [&](const char* id) {
    return ok("records_get", {{"entity", "contacts"}, {"id", id}}).at("record");
  };
  EXPECT_EQ(stored("mail").at("email"), "bo at example");
  EXPECT_EQ(stored("gone").at("company_id"), "deleted-co");
  EXPECT_EQ(stored("many").at("status"), "vip");
  EXPECT_EQ(stored("many").at("birthday"), "soon");
  // A text column keeps a number as its text.
  EXPECT_EQ(stored("typed").at("job_title"), "42");
  // The kept values are searchable like any other.
  EXPECT_EQ(ids(ok("records_query", {{"entity", "contacts"}, {"text", "at example"}})),
            std::vector<std::string>{"mail"});
}

// Sorting by a lookup into companies walks the companies in name order; every page of
// that walk must equal the plain query's page. The fixture holds what the label rule
// has to get right: names equal but for case, a company without a name (sorted under
// its placeholder), ids that name no company (sorted by the id itself, one of them equal
// to a name but for case), contacts without a company (last in both directions) and
// ties that fall to the later keys and then the id.
TEST_F(RecordsTest, LookupSortWalkGivesThePlainQuerysOrderOnEveryPage) {
  // "Acme" and "ACME" are equal but for case. k4 has an empty name and k5 has none; both sort as
  // one label after "(open)" and before "Acme".
  ok("records_bulk_insert", {{"entity", "companies"},
                             {"rows",
                              {{{"id", "k1"}, {"name", "Acme"}},
                               {{"id", "k2"}, {"name", "ACME"}},
                               {{"id", "k3"}, {"name", "bolt"}},
                               {{"id", "k4"}, {"name", ""}},
                               {{"id", "k5"}},
                               {{"id", "k6"}, {"name", "Zinc"}},
                               {{"id", "k7"}, {"name", "(open)"}}}}});
  // Each contact with the company id it holds. gone-1, acme, zzz and Bolt name no company, and
  // c12's empty id counts as no company.
  const std::vector<std::pair<const char*, const char*>> people = {
      {"c01", "k1"},   {"c02", "k2"}, {"c03", "k2"},  {"c04", "k3"},     {"c05", "k4"},
      {"c06", "k5"},   {"c07", "k6"}, {"c08", "k7"},  {"c09", "gone-1"}, {"c10", "acme"},
      {"c11", "zzz"},  {"c12", ""},   {"c13", "k1"},  {"c14", "k3"},     {"c15", "gone-1"},
      {"c16", "Bolt"}, {"c17", "k6"}, {"c18", "ZINC"}};
  Json contacts = Json::array();
  int n = 0;
  // n is 1 for c01. Every third contact is Ann and the rest Bea; every fourth has no job title,
  // the others cto when n is odd and ceo when even, so later sort keys split label ties.
  for (const auto& [id, company] : people) {
    ++n;
    contacts.push_back({{"id", id},
                        {"first_name", n % 3 == 0 ? "Ann" : "Bea"},
                        {"last_name", "L"},
                        {"company_id", company},
                        {"job_title", n % 4 == 0 ? Json(nullptr) : Json(n % 2 ? "cto" : "ceo")}});
  }
  ok("records_bulk_insert", {{"entity", "contacts"}, {"rows", contacts}});
  // d2 names no company and d4 has none, checking the same rules on a second entity.
  ok("records_bulk_insert",
     {{"entity", "deals"},
      {"rows",
       {{{"id", "d1"}, {"title", "x"}, {"stage", "won"}, {"company_id", "k2"}},
        {{"id", "d2"}, {"title", "y"}, {"stage", "won"}, {"company_id", "nope"}},
        {{"id", "d3"}, {"title", "z"}, {"stage", "won"}, {"company_id", "k1"}},
        {{"id", "d4"}, {"title", "w"}, {"stage", "won"}}}}});
  // The store is used directly so each query can pick its lookup sort strategy, which the commands
  // do not take.
  records::Store& store = *state->store;

  struct Case {
    const char* entity;
    std::vector<records::SortKey> sort;
    std::vector<std::pair<std::string, std::string>> filters = {};
    std::string text = {};
  };
  const std::vector<Case> cases = {
      {"contacts", {{"company_id"}}},
      {"contacts", {{"company_id", true}}},
      {"contacts", {{"company_id"}, {"first_name"}}},
      {"contacts", {{"company_id", true}, {"job_title", true}}},
      {"contacts", {{"company_id"}, {"job_title"}}, {{"first_name", "bea"}}},
      {"contacts", {{"company_id"}}, {}, "ct"},
      {"contacts", {{"company_id", true}}, {}, "cto"},
      {"deals", {{"company_id"}}},
      {"deals", {{"company_id", true}}},
  };
  for (const auto& c : cases) {
    const records::EntityDef& e = *records::find_entity(c.entity);
    // Runs one query with the given strategy, offset and limit and answers its ids, or an empty
    // list after recording the failure.
    const auto page = [&](records::LookupSort how, int64_t offset, int64_t limit) {
      records::QueryPlan plan{c.sort, c.filters, c.text, offset, limit, how};
      auto r = store.query(e, plan);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
      return r ? ids(*r) : std::vector<std::string>{};
    };
    // The scan's full order is the reference. It must not be empty, so a text case that matched
    // nothing fails instead of passing trivially.
    const auto whole = page(records::LookupSort::Scan, 0, 100);
    ASSERT_FALSE(whole.empty());
    SCOPED_TRACE(std::string(c.entity) + " sorted by " + c.sort.front().field +
                 (c.sort.front().desc ? " desc" : "") + " text '" + c.text + "'");
    EXPECT_EQ(page(records::LookupSort::Walk, 0, 100), whole);
    // Pages of three from every offset, so that pages start and end inside a run of
    // equal labels, among the keys outside the name index and among the rows without a company.
    for (int64_t offset = 0; offset <= static_cast<int64_t>(whole.size()); ++offset) {
      // Offsets run up to the row count itself, where both pages must be empty.
      EXPECT_EQ(page(records::LookupSort::Walk, offset, 3),
                page(records::LookupSort::Scan, offset, 3))
          << "offset " << offset;
    }
  }
  // The order itself, for the plainest case: labels without case, the placeholder and
  // the missing ids in their places, ties by id, no company last.
  const records::QueryPlan plain{{{"company_id"}}, {}, {}, 0, 100, records::LookupSort::Walk};
  // Left to right: c08 "(open)"; c05 and c06 without a name; the five "acme" labels c01, c02, c03,
  // c10, c13 in id order; "bolt" c04, c14, c16; gone-1 c09, c15; "zinc" c07, c17, c18; zzz c11;
  // and c12, with no company, last.
  EXPECT_EQ(
      ids(*store.query(*records::find_entity("contacts"), plain)),
      (std::vector<std::string>{"c08", "c05", "c06", "c01", "c02", "c03", "c10", "c13", "c04",
                                "c14", "c16", "c09", "c15", "c07", "c17", "c18", "c11", "c12"}));
  // Once its company is deleted, a contact sorts by the id it holds: the walk sees the
  // change at once.
  ok("records_delete", {{"entity", "companies"}, {"ids", {"k3"}}});
  // After k3 is deleted, c04 and c14 sort by the text "k3" in both directions; walk and scan must
  // still agree and return all 18 contacts.
  for (bool desc : {false, true}) {
    records::QueryPlan walk{{{"company_id", desc}}, {}, {}, 0, 100, records::LookupSort::Walk};
    records::QueryPlan scan = walk;
    scan.lookup_sort = records::LookupSort::Scan;
    const auto walked = ids(*store.query(*records::find_entity("contacts"), walk));
    EXPECT_EQ(walked, ids(*store.query(*records::find_entity("contacts"), scan)));
    EXPECT_EQ(walked.size(), 18u);
  }
}

TEST_F(RecordsTest, AggregatesByFieldAndMonth) {
  // Deal d has no close date and no amount.
  ok("records_bulk_insert",
     {{"entity", "deals"},
      {"rows",
       {{{"title", "a"}, {"stage", "won"}, {"amount", 10}, {"close_date", "2024-01-05"}},
        {{"title", "b"}, {"stage", "won"}, {"amount", 2.5}, {"close_date", "2024-01-20"}},
        {{"title", "c"}, {"stage", "lost"}, {"amount", 7}, {"close_date", "2024-03-01"}},
        {{"title", "d"}, {"stage", "proposal"}}}}});
  // Without a measure, each group's value is its row count, and groups come in key order.
  EXPECT_EQ(
      ok("records_aggregate", {{"entity", "deals"}, {"groupBy", "stage"}}).at("groups"),
      Json::parse(
          R"([{"key":"lost","value":1},{"key":"proposal","value":1},{"key":"won","value":2}])"));
  // Month buckets take the year and month of close_date, so 10 + 2.5 gives 12.5 for January. The
  // deal without a date forms a null group with sum 0.
  EXPECT_EQ(
      ok("records_aggregate", {{"entity", "deals"},
                               {"groupBy", "close_date"},
                               {"bucket", "month"},
                               {"measure", "sum"},
                               {"field", "amount"}})
          .at("groups"),
      Json::parse(
          R"([{"key":null,"value":0},{"key":"2024-01","value":12.5},{"key":"2024-03","value":7}])"));
  // where narrows the rows before grouping.
  EXPECT_EQ(ok("records_aggregate",
               {{"entity", "deals"}, {"groupBy", "stage"}, {"where", {{"stage", "won"}}}})
                .at("groups"),
            Json::parse(R"([{"key":"won","value":2}])"));
  // A bucket applies only to a date field.
  auto bad =
      call("records_aggregate", {{"entity", "deals"}, {"groupBy", "stage"}, {"bucket", "month"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "bucket: stage is not a date field");
}

TEST_F(RecordsTest, DatabaseFileIsOwnerOnlyAndInWalMode) {
  // A first query makes the store create the database file.
  ok("records_query", {{"entity", "contacts"}});
  struct stat st {};
  ASSERT_EQ(::stat(db().c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A separate read-only connection reads the journal mode that the store set.
  auto db = records::Database::open(this->db(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.has_value());
  auto mode = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode.has_value());
  ASSERT_EQ(sqlite3_step(mode->get()), SQLITE_ROW);
  EXPECT_EQ(mode->column_text(0), "wal");
}

// --- migrations ----------------------------------------------------------------------------

TEST_F(RecordsTest, MigratesAnEmptyFile) {
  // A zero-byte file counts as a new database and is brought to the current schema version.
  write("records.sqlite3", "");
  EXPECT_EQ(count("contacts"), 0);
  auto db = records::Database::open(this->db(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(records::user_version(*db), records::kSchemaVersion);
}

TEST_F(RecordsTest, MigratesAVersion1DatabaseAndIndexesItsRows) {
  {
    // The inner scope closes this connection before the store opens the file. The row is written
    // with plain SQL into a version 1 schema.
    auto db = records::Database::open(this->db(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(records::migrate(*db, 1).has_value());
    ASSERT_EQ(records::user_version(*db), 1);
    ASSERT_TRUE(db->exec("INSERT INTO contacts (id, first_name, last_name, created_at, updated_at) "
                         "VALUES ('v1', 'Vera', 'Lindqvist', 1, 2)")
                    .has_value());
  }
  // The migration indexed the row written before it, so part of its last name finds it.
  const Json page = ok("records_query", {{"entity", "contacts"}, {"text", "lindq"}});
  EXPECT_EQ(ids(page), std::vector<std::string>{"v1"});
  // Later writes keep the index in step.
  ok("records_save", {{"entity", "contacts"}, {"id", "v1"}, {"values", {{"last_name", "Berg"}}}});
  // After a save the old name no longer matches and the new one does.
  EXPECT_TRUE(ids(ok("records_query", {{"entity", "contacts"}, {"text", "lindq"}})).empty());
  EXPECT_EQ(ids(ok("records_query", {{"entity", "contacts"}, {"text", "berg"}})),
            std::vector<std::string>{"v1"});
}

TEST_F(RecordsTest, RefusesADatabaseFromANewerRelease) {
  {
    auto db = records::Database::open(this->db(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.has_value());
    // user_version 99 is higher than any version this store knows.
    ASSERT_TRUE(db->exec("PRAGMA user_version = 99").has_value());
  }
  auto r = call("records_query", {{"entity", "contacts"}});
  ASSERT_FALSE(r.has_value());
  // The store refuses to open such a file and names its version.
  EXPECT_EQ(r.error(), "the records database was written by a newer release (schema version 99)");
}

}  // namespace
}  // namespace tessaryn::testing
