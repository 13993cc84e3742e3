// Inside the record store: the entity descriptors, a thin layer over the SQLite C API and
// the store's operations, which the command rows, the tests and the benchmark call.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tessaryn::records {

// --- entities ----------------------------------------------------------------------------

enum class FieldType { Text, Email, Phone, Number, Currency, Date, Choice, Lookup, Notes };

struct FieldDef {
  std::string_view name;
  FieldType type;
  bool required = false;
  std::vector<std::string_view> options = {};
  std::string_view lookup = {};  // the entity a lookup points at
  std::optional<double> min = {};
  std::optional<double> max = {};
  bool column = true;  // shown in the table (and so sortable and searched by the quick filter)

  bool numeric() const { return type == FieldType::Number || type == FieldType::Currency; }
  // For a lookup "company_id": "company", the CSV column with the looked-up name.
  std::string label_column() const;
};

struct EntityDef {
  std::string_view id;
  std::string_view singular;  // lower case, for messages
  std::vector<FieldDef> fields;
};

const std::vector<EntityDef>& entity_defs();
const EntityDef* find_entity(std::string_view id);
const FieldDef* find_field(const EntityDef& entity, std::string_view name);
// Fails with "entity: must be one of contacts, companies, deals".
Result<const EntityDef*> entity_arg(std::string_view id);

// The record's display name, as the page shows it in lookups and titles.
std::string record_label(const EntityDef& entity, const Json& record);
// The same rule as an SQL expression over the table alias `alias`.
std::string label_sql(const EntityDef& entity, std::string_view alias);

// Lower case for comparisons: ASCII plus the Latin, Greek and Cyrillic capitals, so that
// "Émile" and "émile" meet as they do in the page.
std::string fold_case(std::string_view text);
// Number of code points of UTF-8 text.
size_t utf8_length(std::string_view text);

// Value checks, the page's rules: coerce turns an incoming value into the stored form
// (empty becomes null); validate checks a stored value. Errors are the message only
// ("must be a number"); callers put the field name in front.
Result<Json> coerce_value(const FieldDef& field, const Json& value);
std::optional<std::string> validate_value(const FieldDef& field, const Json& value);

// --- SQLite ------------------------------------------------------------------------------

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  sqlite3_stmt* get() const { return stmt_; }
  void bind(int index, std::string_view text);
  void bind(int index, int64_t value);
  void bind_null(int index);
  // Binds a JSON scalar: null, boolean (0/1), number or string.
  void bind_json(int index, const Json& value);
  void reset();
  // Column `i` of the current row as JSON (integer, real, text; a blob as null).
  Json column_json(int i) const;
  std::string column_text(int i) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Database& operator=(Database&& other) noexcept;
  ~Database();

  // Opens with `flags` (SQLITE_OPEN_*) and registers tz_fold.
  static Result<Database> open(const std::filesystem::path& path, int flags);
  sqlite3* get() const { return db_; }
  Result<void> exec(const std::string& sql);
  Result<Statement> prepare(std::string_view sql);
  std::string error() const;

 private:
  sqlite3* db_ = nullptr;
};

// --- schema ------------------------------------------------------------------------------

inline constexpr int kSchemaVersion = 2;

// Brings the database up to `target` (at most kSchemaVersion) from whatever version it
// has, one step per version, each in its own transaction. A database newer than this
// release is refused.
Result<void> migrate(Database& db, int target = kSchemaVersion);
int user_version(Database& db);

// --- the store ---------------------------------------------------------------------------

struct SortKey {
  std::string field;
  bool desc = false;
};

// How a query sorted first by a lookup into companies finds its rows: Auto walks the
// companies in name order when that is the cheaper way (see Store::query), Walk always
// does, Scan always labels and sorts every matching row. All three give the same order.
enum class LookupSort { Auto, Walk, Scan };

struct QueryPlan {
  std::vector<SortKey> sort;
  std::vector<std::pair<std::string, std::string>> filters;
  std::string text;
  int64_t offset = 0;
  int64_t limit = 100;
  LookupSort lookup_sort = LookupSort::Auto;
};

struct CsvSource {
  std::optional<std::filesystem::path> path;
  std::optional<std::string> text;
};

struct SqlLimits {
  size_t max_rows = 10000;
  std::chrono::milliseconds max_time{5000};
};

// The sort keys of a lookup that its target's label index does not hold (records with an
// empty label, ids that name no record) as (key, id), with the database's data_version
// they were gathered at: finding them reads every distinct value of the lookup, so they
// are kept until the database changes.
struct LookupExtras {
  int64_t version = -1;
  std::vector<std::pair<std::string, std::string>> keys;
};

// One database file: a writer connection and a reader connection (WAL lets reads go on
// while an import writes), each behind its own mutex.
class Store {
 public:
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }

  Result<Json> query(const EntityDef& entity, const QueryPlan& plan);
  Result<Json> get(const EntityDef& entity, const std::string& id);
  // Returns the saved record; `changed` gets its id.
  Result<Json> save(const EntityDef& entity, const std::optional<std::string>& id,
                    const Json& values);
  Result<Json> update_cells(const EntityDef& entity, const Json& cells,
                            std::vector<std::string>& changed);
  Result<Json> remove(const EntityDef& entity, const std::vector<std::string>& ids,
                      std::vector<std::string>& changed);
  Result<Json> bulk_insert(const EntityDef& entity, const Json& rows);
  Result<Json> import_csv(const EntityDef& entity, const CsvSource& source);
  Result<Json> export_csv(const EntityDef& entity, const std::filesystem::path& path,
                          const QueryPlan& plan);
  Result<Json> aggregate(const EntityDef& entity, const std::string& group_by,
                         const std::optional<std::string>& bucket, const std::string& measure,
                         const std::optional<std::string>& field, const Json& where);
  Result<Json> query_sql(const std::string& sql, const Json& params, const SqlLimits& limits);

 private:
  std::filesystem::path path_;
  std::mutex write_mutex_;
  Database writer_;
  std::mutex read_mutex_;
  Database reader_;
  std::map<std::string, LookupExtras> lookup_extras_;  // by "entity.field", under read_mutex_
};

// The filters and quick filter of `plan` as one SQL condition over the table alias "t"
// (empty when there is none) and its parameters.
struct BuiltQuery {
  std::string where;
  std::vector<std::string> where_params;
};
Result<BuiltQuery> build_where(const EntityDef& entity, const QueryPlan& plan);

// Column list of an entity's table, in table order: id, the fields, created_at, updated_at.
std::string column_list(const EntityDef& entity, std::string_view alias);
Json row_record(const EntityDef& entity, const Statement& stmt, int first_column = 0);
// The sort of `plan` as an ORDER BY list (ties by id; empty values last under each key).
Result<std::string> order_by_sql(const EntityDef& entity, const std::vector<SortKey>& sort);
// The text a table cell shows, as SQL over the alias `alias`.
std::string cell_sql(const FieldDef& field, std::string_view alias);

int64_t now_ms();

}  // namespace tessaryn::records
