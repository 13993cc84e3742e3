// Read-only SQL over the records for the page and the command bus. The statement comes
// from outside, so it runs on a connection of its own that cannot write: opened read-only,
// with query_only set, and an authorizer that lets through reads of the main database
// only. A progress handler stops it at the time limit and at most max_rows rows come back.
#include <cmath>
#include <cstdio>
#include <set>

#include "core/base64.h"
#include "records/internal.h"

namespace tessaryn::records {
namespace {

// Pragmas that only describe or check the schema; their argument names a table or an
// index (or bounds the check).
const std::set<std::string, std::less<>> kSchemaPragmas = {
    "table_info",  "table_xinfo",      "index_list",      "index_info",
    "index_xinfo", "foreign_key_list", "integrity_check", "quick_check"};
// Pragmas that read a setting when they come without a value.
const std::set<std::string, std::less<>> kReadPragmas = {
    "user_version", "schema_version", "data_version", "page_count", "page_size", "encoding"};
// Functions that touch files, extensions or the engine's internals.
const std::set<std::string, std::less<>> kRefusedFunctions = {
    "load_extension", "fts3_tokenizer", "readfile", "writefile", "edit", "sqlite_dbpage"};
// Table-valued functions that can write (or read raw pages around the schema).
const std::set<std::string, std::less<>> kRefusedTables = {"sqlite_dbpage"};

bool is_schema_table(const char* name) {
  const std::string_view n = name != nullptr ? name : "";
  return n == "sqlite_master" || n == "sqlite_schema" || n == "sqlite_temp_master";
}

struct Guard {
  std::string refused;  // the first refusal, for the error text
};

std::string lower(const char* s) {
  std::string out = s != nullptr ? s : "";
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int refuse(Guard& g, std::string what) {
  if (g.refused.empty()) g.refused = std::move(what);
  return SQLITE_DENY;
}

std::string name_of(const char* s) { return s != nullptr ? s : ""; }

int authorize(void* data, int action, const char* a, const char* b, const char* db, const char*) {
  Guard& g = *static_cast<Guard*>(data);
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_READ:
      if (db != nullptr && std::string_view(db) != "main") {
        return refuse(g, "reading the database " + name_of(db));
      }
      if (kRefusedTables.contains(lower(a))) return refuse(g, "reading " + name_of(a));
      return SQLITE_OK;
    case SQLITE_FUNCTION:
      if (kRefusedFunctions.contains(lower(b))) return refuse(g, "the function " + name_of(b));
      return SQLITE_OK;
    case SQLITE_PRAGMA: {
      const std::string p = lower(a);
      if (kSchemaPragmas.contains(p) || (kReadPragmas.contains(p) && b == nullptr)) {
        return SQLITE_OK;
      }
      return refuse(g, "PRAGMA " + p + (b != nullptr ? " = " + name_of(b) : ""));
    }
    case SQLITE_INSERT:
      return refuse(g, "INSERT into " + name_of(a));
    case SQLITE_UPDATE:
      // Connecting a virtual table (the full-text index, json_each, pragma_table_info)
      // asks this for the schema table's columns without writing anything. A statement
      // that does update the schema table fails in SQLite itself ("may not be modified"),
      // which query_sql answers as refused.
      if (is_schema_table(a)) return SQLITE_OK;
      return refuse(g, "UPDATE of " + name_of(a));
    case SQLITE_DELETE:
      return refuse(g, "DELETE from " + name_of(a));
    case SQLITE_ATTACH:
      return refuse(g, "ATTACH");
    case SQLITE_DETACH:
      return refuse(g, "DETACH");
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
      return refuse(g, "transaction control");
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
      return refuse(g, "CREATE TEMP");
    default:
      return refuse(g, "a statement that changes the database");
  }
}

struct Clock {
  std::chrono::steady_clock::time_point deadline;
  bool expired = false;
};

int progress(void* data) {
  Clock& c = *static_cast<Clock*>(data);
  if (std::chrono::steady_clock::now() < c.deadline) return 0;
  c.expired = true;
  return 1;
}

std::string limit_text(std::chrono::milliseconds limit) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(limit.count()) / 1000.0);
  return std::string("query exceeded the ") + buf + " s limit";
}

// What follows the first statement: only blanks, semicolons and comments may.
bool only_trailer(std::string_view rest) {
  size_t i = 0;
  while (i < rest.size()) {
    const char c = rest[i];
    if (c == ';' || std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (rest.substr(i, 2) == "--") {
      const size_t nl = rest.find('\n', i);
      i = nl == std::string_view::npos ? rest.size() : nl + 1;
    } else if (rest.substr(i, 2) == "/*") {
      const size_t end = rest.find("*/", i + 2);
      if (end == std::string_view::npos) return true;
      i = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<Json> Store::query_sql(const std::string& sql, const Json& params, const SqlLimits& limits) {
  if (!params.is_null() && !params.is_array()) return fail("params: must be an array");
  // Its own connection per statement: the authorizer and limits belong to this call only.
  auto opened = Database::open(path_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!opened) return fail(opened.error());
  Database db = std::move(*opened);
  sqlite3_limit(db.get(), SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (auto q = db.exec("PRAGMA query_only = 1"); !q) return fail(q.error());

  Guard guard;
  sqlite3_set_authorizer(db.get(), authorize, &guard);
  Clock clock{std::chrono::steady_clock::now() + limits.max_time};
  sqlite3_progress_handler(db.get(), 1000, progress, &clock);

  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Statement stmt(raw);
  if (!guard.refused.empty()) return fail("Refused: " + guard.refused);
  if (rc != SQLITE_OK) {
    if (clock.expired) return fail(limit_text(limits.max_time));
    if (db.error().ends_with("may not be modified")) return fail("Refused: " + db.error());
    return fail(db.error());
  }
  if (raw == nullptr) return fail("the statement is empty");
  if (tail != nullptr && !only_trailer(std::string_view(tail, sql.data() + sql.size() - tail))) {
    return fail("Refused: more than one statement");
  }
  if (!sqlite3_stmt_readonly(raw)) return fail("Refused: a statement that changes the database");

  if (params.is_array()) {
    if (static_cast<int>(params.size()) > sqlite3_bind_parameter_count(raw)) {
      return fail("params: the statement takes " +
                  std::to_string(sqlite3_bind_parameter_count(raw)) + " parameters");
    }
    for (size_t i = 0; i < params.size(); ++i) {
      if (params[i].is_structured()) return fail("params: each value must be a scalar");
      stmt.bind_json(static_cast<int>(i + 1), params[i]);
    }
  }

  const int ncols = sqlite3_column_count(raw);
  Json columns = Json::array();
  for (int i = 0; i < ncols; ++i) columns.push_back(name_of(sqlite3_column_name(raw, i)));
  Json rows = Json::array();
  bool truncated = false;
  int step;
  while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
    if (rows.size() == limits.max_rows) {
      truncated = true;
      break;
    }
    Json row = Json::array();
    for (int i = 0; i < ncols; ++i) {
      if (sqlite3_column_type(raw, i) == SQLITE_BLOB) {
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(raw, i));
        row.push_back(base64_encode(
            std::string_view(reinterpret_cast<const char*>(p), sqlite3_column_bytes(raw, i))));
      } else {
        row.push_back(stmt.column_json(i));
      }
    }
    rows.push_back(std::move(row));
  }
  if (step != SQLITE_ROW && step != SQLITE_DONE) {
    if (clock.expired) return fail(limit_text(limits.max_time));
    if (!guard.refused.empty()) return fail("Refused: " + guard.refused);
    return fail(db.error());
  }
  return Json{{"columns", std::move(columns)}, {"rows", std::move(rows)}, {"truncated", truncated}};
}

}  // namespace tessaryn::records
