// The record store's reads and writes: paged queries with the table's sort and filter
// rules, single records, saves with the forms' validation, cell edits, deletes, bulk
// inserts and aggregates.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <system_error>

#include "core/uuid.h"
#include "records/internal.h"

namespace tessaryn::records {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db) : db_(db) {}
  ~Transaction() {
    if (open_) (void)db_.exec("ROLLBACK");
  }
  Result<void> begin() {
    auto r = db_.exec("BEGIN IMMEDIATE");
    if (r) open_ = true;
    return r;
  }
  Result<void> commit() {
    auto r = db_.exec("COMMIT");
    if (r) open_ = false;
    return r;
  }

 private:
  Database& db_;
  bool open_ = false;
};

bool is_timestamp_column(std::string_view name) {
  return name == "created_at" || name == "updated_at";
}

std::string quote_fts_phrase(std::string_view q) {
  std::string out = "\"";
  for (char c : q) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string like_pattern(std::string_view q) {
  std::string out = "%";
  for (char c : q) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

}  // namespace

// The text a table cell shows: a lookup's label (its id when the record is gone), a
// number's decimal form, or the stored text.
std::string cell_sql(const FieldDef& f, std::string_view a) {
  const std::string col = std::string(a) + "." + std::string(f.name);
  if (f.type == FieldType::Lookup) {
    const EntityDef& target = *find_entity(f.lookup);
    return "coalesce((SELECT " + label_sql(target, "l") + " FROM " + std::string(target.id) +
           " l WHERE l.id = " + col + "), " + col + ")";
  }
  if (f.numeric()) return "CAST(" + col + " AS TEXT)";
  return col;
}

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string where_of(const std::vector<std::string>& conditions) {
  return conditions.empty() ? "" : " WHERE " + join(conditions, " AND ");
}

// One sort key as SQL: the expression, its collation and the test for a value that is
// there (empty values go last in both directions, as in the page).
struct SortSql {
  std::string expr;
  std::string collate;
  std::string present;
  bool desc = false;
};

Result<SortSql> sort_sql(const EntityDef& e, const SortKey& key) {
  if (is_timestamp_column(key.field) || key.field == "id") {
    const std::string col = "t." + key.field;
    return SortSql{col, "", col + " IS NOT NULL", key.desc};
  }
  const FieldDef* f = find_field(e, key.field);
  if (f == nullptr) return fail("sort: " + key.field + " is not a field of " + std::string(e.id));
  if (!f->column) return fail("sort: " + key.field + " cannot be sorted");
  const std::string col = "t." + key.field;
  if (f->type == FieldType::Lookup) {
    return SortSql{cell_sql(*f, "t"), " COLLATE NOCASE", col + " > ''", key.desc};
  }
  if (f->numeric()) return SortSql{col, "", col + " IS NOT NULL", key.desc};
  return SortSql{col, " COLLATE NOCASE", col + " COLLATE NOCASE > ''", key.desc};
}

std::string order_term(const SortSql& s) { return s.expr + s.collate + (s.desc ? " DESC" : ""); }

// Later sort keys inside the groups of the first: empties last there too.
std::string tail_order(const std::vector<SortSql>& keys) {
  std::string out;
  for (size_t i = 1; i < keys.size(); ++i) {
    out += "coalesce(" + keys[i].present + ", 0) = 0, " + order_term(keys[i]) + ", ";
  }
  return out + "t.id";
}

std::string page_sql(int64_t limit, int64_t offset) {
  return " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
}

Result<Statement> prepare_with(Database& db, const std::string& sql,
                               const std::vector<std::string>& params) {
  auto stmt = db.prepare(sql);
  if (!stmt) return stmt;
  for (size_t i = 0; i < params.size(); ++i) stmt->bind(static_cast<int>(i + 1), params[i]);
  return stmt;
}

Result<int64_t> count_rows(Database& db, const std::string& sql,
                           const std::vector<std::string>& params) {
  auto stmt = prepare_with(db, sql, params);
  if (!stmt) return fail(stmt.error());
  if (sqlite3_step(stmt->get()) != SQLITE_ROW) return fail(db.error());
  return static_cast<int64_t>(sqlite3_column_int64(stmt->get(), 0));
}

Result<void> collect_rows(Database& db, const EntityDef& e, Statement& stmt, Json& rows) {
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) rows.push_back(row_record(e, stmt));
  if (rc != SQLITE_DONE) return fail(db.error());
  return {};
}

// {"<entity>": {"<id>": "<label>"}} for every lookup id the rows name.
Result<Json> labels_for(Database& db, const EntityDef& e, const Json& rows) {
  Json labels = Json::object();
  std::map<std::string_view, std::set<std::string>> wanted;
  for (const auto& f : e.fields) {
    if (f.type != FieldType::Lookup) continue;
    for (const auto& r : rows) {
      const Json* v = member(r, f.name);
      if (v != nullptr && v->is_string() && !v->get_ref<const std::string&>().empty()) {
        wanted[f.lookup].insert(v->get<std::string>());
      }
    }
  }
  for (const auto& [target_id, ids] : wanted) {
    const EntityDef& target = *find_entity(target_id);
    auto stmt =
        db.prepare("SELECT a.id, " + label_sql(target, "a") + " FROM " + std::string(target.id) +
                   " a WHERE a.id IN (SELECT value FROM json_each(?))");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, dump_json(Json(ids)));
    Json& out = labels[std::string(target_id)];
    out = Json::object();
    while (sqlite3_step(stmt->get()) == SQLITE_ROW) {
      out[stmt->column_text(0)] = stmt->column_text(1);
    }
  }
  return labels;
}

// SQLite's NOCASE order: ASCII letters folded, then the shorter text first.
int nocase_compare(std::string_view a, std::string_view b) {
  const int r =
      sqlite3_strnicmp(a.data(), b.data(), static_cast<int>(std::min(a.size(), b.size())));
  if (r != 0) return r;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// The one column a looked-up entity's label is made of (empty when the label joins
// several), for the entities whose label index can be walked.
std::string_view label_column(const EntityDef& target) {
  if (target.id == "companies") return "name";
  if (target.id == "deals") return "title";
  return {};
}

// The rows with a value under the first sort key `f` (a lookup into an entity with a
// one-column label), in the order of the query's ORDER BY, without labelling and sorting
// every row: the looked-up records are walked in label order through the label's index,
// and each run of equal labels fetches its rows through the lookup's index, ordered by
// the later keys and id. A lookup's sort key is the label, or the id itself when the
// record is gone, and a record with an empty label sorts under its placeholder; those
// keys are gathered first and merged into the walk where they fall.
Result<void> walk_lookup(Database& db, const EntityDef& e, const FieldDef& f, bool desc,
                         const std::vector<SortSql>& keys, const BuiltQuery& built, int64_t offset,
                         int64_t limit, LookupExtras& extras, Json& rows) {
  const EntityDef& target = *find_entity(f.lookup);
  const std::string col(label_column(target));
  const std::string table(e.id);
  const std::string tt(target.id);
  const std::string field = "t." + std::string(f.name);

  // Keys outside the label index: the placeholder of records without a label, and ids
  // that name no record (found a distinct value at a time through the lookup's index).
  // Kept while the database's data_version stays the same.
  auto version = db.prepare("PRAGMA data_version");
  if (!version || sqlite3_step(version->get()) != SQLITE_ROW) return fail(db.error());
  const int64_t now = sqlite3_column_int64(version->get(), 0);
  if (extras.version != now) {
    extras.keys.clear();
    extras.version = -1;
    const std::string unnamed = record_label(target, Json::object());
    auto stmt =
        db.prepare("SELECT id FROM " + tt + " WHERE " + col + " IS NULL OR " + col + " = ''");
    if (!stmt) return fail(stmt.error());
    while (sqlite3_step(stmt->get()) == SQLITE_ROW) {
      extras.keys.emplace_back(unnamed, stmt->column_text(0));
    }
    auto next = db.prepare("SELECT v, EXISTS (SELECT 1 FROM " + tt +
                           " WHERE id = v) FROM (SELECT " + field + " AS v FROM " + table +
                           " t WHERE " + field + " > ? ORDER BY " + field + " LIMIT 1)");
    if (!next) return fail(next.error());
    std::string after;
    for (;;) {
      next->reset();
      next->bind(1, after);
      const int rc = sqlite3_step(next->get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return fail(db.error());
      after = next->column_text(0);
      if (sqlite3_column_int(next->get(), 1) == 0) extras.keys.emplace_back(after, after);
    }
    extras.version = now;
  }
  auto extra = extras.keys;
  std::stable_sort(extra.begin(), extra.end(), [&](const auto& a, const auto& b) {
    const int c = nocase_compare(a.first, b.first);
    return desc ? c > 0 : c < 0;
  });

  auto named = db.prepare("SELECT id, " + col + " FROM " + tt + " WHERE " + col +
                          " COLLATE NOCASE > '' ORDER BY " + col + " COLLATE NOCASE" +
                          (desc ? " DESC" : ""));
  if (!named) return fail(named.error());
  std::optional<std::pair<std::string, std::string>> head;  // (key, id) of the named walk
  const auto advance = [&]() -> Result<void> {
    const int rc = sqlite3_step(named->get());
    if (rc == SQLITE_ROW) {
      head.emplace(named->column_text(1), named->column_text(0));
    } else if (rc == SQLITE_DONE) {
      head.reset();
    } else {
      return fail(db.error());
    }
    return {};
  };
  if (auto a = advance(); !a) return a;

  const std::string in = field + " IN (SELECT value FROM json_each(?))";
  const std::string where = " WHERE " + in + (built.where.empty() ? "" : " AND " + built.where);
  auto count = db.prepare("SELECT count(*) FROM " + table + " t" + where);
  if (!count) return fail(count.error());
  auto fetch = db.prepare("SELECT " + column_list(e, "t") + " FROM " + table + " t" + where +
                          " ORDER BY " + tail_order(keys) + " LIMIT ? OFFSET ?");
  if (!fetch) return fail(fetch.error());
  const auto bind = [&](Statement& stmt, const std::string& ids) {
    stmt.reset();
    stmt.bind(1, ids);
    for (size_t i = 0; i < built.where_params.size(); ++i) {
      stmt.bind(static_cast<int>(i + 2), built.where_params[i]);
    }
  };

  size_t next_extra = 0;
  int64_t skip = offset;
  while (static_cast<int64_t>(rows.size()) < limit && (head || next_extra < extra.size())) {
    // The next key in order, then every id whose key equals it.
    std::string key;
    if (!head) {
      key = extra[next_extra].first;
    } else if (next_extra == extra.size()) {
      key = head->first;
    } else {
      const int c = nocase_compare(extra[next_extra].first, head->first);
      key = (desc ? c > 0 : c < 0) ? extra[next_extra].first : head->first;
    }
    Json ids = Json::array();
    while (head && nocase_compare(head->first, key) == 0) {
      ids.push_back(head->second);
      if (auto a = advance(); !a) return a;
    }
    while (next_extra < extra.size() && nocase_compare(extra[next_extra].first, key) == 0) {
      ids.push_back(extra[next_extra++].second);
    }
    const std::string group = dump_json(ids);
    if (skip > 0) {
      bind(*count, group);
      if (sqlite3_step(count->get()) != SQLITE_ROW) return fail(db.error());
      const int64_t n = sqlite3_column_int64(count->get(), 0);
      if (n <= skip) {
        skip -= n;
        continue;
      }
    }
    bind(*fetch, group);
    const int p = static_cast<int>(built.where_params.size()) + 2;
    fetch->bind(p, limit - static_cast<int64_t>(rows.size()));
    fetch->bind(p + 1, skip);
    skip = 0;
    if (auto r = collect_rows(db, e, *fetch, rows); !r) return r;
  }
  return {};
}

Result<std::optional<Json>> load_record(Database& db, const EntityDef& e, const std::string& id) {
  auto stmt = db.prepare("SELECT " + column_list(e, "t") + " FROM " + std::string(e.id) +
                         " t WHERE t.id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) return std::optional<Json>(row_record(e, *stmt));
  if (rc != SQLITE_DONE) return fail(db.error());
  return std::optional<Json>();
}

// Inserts or replaces the record by id. An upsert rather than INSERT OR REPLACE: a
// replace deletes without firing the delete trigger, which would leave the full-text
// index holding the old row.
Result<void> write_record(Database& db, const EntityDef& e, const Json& record) {
  std::string cols = "id";
  std::string marks = "?";
  std::string updates;
  for (const auto& f : e.fields) {
    const std::string n(f.name);
    cols += ", " + n;
    marks += ", ?";
    updates += n + " = excluded." + n + ", ";
  }
  cols += ", created_at, updated_at";
  marks += ", ?, ?";
  updates += "created_at = excluded.created_at, updated_at = excluded.updated_at";
  auto stmt = db.prepare("INSERT INTO " + std::string(e.id) + " (" + cols + ") VALUES (" + marks +
                         ") ON CONFLICT(id) DO UPDATE SET " + updates);
  if (!stmt) return fail(stmt.error());
  int i = 1;
  stmt->bind_json(i++, record.at("id"));
  for (const auto& f : e.fields) {
    const Json* v = member(record, f.name);
    stmt->bind_json(i++, v != nullptr ? *v : Json(nullptr));
  }
  stmt->bind_json(i++, record.at("created_at"));
  stmt->bind_json(i++, record.at("updated_at"));
  if (sqlite3_step(stmt->get()) != SQLITE_DONE) return fail(db.error());
  return {};
}

Result<bool> record_exists(Database& db, std::string_view entity, const std::string& id) {
  auto stmt = db.prepare("SELECT 1 FROM " + std::string(entity) + " WHERE id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, id);
  const int rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fail(db.error());
  return rc == SQLITE_ROW;
}

// Ordered by field, "<field>: <message>" joined with "; ".
using FieldErrors = std::vector<std::pair<std::string, std::string>>;

bool has_error(const FieldErrors& errors, std::string_view field) {
  for (const auto& [f, _] : errors) {
    if (f == field) return true;
  }
  return false;
}

std::string error_text(const FieldErrors& errors) {
  std::string out;
  for (const auto& [f, m] : errors) {
    if (!out.empty()) out += "; ";
    out += f + ": " + m;
  }
  return out;
}

// Checks a whole record: every field's rule, then that lookups name existing records.
Result<FieldErrors> check_record(Database& db, const EntityDef& e, const Json& record,
                                 FieldErrors errors) {
  for (const auto& f : e.fields) {
    if (has_error(errors, f.name)) continue;
    const Json* v = member(record, f.name);
    if (auto message = validate_value(f, v != nullptr ? *v : Json(nullptr))) {
      errors.emplace_back(std::string(f.name), *message);
    } else if (f.type == FieldType::Lookup && v != nullptr && v->is_string()) {
      auto exists = record_exists(db, f.lookup, v->get<std::string>());
      if (!exists) return fail(exists.error());
      if (!*exists) {
        errors.emplace_back(std::string(f.name), "names no record of " + std::string(f.lookup) +
                                                     " ('" + v->get<std::string>() + "')");
      }
    }
  }
  // Field order, whichever check found the problem.
  FieldErrors ordered;
  for (const auto& f : e.fields) {
    for (const auto& err : errors) {
      if (err.first == f.name) ordered.push_back(err);
    }
  }
  return ordered;
}

std::string result_text(const Statement& stmt, int i) {
  return sqlite3_column_type(stmt.get(), i) == SQLITE_NULL ? "" : stmt.column_text(i);
}

}  // namespace

std::string column_list(const EntityDef& e, std::string_view a) {
  const std::string p = std::string(a) + ".";
  std::string out = p + "id";
  for (const auto& f : e.fields) out += ", " + p + std::string(f.name);
  return out + ", " + p + "created_at, " + p + "updated_at";
}

Result<std::string> order_by_sql(const EntityDef& e, const std::vector<SortKey>& sort) {
  std::vector<SortSql> keys;
  // A placeholder first key, so that tail_order puts every real key in the tail.
  keys.push_back({});
  for (const auto& k : sort) {
    auto s = sort_sql(e, k);
    if (!s) return fail(s.error());
    keys.push_back(*s);
  }
  return tail_order(keys);
}

Json row_record(const EntityDef& e, const Statement& stmt, int first) {
  Json r = Json::object();
  int i = first;
  r["id"] = stmt.column_json(i++);
  for (const auto& f : e.fields) r[std::string(f.name)] = stmt.column_json(i++);
  r["created_at"] = stmt.column_json(i++);
  r["updated_at"] = stmt.column_json(i++);
  return r;
}

Result<BuiltQuery> build_where(const EntityDef& e, const QueryPlan& plan) {
  std::vector<std::string> conditions;
  BuiltQuery q;
  for (const auto& [name, value] : plan.filters) {
    const FieldDef* f = find_field(e, name);
    if (f == nullptr) return fail("filters: " + name + " is not a field of " + std::string(e.id));
    if (value.empty()) continue;
    const std::string needle = fold_case(value);
    std::string c = "instr(tz_fold(" + cell_sql(*f, "t") + "), ?) > 0";
    q.where_params.push_back(needle);
    // A lookup filter also takes the record id itself.
    if (f->type == FieldType::Lookup) {
      c = "(" + c + " OR tz_fold(t." + name + ") = ?)";
      q.where_params.push_back(needle);
    }
    conditions.push_back(c);
  }
  std::string quick = plan.text;
  while (!quick.empty() && std::isspace(static_cast<unsigned char>(quick.back()))) quick.pop_back();
  while (!quick.empty() && std::isspace(static_cast<unsigned char>(quick.front()))) {
    quick.erase(0, 1);
  }
  quick = fold_case(quick);
  if (!quick.empty()) {
    std::vector<std::string> any;
    if (utf8_length(quick) >= 3) {
      // Text columns through the trigram index; lookups by the label of the record they
      // name, found in the (smaller) looked-up table.
      any.push_back("t.rowid IN (SELECT rowid FROM " + std::string(e.id) + "_fts WHERE " +
                    std::string(e.id) + "_fts MATCH ?)");
      q.where_params.push_back(quote_fts_phrase(quick));
      for (const auto& f : e.fields) {
        if (!f.column || f.type != FieldType::Lookup) continue;
        const EntityDef& target = *find_entity(f.lookup);
        any.push_back("t." + std::string(f.name) + " IN (SELECT l.id FROM " +
                      std::string(target.id) + " l WHERE instr(tz_fold(" + label_sql(target, "l") +
                      "), ?) > 0)");
        q.where_params.push_back(quick);
      }
    } else {
      // One or two characters make no trigram: a scan, with the user's % and _ taken
      // literally. LIKE folds ASCII by itself; other letters need tz_fold, which costs
      // a function call per cell, so it is used only when the text has them.
      const bool ascii = std::all_of(quick.begin(), quick.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
      const auto folded = [&](const std::string& sql) {
        return ascii ? sql : "tz_fold(" + sql + ")";
      };
      for (const auto& f : e.fields) {
        if (!f.column) continue;
        if (f.type == FieldType::Lookup) {
          const EntityDef& target = *find_entity(f.lookup);
          any.push_back("t." + std::string(f.name) + " IN (SELECT l.id FROM " +
                        std::string(target.id) + " l WHERE " + folded(label_sql(target, "l")) +
                        " LIKE ? ESCAPE '\\')");
        } else {
          any.push_back(folded(cell_sql(f, "t")) + " LIKE ? ESCAPE '\\'");
        }
        q.where_params.push_back(like_pattern(quick));
      }
    }
    conditions.push_back("(" + join(any, " OR ") + ")");
  }
  q.where = join(conditions, " AND ");
  return q;
}

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // The file holds the user's records: created owner-only before SQLite opens it (its
  // journal files take the same mode).
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail("cannot open the records database " + path.string() + ": " +
                std::system_category().message(errno));
  }
  ::close(fd);
  auto store = std::make_unique<Store>();
  store->path_ = path;
  auto writer = Database::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX);
  if (!writer) return fail(writer.error());
  store->writer_ = std::move(*writer);
  if (auto wal = store->writer_.exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; "
                                     "PRAGMA cache_size = -65536;");
      !wal) {
    return fail("records database: " + wal.error());
  }
  if (auto migrated = migrate(store->writer_); !migrated) return fail(migrated.error());
  auto reader = Database::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX);
  if (!reader) return fail(reader.error());
  store->reader_ = std::move(*reader);
  return store;
}

Result<Json> Store::query(const EntityDef& e, const QueryPlan& plan) {
  auto built = build_where(e, plan);
  if (!built) return fail(built.error());
  std::vector<SortSql> keys;
  for (const auto& k : plan.sort) {
    auto s = sort_sql(e, k);
    if (!s) return fail(s.error());
    keys.push_back(*s);
  }
  const int64_t offset = std::max<int64_t>(0, plan.offset);
  const int64_t limit = std::clamp<int64_t>(plan.limit, 0, 1000);
  const std::string table = std::string(e.id);
  const std::string select = "SELECT " + column_list(e, "t") + " FROM " + table + " t";

  std::lock_guard lock(read_mutex_);
  Database& db = reader_;
  // One read transaction, so the count and the pages see the same state.
  if (auto begun = db.exec("BEGIN"); !begun) return fail(begun.error());
  struct EndRead {
    Database& db;
    ~EndRead() { (void)db.exec("COMMIT"); }
  } end_read{db};

  std::vector<std::string> base;
  if (!built->where.empty()) base.push_back(built->where);
  auto total =
      count_rows(db, "SELECT count(*) FROM " + table + " t" + where_of(base), built->where_params);
  if (!total) return fail(total.error());

  Json rows = Json::array();
  if (keys.empty()) {
    auto stmt =
        prepare_with(db, select + where_of(base) + " ORDER BY t.id" + page_sql(limit, offset),
                     built->where_params);
    if (!stmt) return fail(stmt.error());
    if (auto r = collect_rows(db, e, *stmt, rows); !r) return fail(r.error());
  } else {
    // Rows with a value under the first key come first, in the key's order (an index
    // walk for a plain column); rows without one follow, whichever the direction.
    const SortSql& first = keys.front();
    auto present = base;
    present.push_back(first.present);
    // A lookup sorts by the looked-up label, which no index of this table holds: the
    // plain query labels and sorts every row. Walking the looked-up records in label
    // order answers a page from the first few of them, so it is used whenever the
    // matching rows are many (with a narrow filter the plain query is the quick one;
    // measured at 300,000 contacts, a quick filter matching 1,200 rows takes 4 ms plain
    // and 50 ms walked, one matching 270,000 takes 490 ms plain and 18 ms walked).
    const FieldDef* lookup = find_field(e, plan.sort.front().field);
    const bool walk =
        lookup != nullptr && lookup->type == FieldType::Lookup &&
        !label_column(*find_entity(lookup->lookup)).empty() &&
        (plan.lookup_sort == LookupSort::Walk ||
         (plan.lookup_sort == LookupSort::Auto && (built->where.empty() || *total >= 20000)));
    if (walk) {
      auto& extras = lookup_extras_[std::string(e.id) + "." + std::string(lookup->name)];
      if (auto r =
              walk_lookup(db, e, *lookup, first.desc, keys, *built, offset, limit, extras, rows);
          !r) {
        return fail(r.error());
      }
    } else {
      auto stmt = prepare_with(db,
                               select + where_of(present) + " ORDER BY " + order_term(first) +
                                   ", " + tail_order(keys) + page_sql(limit, offset),
                               built->where_params);
      if (!stmt) return fail(stmt.error());
      if (auto r = collect_rows(db, e, *stmt, rows); !r) return fail(r.error());
    }
    const auto got = static_cast<int64_t>(rows.size());
    if (got < limit) {
      int64_t with_value = offset + got;
      if (got == 0 && offset > 0) {
        auto n = count_rows(db, "SELECT count(*) FROM " + table + " t" + where_of(present),
                            built->where_params);
        if (!n) return fail(n.error());
        with_value = *n;
      }
      auto absent = base;
      absent.push_back("coalesce(" + first.present + ", 0) = 0");
      auto rest = prepare_with(db,
                               select + where_of(absent) + " ORDER BY " + tail_order(keys) +
                                   page_sql(limit - got, std::max<int64_t>(0, offset - with_value)),
                               built->where_params);
      if (!rest) return fail(rest.error());
      if (auto r = collect_rows(db, e, *rest, rows); !r) return fail(r.error());
    }
  }
  auto labels = labels_for(db, e, rows);
  if (!labels) return fail(labels.error());
  return Json{{"rows", std::move(rows)}, {"total", *total}, {"labels", std::move(*labels)}};
}

Result<Json> Store::get(const EntityDef& e, const std::string& id) {
  std::lock_guard lock(read_mutex_);
  auto record = load_record(reader_, e, id);
  if (!record) return fail(record.error());
  if (!*record) return Json{{"record", nullptr}, {"labels", Json::object()}};
  auto labels = labels_for(reader_, e, Json::array({**record}));
  if (!labels) return fail(labels.error());
  return Json{{"record", std::move(**record)}, {"labels", std::move(*labels)}};
}

Result<Json> Store::save(const EntityDef& e, const std::optional<std::string>& id,
                         const Json& values) {
  if (!values.is_object()) return fail("values: must be an object");
  std::lock_guard lock(write_mutex_);
  Database& db = writer_;
  Transaction tx(db);
  if (auto b = tx.begin(); !b) return fail(b.error());
  Json record = Json::object();
  if (id) {
    auto existing = load_record(db, e, *id);
    if (!existing) return fail(existing.error());
    if (!*existing)
      return fail("The " + std::string(e.singular) + " '" + *id + "' no longer exists");
    record = std::move(**existing);
  }
  FieldErrors errors;
  for (const auto& f : e.fields) {
    // A field given as null is cleared; one not given keeps its value.
    const auto given = values.find(f.name);
    if (given == values.end()) {
      if (!id) record[std::string(f.name)] = nullptr;
      continue;
    }
    auto v = coerce_value(f, *given);
    if (!v) {
      errors.emplace_back(std::string(f.name), v.error());
    } else {
      record[std::string(f.name)] = *v;
    }
  }
  auto checked = check_record(db, e, record, std::move(errors));
  if (!checked) return fail(checked.error());
  if (!checked->empty()) return fail(error_text(*checked));
  const int64_t now = now_ms();
  if (!id) {
    record["id"] = uuid_v4();
    record["created_at"] = now;
  }
  record["updated_at"] = now;
  if (auto w = write_record(db, e, record); !w) return fail(w.error());
  if (auto c = tx.commit(); !c) return fail(c.error());
  return record;
}

Result<Json> Store::update_cells(const EntityDef& e, const Json& cells,
                                 std::vector<std::string>& changed) {
  if (!cells.is_array()) return fail("cells: must be an array");
  std::lock_guard lock(write_mutex_);
  Database& db = writer_;
  Transaction tx(db);
  if (auto b = tx.begin(); !b) return fail(b.error());
  std::map<std::string, Json> records;
  std::vector<std::string> order;
  for (const auto& cell : cells) {
    const auto record_id = cell.is_object() ? string_member(cell, "recordId") : std::nullopt;
    const auto column = cell.is_object() ? string_member(cell, "column") : std::nullopt;
    if (!record_id || !column) return fail("cells: each cell needs recordId and column");
    const FieldDef* f = find_field(e, *column);
    if (f == nullptr) return fail(*column + ": is not a field of " + std::string(e.id));
    auto it = records.find(*record_id);
    if (it == records.end()) {
      auto loaded = load_record(db, e, *record_id);
      if (!loaded) return fail(loaded.error());
      if (!*loaded) return fail("No " + std::string(e.id) + " record with id '" + *record_id + "'");
      it = records.emplace(*record_id, std::move(**loaded)).first;
      order.push_back(*record_id);
    }
    const Json* value = member(cell, "value");
    auto v = coerce_value(*f, value != nullptr ? *value : Json(nullptr));
    if (!v) return fail(*column + ": " + v.error());
    it->second[*column] = *v;
  }
  const int64_t now = now_ms();
  for (const auto& rid : order) {
    Json& record = records[rid];
    auto checked = check_record(db, e, record, {});
    if (!checked) return fail(checked.error());
    if (!checked->empty()) return fail(error_text(*checked));
    record["updated_at"] = now;
    if (auto w = write_record(db, e, record); !w) return fail(w.error());
  }
  if (auto c = tx.commit(); !c) return fail(c.error());
  changed = order;
  return Json{{"updated", order.size()}};
}

Result<Json> Store::remove(const EntityDef& e, const std::vector<std::string>& ids,
                           std::vector<std::string>& changed) {
  std::lock_guard lock(write_mutex_);
  Database& db = writer_;
  Transaction tx(db);
  if (auto b = tx.begin(); !b) return fail(b.error());
  auto stmt = db.prepare("DELETE FROM " + std::string(e.id) + " WHERE id = ?");
  if (!stmt) return fail(stmt.error());
  for (const auto& id : ids) {
    stmt->reset();
    stmt->bind(1, id);
    if (sqlite3_step(stmt->get()) != SQLITE_DONE) return fail(db.error());
    if (sqlite3_changes(db.get()) > 0) changed.push_back(id);
  }
  if (auto c = tx.commit(); !c) return fail(c.error());
  return Json{{"deleted", changed.size()}};
}

// Moves records in as they are: every row is kept, so that old records which break
// today's rules are not left behind. A value that fails its field's check is stored as
// it was given and reported in `invalid`, for the page to tell the user. Lookups are not
// checked: the rows of the three entities come in any order.
Result<Json> Store::bulk_insert(const EntityDef& e, const Json& rows) {
  if (!rows.is_array()) return fail("rows: must be an array");
  std::lock_guard lock(write_mutex_);
  Database& db = writer_;
  Transaction tx(db);
  if (auto b = tx.begin(); !b) return fail(b.error());
  const int64_t now = now_ms();
  size_t inserted = 0;
  Json invalid = Json::array();
  for (const auto& row : rows) {
    if (!row.is_object()) {
      // Not a record at all: nothing to keep.
      invalid.push_back({{"id", nullptr}, {"field", nullptr}, {"error", "must be an object"}});
      continue;
    }
    Json record = Json::object();
    const auto id = string_member(row, "id");
    record["id"] = id && !id->empty() ? *id : uuid_v4();
    for (const char* ts : {"created_at", "updated_at"}) {
      const Json* v = member(row, ts);
      record[ts] = v != nullptr && v->is_number() ? static_cast<int64_t>(v->get<double>()) : now;
    }
    for (const auto& f : e.fields) {
      const Json* given = member(row, f.name);
      const Json raw = given != nullptr ? *given : Json(nullptr);
      auto v = coerce_value(f, raw);
      std::optional<std::string> message = v ? validate_value(f, *v) : v.error();
      if (message) {
        invalid.push_back({{"id", record["id"]}, {"field", f.name}, {"error", *message}});
        // Kept as given; a list or an object is kept as its JSON text.
        record[std::string(f.name)] = raw;
      } else {
        record[std::string(f.name)] = *v;
      }
    }
    if (auto w = write_record(db, e, record); !w) return fail(w.error());
    ++inserted;
  }
  if (auto c = tx.commit(); !c) return fail(c.error());
  return Json{{"inserted", inserted}, {"invalid", std::move(invalid)}};
}

Result<Json> Store::aggregate(const EntityDef& e, const std::string& group_by,
                              const std::optional<std::string>& bucket, const std::string& measure,
                              const std::optional<std::string>& field, const Json& where) {
  const FieldDef* g = find_field(e, group_by);
  if (g == nullptr) return fail("groupBy: " + group_by + " is not a field of " + std::string(e.id));
  std::string key = "t." + group_by;
  if (bucket) {
    if (*bucket != "month") return fail("bucket: must be month");
    if (g->type != FieldType::Date) return fail("bucket: " + group_by + " is not a date field");
    key = "substr(t." + group_by + ", 1, 7)";
  } else if (g->numeric()) {
    key = "CAST(t." + group_by + " AS TEXT)";
  }
  std::string value;
  if (measure == "count") {
    value = "count(*)";
  } else if (measure == "sum") {
    if (!field) return fail("field: sum needs the field to add up");
    const FieldDef* s = find_field(e, *field);
    if (s == nullptr || !s->numeric()) return fail("field: " + *field + " is not a number field");
    value = "coalesce(sum(t." + *field + "), 0)";
  } else {
    return fail("measure: must be count or sum");
  }
  std::vector<std::string> conditions;
  std::vector<Json> params;
  if (!where.is_null()) {
    if (!where.is_object()) return fail("where: must be an object");
    for (const auto& [name, v] : where.items()) {
      if (find_field(e, name) == nullptr) {
        return fail("where: " + name + " is not a field of " + std::string(e.id));
      }
      if (v.is_null()) {
        conditions.push_back("t." + name + " IS NULL");
      } else {
        conditions.push_back("t." + name + " = ?");
        params.push_back(v);
      }
    }
  }
  std::lock_guard lock(read_mutex_);
  auto stmt = reader_.prepare("SELECT " + key + " AS k, " + value + " FROM " + std::string(e.id) +
                              " t" + where_of(conditions) + " GROUP BY k ORDER BY k");
  if (!stmt) return fail(stmt.error());
  for (size_t i = 0; i < params.size(); ++i) stmt->bind_json(static_cast<int>(i + 1), params[i]);
  Json groups = Json::array();
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    Json k = sqlite3_column_type(stmt->get(), 0) == SQLITE_NULL ? Json(nullptr)
                                                                : Json(result_text(*stmt, 0));
    Json v = stmt->column_json(1);
    if (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>()) {
      v = static_cast<int64_t>(v.get<double>());
    }
    groups.push_back({{"key", std::move(k)}, {"value", std::move(v)}});
  }
  if (rc != SQLITE_DONE) return fail(reader_.error());
  return Json{{"groups", std::move(groups)}};
}

}  // namespace tessaryn::records
