// The SQLite layer (statements and connections) and the schema's migrations.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>

#include "records/internal.h"

namespace tessaryn::records {

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only has to stay valid for this call;
// passing the length means the text need not be NUL-terminated.
void Statement::bind(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void Statement::bind(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }

void Statement::bind_null(int index) { sqlite3_bind_null(stmt_, index); }

// Booleans are stored as 0 or 1 and arrays or objects as their JSON text, so column_json reads
// them back as an integer and a string, not as the original type.
void Statement::bind_json(int index, const Json& v) {
  if (v.is_null()) {
    bind_null(index);
  } else if (v.is_boolean()) {
    bind(index, static_cast<int64_t>(v.get<bool>() ? 1 : 0));
  } else if (v.is_number_integer()) {
    bind(index, v.get<int64_t>());
  } else if (v.is_number()) {
    sqlite3_bind_double(stmt_, index, v.get<double>());
  } else if (v.is_string()) {
    bind(index, v.get_ref<const std::string&>());
  } else {
    bind(index, dump_json(v));
  }
}

// Clearing after the reset turns every parameter back to NULL, so a parameter left unbound on the
// next run cannot carry over the previous run's value.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// Reverses bind_json by storage class; NaN or infinity become null because JSON cannot hold them,
// and BLOB or NULL columns also read as null.
Json Statement::column_json(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt_, i));
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt_, i);
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case SQLITE_TEXT:
      return column_text(i);
    default:
      return nullptr;
  }
}

// The length comes from sqlite3_column_bytes, read after the text call, so bytes after an embedded
// NUL are kept; a NULL column gives an empty string.
std::string Statement::column_text(int i) const {
  const auto* p = sqlite3_column_text(stmt_, i);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

namespace {

// A NULL argument stays NULL; any other value is read as text and case-folded. The result is
// copied with SQLITE_TRANSIENT because folded is destroyed on return.
void fold_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* p = sqlite3_value_text(argv[0]);
  const int n = sqlite3_value_bytes(argv[0]);
  const std::string folded =
      fold_case(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)));
  sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

}  // namespace

// SQLite can hand back a handle even when opening fails, so the message is taken from it when
// present, and db's destructor closes it on return.
Result<Database> Database::open(const std::filesystem::path& path, int flags) {
  Database db;
  const int rc = sqlite3_open_v2(path.c_str(), &db.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db.db_ != nullptr ? sqlite3_errmsg(db.db_) : sqlite3_errstr(rc);
    return fail("cannot open the records database " + path.string() + ": " + text);
  }
  sqlite3_extended_result_codes(db.db_, 1);
  // Lock waits retry for up to 5000 ms before a statement fails as busy.
  sqlite3_busy_timeout(db.db_, 5000);
  sqlite3_create_function_v2(db.db_, "tz_fold", 1,
                             SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                             fold_function, nullptr, nullptr, nullptr);
  return db;
}

// sqlite3_exec runs the statements in sql in order and stops at the first error; SQLite allocates
// the message, so it is freed here with sqlite3_free.
Result<void> Database::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : error();
    sqlite3_free(message);
    return fail(text);
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is compiled; the rest of the text is ignored.
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    return fail(error());
  }
  return Statement(stmt);
}

std::string Database::error() const { return sqlite3_errmsg(db_); }

// --- migrations ----------------------------------------------------------------------------

namespace {

// Numeric fields get NUMERIC affinity so stored numbers compare and sort as numbers rather than as
// text.
std::string column_type(const FieldDef& f) { return f.numeric() ? "NUMERIC" : "TEXT"; }

// Version 1: one table per entity.
std::string migration_1() {
  // Every field becomes a column here, including those marked column = false; each table also gets
  // id, created_at and updated_at.
  std::string sql;
  for (const auto& e : entity_defs()) {
    sql += "CREATE TABLE " + std::string(e.id) + " (id TEXT PRIMARY KEY NOT NULL";
    for (const auto& f : e.fields) sql += ", " + std::string(f.name) + " " + column_type(f);
    sql += ", created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);\n";
  }
  return sql;
}

// The fields the quick filter searches through the full-text index: the table's columns
// except lookups (those match by the looked-up record's label).
std::vector<std::string> fts_columns(const EntityDef& e) {
  std::vector<std::string> cols;
  for (const auto& f : e.fields) {
    // Only fields kept in the table are indexed, so the trigger column lists match the table.
    if (f.column && f.type != FieldType::Lookup) cols.emplace_back(f.name);
  }
  return cols;
}

// For example, {"a", "b"} with prefix "new." gives "new.a, new.b"; an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& cols, std::string_view prefix) {
  std::string out;
  for (const auto& c : cols) {
    if (!out.empty()) out += ", ";
    out += std::string(prefix) + c;
  }
  return out;
}

// Version 2: an index for every sortable column (ties by id, the order the table pages
// in), an index on each lookup for the filters, and a trigram full-text index over the
// text columns that triggers keep in step with the table.
std::string migration_2() {
  std::string sql;
  for (const auto& e : entity_defs()) {
    const std::string t(e.id);
    for (const auto& f : e.fields) {
      if (!f.column) continue;
      const std::string n(f.name);
      if (f.type == FieldType::Lookup) {
        // A lookup index holds only the column, which is enough for equality filters.
        sql += "CREATE INDEX " + t + "_by_" + n + " ON " + t + "(" + n + ");\n";
      } else {
        // NOCASE lets a case-insensitive sort use the index, and the trailing id keeps rows with
        // equal values in a stable order.
        const std::string collate = f.numeric() ? "" : " COLLATE NOCASE";
        sql += "CREATE INDEX " + t + "_by_" + n + " ON " + t + "(" + n + collate + ", id);\n";
      }
    }
    for (const char* n : {"created_at", "updated_at"}) {
      sql += "CREATE INDEX " + t + "_by_" + n + " ON " + t + "(" + n + ", id);\n";
    }
    const auto cols = fts_columns(e);
    const std::string fts = t + "_fts";
    // The external-content table keeps only the index and reads column values from the table by
    // rowid; trigram tokens allow substring matches.
    sql += "CREATE VIRTUAL TABLE " + fts + " USING fts5(" + joined(cols, "") + ", content='" + t +
           "', content_rowid='rowid', tokenize='trigram');\n";
    sql += "CREATE TRIGGER " + t + "_fts_insert AFTER INSERT ON " + t + " BEGIN INSERT INTO " +
           fts + "(rowid, " + joined(cols, "") + ") VALUES (new.rowid, " + joined(cols, "new.") +
           "); END;\n";
    // An external-content index is cleared through the special 'delete' command, with the old
    // values, so the same tokens that were added are removed.
    sql += "CREATE TRIGGER " + t + "_fts_delete AFTER DELETE ON " + t + " BEGIN INSERT INTO " +
           fts + "(" + fts + ", rowid, " + joined(cols, "") + ") VALUES ('delete', old.rowid, " +
           joined(cols, "old.") + "); END;\n";
    sql += "CREATE TRIGGER " + t + "_fts_update AFTER UPDATE ON " + t + " BEGIN INSERT INTO " +
           fts + "(" + fts + ", rowid, " + joined(cols, "") + ") VALUES ('delete', old.rowid, " +
           joined(cols, "old.") + "); INSERT INTO " + fts + "(rowid, " + joined(cols, "") +
           ") VALUES (new.rowid, " + joined(cols, "new.") + "); END;\n";
    // Rows written at version 1 enter the index now.
    sql += "INSERT INTO " + fts + "(" + fts + ") VALUES ('rebuild');\n";
  }
  return sql;
}

}  // namespace

int user_version(Database& db) {
  auto stmt = db.prepare("PRAGMA user_version");
  if (!stmt || sqlite3_step(stmt->get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int(stmt->get(), 0);
}

Result<void> migrate(Database& db, int target) {
  const int current = user_version(db);
  if (current < 0) return fail("cannot read the records database's version: " + db.error());
  // The check is against kSchemaVersion, not target, so a file newer than this build is refused
  // before any step runs.
  if (current > kSchemaVersion) {
    return fail("the records database was written by a newer release (schema version " +
                std::to_string(current) + ")");
  }
  // For example, current 0 and target 2 run version 1 and then version 2, each committed
  // separately.
  for (int v = current + 1; v <= target; ++v) {
    const std::string steps = v == 1 ? migration_1() : migration_2();
    // BEGIN IMMEDIATE takes the write lock before the first step, and the version stamp is set in
    // the same transaction, so the schema and its number commit together.
    const std::string sql =
        "BEGIN IMMEDIATE;\n" + steps + "PRAGMA user_version = " + std::to_string(v) + ";\nCOMMIT;";
    if (auto done = db.exec(sql); !done) {
      (void)db.exec("ROLLBACK");
      return fail("records database migration to version " + std::to_string(v) +
                  " failed: " + done.error());
    }
  }
  return {};
}

}  // namespace tessaryn::records
