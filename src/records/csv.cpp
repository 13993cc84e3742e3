// CSV import and export, streamed: neither holds a whole file in memory. The format is
// the page's: RFC 4180 with CRLF or LF line ends, and a leading apostrophe on cells a
// spreadsheet would run as formulas.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/uuid.h"
#include "records/internal.h"

namespace tessaryn::records {
namespace {

// Text for an errno value, used in each file error message below.
std::string os_error(int err) { return std::system_category().message(err); }

// Reads records from a file (in large blocks) or from text, tracking line numbers.
class CsvReader {
 public:
  // Reads from a file the caller opened and closes; the reader never closes it.
  explicit CsvReader(FILE* file) : file_(file) {}
  // data_ only views the text, so the caller must keep it alive while the reader is in use.
  explicit CsvReader(std::string_view text) : data_(text) {}

  // The next record's cells and the line it starts on; false at the end.
  Result<bool> next(std::vector<std::string>& cells, size_t& start_line) {
    // One pass over bytes in two states. Outside quotes, a comma ends a cell and LF or CRLF ends
    // the record, while a lone CR stays in the cell. Inside quotes, a doubled quote gives one
    // quote, a single quote leaves the quoted state, and line breaks are cell text. Example: a,"b
    // ""x""",c reads as a, b "x", c.
    cells.clear();
    std::string cell;
    bool quoted = false;
    bool any = false;
    // The record's first line, for error messages; a quoted cell spanning lines pushes later
    // records further down.
    start_line = line_;
    for (;;) {
      const int c = get();
      if (c == kEnd) {
        if (quoted) {
          return fail("line " + std::to_string(start_line) + ": a quoted cell is not closed");
        }
        // Reached only at the end with nothing read, so input ending right after a line break
        // gives no extra empty record.
        if (!any) return false;
        // Input without a final line break still yields its last record.
        end_cell(cells, cell);
        return true;
      }
      any = true;
      if (quoted) {
        if (c == '"') {
          if (peek() == '"') {
            get();
            cell += '"';
          } else {
            quoted = false;
          }
        } else {
          // Line breaks inside quotes still advance the line count.
          if (c == '\n') ++line_;
          cell += static_cast<char>(c);
        }
        continue;
      }
      // A quote opens quoting only as a cell's first character. Text after a closing quote is
      // appended as is, so "ab"c reads as abc.
      if (c == '"' && cell.empty()) {
        quoted = true;
      } else if (c == ',') {
        end_cell(cells, cell);
      } else if (c == '\n' || (c == '\r' && peek() == '\n')) {
        if (c == '\r') get();
        ++line_;
        end_cell(cells, cell);
        return true;
      } else {
        cell += static_cast<char>(c);
      }
    }
  }

 private:
  // Lies outside 0..255, so a 0xFF byte, returned unsigned, is never taken for the end.
  static constexpr int kEnd = -1;

  // append_cell puts one apostrophe before any cell a spreadsheet would run, even one already
  // starting with apostrophes; this removes one under the same test, so values round-trip:
  // '=SUM(A1) reads as =SUM(A1), ''=x as '=x, and a cell of only apostrophes is left alone.
  static void end_cell(std::vector<std::string>& cells, std::string& cell) {
    // The formula guard's apostrophe comes off again.
    size_t quotes = 0;
    while (quotes < cell.size() && cell[quotes] == '\'') ++quotes;
    if (quotes > 0 && quotes < cell.size() && std::strchr("=+-@\t\r", cell[quotes]) != nullptr) {
      cell.erase(0, 1);
    }
    cells.push_back(std::move(cell));
    // The moved-from string is cleared so the next cell starts empty.
    cell.clear();
  }

  // Refills in 1 MiB blocks. With no file (text mode), the end of the text is the end of input.
  // get and peek both refill, so a quote pair split across two blocks is still seen.
  bool fill() {
    if (file_ == nullptr) return false;
    buffer_.resize(1 << 20);
    const size_t n = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    buffer_.resize(n);
    data_ = buffer_;
    pos_ = 0;
    return n > 0;
  }
  int get() {
    if (pos_ >= data_.size() && !fill()) return kEnd;
    return static_cast<unsigned char>(data_[pos_++]);
  }
  int peek() {
    if (pos_ >= data_.size() && !fill()) return kEnd;
    return static_cast<unsigned char>(data_[pos_]);
  }

  FILE* file_ = nullptr;
  std::string buffer_;
  std::string_view data_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

// Deleter for unique_ptr<FILE>, so the file is closed on every exit path.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// What a header column maps to: the record id, a field, a lookup field's name column (Label), or
// one of the two timestamps.
enum class ColumnKind { Id, Field, Label, CreatedAt, UpdatedAt };

struct Column {
  ColumnKind kind;
  // Set for Field and Label columns, and points into the entity's fields; null for the others.
  const FieldDef* field = nullptr;
};

// A spreadsheet runs a cell starting with one of these as a formula.
bool formula_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == '\'') ++i;
  return i < s.size() && std::strchr("=+-@\t\r", s[i]) != nullptr;
}

// Space and the ASCII controls from tab through carriage return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Null becomes an empty cell and numbers go out unquoted as JSON text; other non-strings become
// their JSON text. Strings get the formula guard, then are quoted, with inner quotes doubled, when
// they contain a comma, quote, CR or LF or start or end with whitespace: say "hi" becomes "say
// ""hi""".
void append_cell(std::string& out, const Json& v) {
  if (v.is_null()) return;
  if (v.is_number()) {
    out += dump_json(v);
    return;
  }
  std::string s = v.is_string() ? v.get<std::string>() : dump_json(v);
  if (formula_start(s)) s.insert(0, 1, '\'');
  const bool quote = s.find_first_of(",\"\r\n") != std::string::npos ||
                     (!s.empty() && (is_space(s.front()) || is_space(s.back())));
  if (!quote) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

// Imports in one transaction: the header maps columns, each row is checked in full, and the first
// row with any error aborts and rolls back everything, so the file loads completely or not at all.
// A row whose id already exists updates that record.
Result<Json> Store::import_csv(const EntityDef& e, const CsvSource& source) {
  std::unique_ptr<FILE, FileCloser> file;
  std::optional<CsvReader> reader;
  if (source.path) {
    file.reset(std::fopen(source.path->c_str(), "rb"));
    if (!file) return fail("cannot read " + source.path->string() + ": " + os_error(errno));
    reader.emplace(file.get());
  } else {
    reader.emplace(std::string_view(*source.text));
  }

  std::vector<std::string> cells;
  size_t line = 0;
  auto header = reader->next(cells, line);
  if (!header) return fail(header.error());
  if (!*header) return fail("line 1: the file is empty");
  // Drops a UTF-8 byte order mark from the first header name.
  if (!cells.empty() && cells[0].starts_with("\xEF\xBB\xBF")) cells[0].erase(0, 3);
  std::vector<Column> columns;
  std::map<std::string, size_t> seen;
  for (const auto& raw : cells) {
    // Names are trimmed, so " title " matches title, and the duplicate check compares trimmed
    // names.
    std::string name = raw;
    while (!name.empty() && is_space(name.back())) name.pop_back();
    while (!name.empty() && is_space(name.front())) name.erase(0, 1);
    if (!seen.emplace(name, columns.size()).second) {
      return fail("line 1: the column " + name + " appears twice");
    }
    // Both record_id, which export_csv writes, and id name the id column.
    if (name == "record_id" || name == "id") {
      columns.push_back({ColumnKind::Id});
    } else if (name == "created_at") {
      columns.push_back({ColumnKind::CreatedAt});
    } else if (name == "updated_at") {
      columns.push_back({ColumnKind::UpdatedAt});
    } else if (const FieldDef* f = find_field(e, name)) {
      columns.push_back({ColumnKind::Field, f});
    } else {
      // A name that is not a field may be a lookup's name column, as export_csv writes it;
      // otherwise the unknown name rejects the header.
      const FieldDef* lookup = nullptr;
      for (const auto& f : e.fields) {
        if (f.type == FieldType::Lookup && f.label_column() == name) lookup = &f;
      }
      if (lookup == nullptr) {
        return fail("line 1: " + name + " is not a column of " + std::string(e.id));
      }
      columns.push_back({ColumnKind::Label, lookup});
    }
  }

  // One writer at a time. BEGIN IMMEDIATE takes SQLite's write lock when the transaction starts.
  std::lock_guard lock(write_mutex_);
  Database& db = writer_;
  if (auto b = db.exec("BEGIN IMMEDIATE"); !b) return fail(b.error());
  // Any return before COMMIT rolls the transaction back, including the index drops.
  struct Rollback {
    Database& db;
    bool armed = true;
    ~Rollback() {
      if (armed) (void)db.exec("ROLLBACK");
    }
  } rollback{db};

  // A large import into a table no larger than it: the table's indexes and full-text
  // triggers come off for the inserts and are built again in one pass at the end, far
  // cheaper than keeping them in step row by row. It all happens inside the transaction,
  // so a failed or interrupted import leaves the schema as it was.
  std::vector<std::string> rebuild;
  {
    std::error_code ec;
    const uintmax_t bytes =
        source.path ? std::filesystem::file_size(*source.path, ec) : source.text->size();
    auto current = db.prepare("SELECT count(*) FROM " + std::string(e.id));
    if (!current || sqlite3_step(current->get()) != SQLITE_ROW) return fail(db.error());
    const auto rows_now = static_cast<uintmax_t>(sqlite3_column_int64(current->get(), 0));
    current->reset();  // a statement still running would lock the table against DROP
    // Assumes 64 bytes per row: a 2,000,000-byte file estimates 31,250 rows, over 20,000, so
    // indexes come off if the table holds at most 31,250 rows. A size that cannot be read gives 0,
    // so nothing is dropped.
    const uintmax_t estimate = ec ? 0 : bytes / 64;
    if (estimate >= 20000 && estimate >= rows_now) {
      auto list = db.prepare(
          "SELECT type, name, sql FROM sqlite_master WHERE tbl_name = ? AND type IN ('index', "
          "'trigger') AND sql IS NOT NULL");
      if (!list) return fail(list.error());
      list->bind(1, e.id);
      // Drops are gathered and run only after the listing statement is reset, for the same reason
      // as the count statement above.
      std::vector<std::string> drops;
      while (sqlite3_step(list->get()) == SQLITE_ROW) {
        drops.push_back("DROP " + list->column_text(0) + " \"" + list->column_text(1) + "\"");
        // The saved CREATE statements are replayed unchanged at the end; the full-text rebuild is
        // queued after them.
        rebuild.push_back(list->column_text(2));
      }
      list->reset();
      for (const auto& drop : drops) {
        if (auto d = db.exec(drop); !d) return fail(d.error());
      }
      rebuild.push_back("INSERT INTO " + std::string(e.id) + "_fts(" + std::string(e.id) +
                        "_fts) VALUES ('rebuild')");
    }
  }

  std::string cols = "id";
  std::string marks = "?";
  std::string updates;
  for (const auto& f : e.fields) {
    cols += ", " + std::string(f.name);
    marks += ", ?";
    updates += std::string(f.name) + " = excluded." + std::string(f.name) + ", ";
  }
  // An upsert. Bind slots are id at 1, field i at i+2, then created_at and updated_at; with 3
  // fields those two are slots 5 and 6. An existing id has every field and both timestamps
  // overwritten.
  auto insert = db.prepare("INSERT INTO " + std::string(e.id) + " (" + cols +
                           ", created_at, updated_at) VALUES (" + marks +
                           ", ?, ?) ON CONFLICT(id) DO UPDATE SET " + updates +
                           "created_at = excluded.created_at, updated_at = excluded.updated_at");
  if (!insert) return fail(insert.error());

  // Lookups met so far, by id and by label, per looked-up entity.
  std::map<std::string_view, std::unordered_set<std::string>> known_ids;
  // Failed resolutions are cached too, so a missing name repeated across many rows is queried
  // once.
  std::map<std::string_view, std::unordered_map<std::string, Result<std::string>>> by_label;
  auto lookup_exists = [&](const FieldDef& f, const std::string& id) -> Result<bool> {
    auto& known = known_ids[f.lookup];
    if (known.contains(id)) return true;
    auto stmt = db.prepare("SELECT 1 FROM " + std::string(f.lookup) + " WHERE id = ?");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, id);
    const bool found = sqlite3_step(stmt->get()) == SQLITE_ROW;
    if (found) known.insert(id);
    return found;
  };
  auto resolve_label = [&](const FieldDef& f, const std::string& label) -> Result<std::string> {
    auto& cache = by_label[f.lookup];
    if (auto it = cache.find(label); it != cache.end()) return it->second;
    const EntityDef& target = *find_entity(f.lookup);
    // LIMIT 2 is enough to tell one match from several.
    auto stmt = db.prepare("SELECT a.id FROM " + std::string(target.id) + " a WHERE " +
                           label_sql(target, "a") + " = ? LIMIT 2");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, label);
    std::vector<std::string> ids;
    while (sqlite3_step(stmt->get()) == SQLITE_ROW) ids.push_back(stmt->column_text(0));
    Result<std::string> r =
        ids.size() == 1 ? Result<std::string>(ids[0])
        : ids.empty() ? fail("no record of " + std::string(f.lookup) + " is named '" + label + "'")
                      : fail("more than one record of " + std::string(f.lookup) + " is named '" +
                             label + "'");
    cache.emplace(label, r);
    return r;
  };

  // One timestamp for the whole import: rows without their own timestamps share the same created
  // and updated time.
  const int64_t now = now_ms();
  int64_t imported = 0;
  std::vector<Json> values(e.fields.size());
  for (;;) {
    auto more = reader->next(cells, line);
    if (!more) return fail(more.error());
    if (!*more) break;
    if (cells.size() == 1 && cells[0].empty()) continue;  // a blank line
    const std::string at = "line " + std::to_string(line) + ": ";
    // Every row must have as many cells as the header; a ragged row fails the import with its line
    // number.
    if (cells.size() != columns.size()) {
      return fail(at + "expected " + std::to_string(columns.size()) + " cells, found " +
                  std::to_string(cells.size()));
    }
    std::string id;
    int64_t created = now;
    int64_t updated = now;
    std::vector<std::pair<std::string, std::string>> errors;
    std::fill(values.begin(), values.end(), Json(nullptr));
    // Per field index, a pointer to this row's name cell for lookups given by name.
    std::vector<const std::string*> labels(e.fields.size(), nullptr);
    for (size_t i = 0; i < columns.size(); ++i) {
      const Column& col = columns[i];
      const std::string& cell = cells[i];
      switch (col.kind) {
        case ColumnKind::Id:
          id = cell;
          break;
        case ColumnKind::CreatedAt:
        case ColumnKind::UpdatedAt: {
          // An empty cell keeps the import time; otherwise the whole cell must be a base-10
          // integer, so "12ms" is an error.
          if (cell.empty()) break;
          char* end = nullptr;
          const long long v = std::strtoll(cell.c_str(), &end, 10);
          if (end != cell.c_str() + cell.size()) {
            errors.emplace_back(col.kind == ColumnKind::CreatedAt ? "created_at" : "updated_at",
                                "must be a number");
          } else {
            (col.kind == ColumnKind::CreatedAt ? created : updated) = v;
          }
          break;
        }
        case ColumnKind::Field: {
          // col.field points into e.fields, so pointer difference gives the field's index.
          const size_t fi = static_cast<size_t>(col.field - e.fields.data());
          auto v = coerce_value(*col.field, Json(cell));
          if (!v) {
            errors.emplace_back(std::string(col.field->name), v.error());
          } else {
            values[fi] = std::move(*v);
          }
          break;
        }
        case ColumnKind::Label:
          labels[static_cast<size_t>(col.field - e.fields.data())] = &cell;
          break;
      }
    }
    for (size_t fi = 0; fi < e.fields.size(); ++fi) {
      const FieldDef& f = e.fields[fi];
      bool failed = false;
      for (const auto& err : errors) failed = failed || err.first == f.name;
      // A field that already failed to coerce is skipped here, so it reports a single error.
      if (failed) continue;
      // A lookup given by name only: the record of that name.
      if (f.type == FieldType::Lookup && values[fi].is_null() && labels[fi] != nullptr &&
          !labels[fi]->empty()) {
        auto resolved = resolve_label(f, *labels[fi]);
        if (!resolved) {
          errors.emplace_back(f.label_column(), resolved.error());
          continue;
        }
        values[fi] = *resolved;
      }
      // validate_value runs on every field, including ones the file lacks, which stay null.
      if (auto message = validate_value(f, values[fi])) {
        errors.emplace_back(std::string(f.name), *message);
      } else if (f.type == FieldType::Lookup && values[fi].is_string()) {
        // Only a valid string id is checked against the looked-up table. A failed query aborts the
        // import; a missing record is a row error.
        auto exists = lookup_exists(f, values[fi].get<std::string>());
        if (!exists) return fail(exists.error());
        if (!*exists) {
          errors.emplace_back(std::string(f.name), "names no record of " + std::string(f.lookup) +
                                                       " ('" + values[fi].get<std::string>() +
                                                       "')");
        }
      }
    }
    if (!errors.empty()) {
      // In the order of the fields, a lookup's name column at its lookup's place.
      const auto rank = [&](const std::string& name) {
        for (size_t fi = 0; fi < e.fields.size(); ++fi) {
          if (e.fields[fi].name == name ||
              (e.fields[fi].type == FieldType::Lookup && e.fields[fi].label_column() == name)) {
            return fi;
          }
        }
        // Names matching no field, such as the timestamps, sort after all fields.
        return e.fields.size();
      };
      std::stable_sort(errors.begin(), errors.end(),
                       [&](const auto& x, const auto& y) { return rank(x.first) < rank(y.first); });
      std::string text;
      for (const auto& [field, message] : errors) {
        if (!text.empty()) text += "; ";
        text += field + ": " + message;
      }
      return fail(at + text);
    }
    Statement& stmt = *insert;
    stmt.reset();
    // An empty id gets a fresh random UUID, so such rows always insert.
    stmt.bind(1, id.empty() ? uuid_v4() : id);
    for (size_t fi = 0; fi < values.size(); ++fi)
      stmt.bind_json(static_cast<int>(fi + 2), values[fi]);
    stmt.bind(static_cast<int>(values.size() + 2), created);
    stmt.bind(static_cast<int>(values.size() + 3), updated);
    // A failed insert, such as a constraint failure, is reported with the row's line number.
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) return fail(at + db.error());
    ++imported;
  }
  // Indexes, triggers and the full-text rebuild are restored before COMMIT, inside the same
  // transaction.
  for (const auto& sql : rebuild) {
    if (auto r = db.exec(sql); !r) return fail(r.error());
  }
  if (auto c = db.exec("COMMIT"); !c) return fail(c.error());
  rollback.armed = false;
  return Json{{"imported", imported}};
}

// Writes every matching record as CSV with CRLF line ends, using the same filter and sort as a
// query. The header is record_id, then each field, with a lookup's name column right after the
// lookup.
Result<Json> Store::export_csv(const EntityDef& e, const std::filesystem::path& path,
                               const QueryPlan& plan) {
  auto built = build_where(e, plan);
  if (!built) return fail(built.error());
  auto order = order_by_sql(e, plan.sort);
  if (!order) return fail(order.error());

  // Every field, a lookup followed by the name of the record it points at.
  std::string header = "record_id";
  // column_list yields id, the fields and the two timestamps; the lookup name expressions are
  // appended after them in field order.
  std::string select = "SELECT " + column_list(e, "t");
  for (const auto& f : e.fields) {
    header += "," + std::string(f.name);
    if (f.type == FieldType::Lookup) {
      header += "," + f.label_column();
      select += ", " + cell_sql(f, "t");
    }
  }
  select += " FROM " + std::string(e.id) + " t" +
            (built->where.empty() ? "" : " WHERE " + built->where) + " ORDER BY " + *order;

  // Written beside the target and renamed over it at the end, so the target is the old
  // file or the whole new one.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  // Kept in the target's directory so the rename replaces the target in one step. The leading dot
  // hides the file and the random suffix avoids clashes.
  const std::filesystem::path temp =
      dir / ("." + path.filename().string() + ".tmp-" + uuid_v4_simple().substr(0, 12));
  // O_EXCL refuses an existing path, so another file of that name is never overwritten.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail("cannot write " + path.string() + ": " + os_error(errno));
  std::unique_ptr<FILE, FileCloser> out(::fdopen(fd, "wb"));
  // fdopen failed, so no FILE owns fd: close it and remove the file by hand.
  if (!out) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail("cannot write " + path.string() + ": " + os_error(errno));
  }
  // Unlinks the temp file on any failure return; disarmed only after the rename succeeds.
  struct RemoveTemp {
    std::filesystem::path path;
    bool armed = true;
    ~RemoveTemp() {
      if (armed) ::unlink(path.c_str());
    }
  } remove_temp{temp};

  int64_t exported = 0;
  {
    // The shared reader connection is held under its mutex for the whole query.
    std::lock_guard lock(read_mutex_);
    auto stmt = reader_.prepare(select);
    if (!stmt) return fail(stmt.error());
    for (size_t i = 0; i < built->where_params.size(); ++i) {
      stmt->bind(static_cast<int>(i + 1), built->where_params[i]);
    }
    std::string buf = header + "\r\n";
    // Example: with 2 fields, the second a lookup, columns are 0 id, 1–2 fields, 3–4 timestamps,
    // and the name is column 5.
    const int fields_end = static_cast<int>(e.fields.size()) + 3;  // after updated_at
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
      append_cell(buf, stmt->column_json(0));
      // Name expressions follow in field order, so one counter walks them as lookups are met.
      int label_col = fields_end;
      for (size_t fi = 0; fi < e.fields.size(); ++fi) {
        buf += ',';
        append_cell(buf, stmt->column_json(static_cast<int>(fi + 1)));
        if (e.fields[fi].type == FieldType::Lookup) {
          buf += ',';
          append_cell(buf, stmt->column_json(label_col++));
        }
      }
      buf += "\r\n";
      ++exported;
      // Output goes out in 1 MiB chunks, so memory stays bounded whatever the result size.
      if (buf.size() >= (1 << 20)) {
        if (std::fwrite(buf.data(), 1, buf.size(), out.get()) != buf.size()) {
          return fail("cannot write " + path.string() + ": " + os_error(errno));
        }
        buf.clear();
      }
    }
    if (rc != SQLITE_DONE) return fail(reader_.error());
    if (std::fwrite(buf.data(), 1, buf.size(), out.get()) != buf.size()) {
      return fail("cannot write " + path.string() + ": " + os_error(errno));
    }
  }
  // fflush hands the buffer to the file, and fsync forces it to disk before the rename.
  if (std::fflush(out.get()) != 0 || ::fsync(::fileno(out.get())) != 0) {
    return fail("cannot write " + path.string() + ": " + os_error(errno));
  }
  // The file is closed before it is renamed over the target.
  out.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail("cannot write " + path.string() + ": " + os_error(errno));
  }
  remove_temp.armed = false;
  return Json{{"exported", exported}};
}

}  // namespace tessaryn::records
