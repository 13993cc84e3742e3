// The record store on 1,000,000 contacts. In the same run:
//   - import of one generated CSV file through records_import_csv against the sqlite3
//     shell's .import of the same file into the same schema (target: at most 1.5x);
//   - records_query's first page sorted by a text column and by a lookup (the looked-up
//     name), and quick-filter queries;
//   - records_query_sql "SELECT status, count(*) FROM contacts GROUP BY status" against
//     the sqlite3 shell running the same statement.
// Prints medians and the load average before and after.
//
//   records_store_bench [rows] [runs] [--no-shell]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/tasks.h"
#include "fake_app_handle.h"
#include "records/internal.h"
#include "records/records.h"

using namespace tessaryn;
namespace fsys = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed time since `start` on the steady clock, in milliseconds with fractions, so each
// measurement is unaffected by wall-clock changes.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the first three whitespace-separated fields of /proc/loadavg (the 1, 5 and 15 minute
// averages); if the file cannot be read the result is just the two separating spaces.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Syllables make names of many different spellings, so the trigram index is realistic.
std::string word(uint64_t n, int syllables) {
  // Thirty syllables, so `n` is read as base-30 digits, least significant first; for example n =
  // 31 with two syllables gives "be" then "be", capitalised to "Bebe". Callers pass 2 or 3
  // syllables, so `out` is never empty when its first letter is changed.
  static const char* kParts[] = {"an", "be", "ca", "do", "el", "fi", "ga",  "ho", "is", "ju",
                                 "ka", "lo", "ma", "ne", "ol", "pa", "qui", "ro", "sa", "te",
                                 "ur", "vi", "wa", "xe", "ya", "zo", "mi",  "ra", "st", "th"};
  std::string out;
  for (int i = 0; i < syllables; ++i) {
    out += kParts[n % 30];
    n /= 30;
  }
  // Every syllable starts with a lowercase ASCII letter, so subtracting 32 gives its uppercase
  // form.
  out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// Nine contacts in ten work for one of these.
constexpr uint64_t kCompanies = 1000;

// Columns in table order, so the sqlite3 shell can .import the same file.
void write_csv(const fsys::path& path, int rows) {
  // Binary mode keeps the "\r\n" line ends byte for byte, so both importers read exactly the same
  // file.
  std::ofstream out(path, std::ios::binary);
  out << "id,first_name,last_name,email,phone,company_id,job_title,status,birthday,notes,"
         "created_at,updated_at\r\n";
  static const char* kStatus[] = {"lead", "active", "customer", "inactive"};
  static const char* kJobs[] = {"Engineer", "Sales lead", "Buyer", "Director", "Analyst"};
  // A fixed seed makes every run with the same row count write the same file, so timings are
  // comparable across runs.
  uint64_t x = 88172645463325252ull;
  char id[40];
  for (int i = 0; i < rows; ++i) {
    // One xorshift step; later fields take different bit ranges of the same state, so each row
    // needs only one step.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Sixteen hex digits of the state plus eight of the row index make 24 characters; the index
    // part keeps ids unique even if two states collide.
    std::snprintf(id, sizeof id, "%016llx%08x", static_cast<unsigned long long>(x),
                  static_cast<unsigned>(i));
    // 900 is 30 squared and 27000 is 30 cubed, so every two-syllable first name and every
    // three-syllable last name can occur.
    const std::string first = word(x % 900, 2);
    const std::string last = word((x >> 12) % 27000, 3);
    out << id << ',' << first << ',' << last << ',';
    // The `i % 97` suffix spreads out addresses that share a name; the address is lowercased
    // before it is written.
    std::string mail = first + "." + last + std::to_string(i % 97) + "@example.com";
    for (char& c : mail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Phone numbers take seven digits, 1000000 to 9999999.
    out << mail << ",+1 555 " << (1000000 + (x >> 20) % 9000000) << ",";
    // One value in ten of `(x >> 50) % 10` is zero and leaves company_id empty; the rest name
    // co0..co999, the companies inserted before the import.
    if ((x >> 50) % 10 != 0) out << "co" << (x >> 52) % kCompanies;
    // Birthdays run 1950-1999, months 01-09 and days 10-18; the empty cell between them is notes,
    // and the two timestamps are equal and rise with the row index.
    out << "," << kJobs[(x >> 30) % 5] << ',' << kStatus[(x >> 34) % 4] << ','
        << (1950 + (x >> 36) % 50) << "-0" << (1 + (x >> 40) % 9) << "-1" << ((x >> 44) % 9) << ",,"
        << (1700000000000 + i) << ',' << (1700000000000 + i) << "\r\n";
  }
}

// Takes `v` by value so sorting leaves the caller's vector alone; with an even count it returns
// the upper of the two middle values, so four times give the third smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes the script next to the database, feeds it to the sqlite3 shell on stdin and sends stdout
// and stderr to one file, which is read back only when `output` is given; returns std::system's
// raw status.
int run_shell(const fsys::path& db, const std::string& script, std::string* output = nullptr) {
  const fsys::path in = db.string() + ".script";
  std::ofstream(in) << script;
  const fsys::path out = db.string() + ".out";
  const std::string cmd =
      "sqlite3 '" + db.string() + "' < '" + in.string() + "' > '" + out.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  if (output != nullptr) {
    std::ifstream o(out);
    *output = std::string(std::istreambuf_iterator<char>(o), {});
  }
  return rc;
}

// Members are constructed in declaration order, so `runtime` exists before `dispatcher` takes it,
// and `app` before the constructor body hands it to records_commands.
struct Store {
  explicit Store(const fsys::path& db) {
    state = make_records_state(RecordsOptions{.db_path = db});
    dispatcher.add(records_commands(state, app));
  }
  // Any failure prints the command and error and ends the process, so callers use results without
  // checking them.
  Json call(std::string_view command, const Json& args) {
    auto r = dispatcher.call(command, args);
    if (!r) {
      std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(command.size()), command.data(),
                   r.error().c_str());
      std::exit(1);
    }
    return *r;
  }
  // Times `runs` calls one after another; `last` keeps only the final call's result, which is
  // enough for printing totals.
  double median_ms(std::string_view command, const Json& args, int runs, Json* last = nullptr) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      const auto start = Clock::now();
      Json r = call(command, args);
      times.push_back(ms_since(start));
      if (last != nullptr) *last = std::move(r);
    }
    return median(times);
  }
  TaskRuntime runtime{2};
  testing::FakeAppHandle app;
  std::shared_ptr<RecordsState> state;
  Dispatcher dispatcher{runtime};
};

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  // --no-shell: only the store's own figures (the shell's import takes minutes).
  const bool shell = !(argc > 3 && std::string_view(argv[3]) == "--no-shell");
  // The check runs even with --no-shell; exit code 2 separates a missing tool from a failed run.
  if (std::system("command -v sqlite3 >/dev/null") != 0) {
    std::fprintf(stderr, "sqlite3 is missing: run scripts/install-deps\n");
    return 2;
  }
  std::string tmpl = (fsys::temp_directory_path() / "tessaryn-records-bench-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in `tmpl` in place, which is why `dir` is read from it
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fsys::path dir = tmpl;
  std::printf("load average before: %s\n", load_average().c_str());

  const fsys::path csv = dir / "contacts.csv";
  auto start = Clock::now();
  write_csv(csv, rows);
  std::printf("generated %d contacts (%.0f MB) in %.0f ms\n", rows,
              static_cast<double>(fsys::file_size(csv)) / 1e6, ms_since(start));

  // The same schema for the shell: a store creates it, then the shell imports.
  const fsys::path shell_db = dir / "shell.sqlite3";
  { Store(shell_db).call("records_query", {{"entity", "contacts"}, {"limit", 0}}); }
  // With --no-shell nothing is timed here, and `shell_import` is printed only in the shell branch.
  start = Clock::now();
  if (shell) {
    // The shell gets the page cache the store's writer has.
    if (run_shell(shell_db, "PRAGMA cache_size = -65536;\n.mode csv\n.import --skip 1 '" +
                                csv.string() + "' contacts\n") != 0) {
      std::fprintf(stderr, "sqlite3 .import failed\n");
      return 1;
    }
  }
  const double shell_import = ms_since(start);

  Store store(dir / "records.sqlite3");
  Json companies = Json::array();
  // Companies go in before the import so the contacts' co0..co999 ids have names for the lookup
  // sort and for the "ltd" filter below.
  for (uint64_t i = 0; i < kCompanies; ++i) {
    companies.push_back({{"id", "co" + std::to_string(i)}, {"name", word(i * 7919, 3) + " Ltd"}});
  }
  store.call("records_bulk_insert", {{"entity", "companies"}, {"rows", companies}});
  start = Clock::now();
  const Json imported = store.call("records_import_csv", {{"entity", "contacts"}, {"path", csv}});
  const double our_import = ms_since(start);
  if (shell) {
    std::printf(
        "import: records_import_csv %.0f ms (%s rows), sqlite3 .import %.0f ms, ratio %.2fx "
        "(target at most 1.5x)\n",
        our_import, imported.at("imported").dump().c_str(), shell_import,
        our_import / shell_import);
  } else {
    std::printf("import: records_import_csv %.0f ms (%s rows)\n", our_import,
                imported.at("imported").dump().c_str());
  }

  Json page;
  const double sorted = store.median_ms(
      "records_query", {{"entity", "contacts"}, {"sort", {{{"field", "last_name"}}}}}, runs, &page);
  std::printf("records_query first page sorted by last_name: %.1f ms (total %s)\n", sorted,
              page.at("total").dump().c_str());
  const double sorted_desc = store.median_ms(
      "records_query",
      {{"entity", "contacts"}, {"sort", {{{"field", "last_name"}, {"desc", true}}}}}, runs, &page);
  std::printf("records_query first page sorted by last_name, descending: %.1f ms\n", sorted_desc);
  const double by_company = store.median_ms(
      "records_query", {{"entity", "contacts"}, {"sort", {{{"field", "company_id"}}}}}, runs);
  std::printf("records_query first page sorted by company (the looked-up name): %.1f ms\n",
              by_company);
  const double by_company_desc = store.median_ms(
      "records_query",
      {{"entity", "contacts"}, {"sort", {{{"field", "company_id"}, {"desc", true}}}}}, runs);
  std::printf("records_query first page sorted by company, descending: %.1f ms\n", by_company_desc);
  // Offset rows / 2 measures a page far from the start of the sorted order.
  const double by_company_deep = store.median_ms(
      "records_query",
      {{"entity", "contacts"}, {"sort", {{{"field", "company_id"}}}}, {"offset", rows / 2}}, runs);
  std::printf("records_query page at offset %d sorted by company: %.1f ms\n", rows / 2,
              by_company_deep);
  // Every generated company name ends in " Ltd", so this filter matches through the company lookup
  // rather than the contact's own cells.
  const double by_company_text = store.median_ms(
      "records_query",
      {{"entity", "contacts"}, {"text", "ltd"}, {"sort", {{{"field", "company_id"}}}}}, runs,
      &page);
  std::printf(
      "records_query quick filter \"ltd\" (company names), sorted by company: %.1f ms "
      "(%s matches)\n",
      by_company_text, page.at("total").dump().c_str());
  const double quick = store.median_ms(
      "records_query",
      {{"entity", "contacts"}, {"text", "kalo"}, {"sort", {{{"field", "last_name"}}}}}, runs,
      &page);
  std::printf("records_query quick filter \"kalo\" (trigram), sorted: %.1f ms (%s matches)\n",
              quick, page.at("total").dump().c_str());
  const double quick_rare = store.median_ms(
      "records_query", {{"entity", "contacts"}, {"text", "bekaquima"}}, runs, &page);
  std::printf("records_query quick filter \"bekaquima\" (trigram): %.1f ms (%s matches)\n",
              quick_rare, page.at("total").dump().c_str());
  // Two characters are shorter than a trigram, so this filter cannot use the trigram index.
  const double quick_short =
      store.median_ms("records_query", {{"entity", "contacts"}, {"text", "zo"}}, runs, &page);
  std::printf("records_query quick filter \"zo\" (two characters, scan): %.1f ms (%s matches)\n",
              quick_short, page.at("total").dump().c_str());

  // Where the short quick filter's time goes: the page alone (rows in id order, the scan
  // stops at the hundredth match) against the count of every match, and the same
  // condition written as one case-folded search over the cells joined by a separator,
  // or as instr(lower()) per cell (ASCII text: lower() folds what LIKE folds).
  {
    // Builds the same WHERE clause and parameters records_query would use for "zo", so the split
    // timings below measure that exact condition.
    records::QueryPlan plan;
    plan.text = "zo";
    const auto built = records::build_where(*records::find_entity("contacts"), plan);
    Json params = Json::array();
    for (const auto& p : built->where_params) params.push_back(p);
    const std::string from = " FROM contacts t WHERE " + built->where;
    // Ordering by id with LIMIT 100 lets the scan stop at the hundredth match instead of visiting
    // every row.
    const double page_only = store.median_ms(
        "records_query_sql",
        {{"sql", "SELECT t.id" + from + " ORDER BY t.id LIMIT 100"}, {"params", params}}, runs);
    Json counted;
    const double count_only =
        store.median_ms("records_query_sql",
                        {{"sql", "SELECT count(*)" + from}, {"params", params}}, runs, &counted);
    // char(1) between cells stops a match from spanning two cells; coalesce keeps one NULL cell
    // from making the whole concatenation NULL; the company arm maps an empty or NULL name to the
    // same label for matching.
    const std::string joined =
        "instr(lower(coalesce(t.first_name, '') || char(1) || coalesce(t.last_name, '') || "
        "char(1) || coalesce(t.email, '') || char(1) || coalesce(t.phone, '') || char(1) || "
        "coalesce(t.job_title, '') || char(1) || coalesce(t.status, '') || char(1) || "
        "coalesce(t.birthday, '')), "
        "'zo') > 0 OR t.company_id IN (SELECT l.id FROM "
        "companies l WHERE lower(coalesce(nullif(l.name, ''), '(unnamed company)')) LIKE '%zo%')";
    Json counted_joined;
    const double count_joined = store.median_ms(
        "records_query_sql", {{"sql", "SELECT count(*) FROM contacts t WHERE " + joined}}, runs,
        &counted_joined);
    std::string per_column;
    for (const char* c :
         {"first_name", "last_name", "email", "phone", "job_title", "status", "birthday"}) {
      // A NULL cell makes its instr NULL, which OR treats as not matching, so no coalesce is
      // needed here.
      per_column += "instr(lower(t." + std::string(c) + "), 'zo') > 0 OR ";
    }
    per_column +=
        "t.company_id IN (SELECT l.id FROM companies l WHERE lower(coalesce(nullif(l.name, "
        "''), '(unnamed company)')) LIKE '%zo%')";
    Json counted_instr;
    const double count_instr = store.median_ms(
        "records_query_sql", {{"sql", "SELECT count(*) FROM contacts t WHERE " + per_column}}, runs,
        &counted_instr);
    // Each count comes from the result's "rows", so the three forms can be checked to find the
    // same number of matches.
    std::printf(
        "quick filter \"zo\" apart: first page alone %.1f ms, count alone %.1f ms (%s); "
        "count with one search over joined cells %.1f ms (%s), with instr(lower()) per cell "
        "%.1f ms (%s)\n",
        page_only, count_only, counted.at("rows").dump().c_str(), count_joined,
        counted_joined.at("rows").dump().c_str(), count_instr,
        counted_instr.at("rows").dump().c_str());
  }

  const std::string group = "SELECT status, count(*) FROM contacts GROUP BY status";
  const double ours = store.median_ms("records_query_sql", {{"sql", group}}, runs);
  std::vector<double> shell_times;
  std::string shell_out;
  // Runs on the store's own database; each run starts a new sqlite3 process, so these times
  // include process start-up.
  for (int i = 0; shell && i < runs; ++i) {
    start = Clock::now();
    run_shell(dir / "records.sqlite3", ".timer on\n" + group + ";\n", &shell_out);
    shell_times.push_back(ms_since(start));
  }
  double shell_real = 0;
  // Reads the statement time from the last run's ".timer on" line; 15 is the length of "Run Time:
  // real ", and the value stays 0 if the line is absent.
  if (auto at = shell_out.find("Run Time: real "); at != std::string::npos) {
    shell_real = std::atof(shell_out.c_str() + at + 15) * 1000;
  }
  std::printf(
      "records_query_sql GROUP BY status: %.1f ms; sqlite3 shell %.1f ms whole process, "
      "%.1f ms for the statement\n",
      ours, shell_times.empty() ? 0.0 : median(shell_times), shell_real);
  std::printf("load average after: %s\n", load_average().c_str());
  // The error_code overload means a failed cleanup does not throw after the figures are printed.
  std::error_code ec;
  fsys::remove_all(dir, ec);
  return 0;
}
