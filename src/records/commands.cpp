// The record store's rows of the command table. Arguments are decoded here, the work is
// the store's (records/internal.h), and each write announces "records:changed".
#include "core/env.h"
#include "records/internal.h"
#include "records/records.h"

namespace tessaryn {
namespace {

using namespace records;

// Decodes one argument or returns its error text from the enclosing handler.
#define RECORDS_ARG(var, expr)                            \
  auto var##_decoded = (expr);                            \
  if (!var##_decoded) return fail(var##_decoded.error()); \
  auto& var = *var##_decoded

// Opens the database on first use and caches it in state; later calls return the cached store. The
// mutex ensures concurrent first calls open it only once. A failed open caches nothing, so the
// next call tries again.
Result<Store*> open_store(RecordsState& state) {
  std::lock_guard lock(state.mutex);
  if (state.store) return state.store.get();
  std::filesystem::path path;
  // An explicit db_path wins; otherwise the file lives in the application data directory.
  if (state.options.db_path) {
    path = *state.options.db_path;
  } else if (auto dir = app_data_dir()) {
    path = *dir / "records.sqlite3";
  } else {
    return fail("the application data directory cannot be found (HOME is not set)");
  }
  auto store = Store::open(path);
  if (!store) return fail(store.error());
  state.store = std::move(*store);
  return state.store.get();
}

// A missing sort gives no keys. Each element must be an object with a string field. desc counts
// only when it is the boolean true, so {"field":"name","desc":"yes"} sorts ascending.
Result<std::vector<SortKey>> sort_arg(const std::optional<Json>& sort) {
  std::vector<SortKey> keys;
  if (!sort) return keys;
  if (!sort->is_array()) return fail("sort: must be a list of {field, desc}");
  for (const auto& k : *sort) {
    const auto field = k.is_object() ? string_member(k, "field") : std::nullopt;
    if (!field) return fail("sort: must be a list of {field, desc}");
    const Json* desc = member(k, "desc");
    keys.push_back({*field, desc != nullptr && desc->is_boolean() && desc->get<bool>()});
  }
  return keys;
}

// A missing filters value gives none. A null value drops that field, so
// {"status":"open","owner":null} yields one pair; any other non-string value fails the whole call.
Result<std::vector<std::pair<std::string, std::string>>> filters_arg(
    const std::optional<Json>& filters) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!filters) return out;
  if (!filters->is_object()) return fail("filters: must be an object of field: text");
  for (const auto& [field, value] : filters->items()) {
    if (value.is_null()) continue;
    if (!value.is_string()) return fail("filters: " + field + " must be text");
    out.emplace_back(field, value.get<std::string>());
  }
  return out;
}

// Every element must be a string; a single bad element fails the whole list rather than being
// skipped.
Result<std::vector<std::string>> ids_arg(const Json& ids) {
  std::vector<std::string> out;
  if (!ids.is_array()) return fail("ids: must be a list of record ids");
  for (const auto& id : ids) {
    if (!id.is_string()) return fail("ids: must be a list of record ids");
    out.push_back(id.get<std::string>());
  }
  return out;
}

// Sends every listener the entity id and the changed ids. Bulk handlers pass an empty list because
// they do not gather the ids they wrote.
void announce(AppHandle& app, const EntityDef& e, const std::vector<std::string>& ids) {
  app.emit_all("records:changed", Json{{"entity", e.id}, {"ids", ids}});
}

}  // namespace

// Only the options are kept here; the store opens lazily in open_store.
RecordsState::RecordsState(RecordsOptions o) : options(std::move(o)) {}
RecordsState::~RecordsState() = default;

std::shared_ptr<RecordsState> make_records_state(RecordsOptions options) {
  return std::make_shared<RecordsState>(std::move(options));
}

// Each handler holds the shared state, so the store outlives the rows. app is captured by
// reference and must outlive every row that announces changes. Every handler decodes its arguments
// and resolves the entity before calling open_store, so a malformed call fails before the database
// is opened.
std::vector<CommandRow> records_commands(std::shared_ptr<RecordsState> state, AppHandle& app) {
  std::vector<CommandRow> rows;
  rows.push_back({"records_query", CommandExec::Task,
                  [state](const Args& a, const CallContext&) -> Result<Json> {
                    RECORDS_ARG(entity, a.required<std::string>("entity"));
                    RECORDS_ARG(sort, a.optional<Json>("sort"));
                    RECORDS_ARG(filters, a.optional<Json>("filters"));
                    RECORDS_ARG(text, a.optional<std::string>("text"));
                    RECORDS_ARG(offset, a.optional<uint64_t>("offset"));
                    RECORDS_ARG(limit, a.optional<uint64_t>("limit"));
                    RECORDS_ARG(def, entity_arg(entity));
                    QueryPlan plan;
                    RECORDS_ARG(keys, sort_arg(sort));
                    RECORDS_ARG(tests, filters_arg(filters));
                    plan.sort = std::move(keys);
                    plan.filters = std::move(tests);
                    plan.text = text.value_or("");
                    // Clamped before the signed cast, so a huge offset cannot become negative.
                    plan.offset =
                        static_cast<int64_t>(std::min<uint64_t>(offset.value_or(0), INT64_MAX));
                    // The limit defaults to 100 rows and is capped at 1000: a request for 5000
                    // gets 1000.
                    plan.limit =
                        static_cast<int64_t>(std::min<uint64_t>(limit.value_or(100), 1000));
                    RECORDS_ARG(store, open_store(*state));
                    return store->query(*def, plan);
                  }});
  rows.push_back({"records_get", CommandExec::Task,
                  [state](const Args& a, const CallContext&) -> Result<Json> {
                    RECORDS_ARG(entity, a.required<std::string>("entity"));
                    RECORDS_ARG(id, a.required<std::string>("id"));
                    RECORDS_ARG(def, entity_arg(entity));
                    RECORDS_ARG(store, open_store(*state));
                    return store->get(*def, id);
                  }});
  rows.push_back({"records_save", CommandExec::Task,
                  [state, &app](const Args& a, const CallContext&) -> Result<Json> {
                    RECORDS_ARG(entity, a.required<std::string>("entity"));
                    RECORDS_ARG(id, a.optional<std::string>("id"));
                    RECORDS_ARG(values, a.required<Json>("values"));
                    RECORDS_ARG(def, entity_arg(entity));
                    RECORDS_ARG(store, open_store(*state));
                    RECORDS_ARG(saved, store->save(*def, id, values));
                    // The announced id is read from the saved record, so it is the id the store
                    // actually used.
                    announce(app, *def, {saved.at("id").get<std::string>()});
                    return saved;
                  }});
  rows.push_back({"records_update_cells", CommandExec::Task,
                  [state, &app](const Args& a, const CallContext&) -> Result<Json> {
                    RECORDS_ARG(entity, a.required<std::string>("entity"));
                    RECORDS_ARG(cells, a.required<Json>("cells"));
                    RECORDS_ARG(def, entity_arg(entity));
                    RECORDS_ARG(store, open_store(*state));
                    std::vector<std::string> changed;
                    // The store fills changed with the ids it wrote; nothing is announced when it
                    // stays empty.
                    RECORDS_ARG(result, store->update_cells(*def, cells, changed));
                    if (!changed.empty()) announce(app, *def, changed);
                    return result;
                  }});
  rows.push_back({"records_delete", CommandExec::Task,
                  [state, &app](const Args& a, const CallContext&) -> Result<Json> {
                    RECORDS_ARG(entity, a.required<std::string>("entity"));
                    RECORDS_ARG(ids, a.required<Json>("ids"));
                    RECORDS_ARG(def, entity_arg(entity));
                    RECORDS_ARG(list, ids_arg(ids));
                    RECORDS_ARG(store, open_store(*state));
                    std::vector<std::string> changed;
                    RECORDS_ARG(result, store->remove(*def, list, changed));
                    if (!changed.empty()) announce(app, *def, changed);
                    return result;
                  }});
  rows.push_back({"records_bulk_insert", CommandExec::Task,
                  [state, &app](const Args& a, const CallContext&) -> Result<Json> {
                    RECORDS_ARG(entity, a.required<std::string>("entity"));
                    RECORDS_ARG(records, a.required<Json>("rows"));
                    RECORDS_ARG(def, entity_arg(entity));
                    RECORDS_ARG(store, open_store(*state));
                    RECORDS_ARG(result, store->bulk_insert(*def, records));
                    // Announced with no ids, since the set of records written is not collected.
                    announce(app, *def, {});
                    return result;
                  }});
  rows.push_back({"records_import_csv", CommandExec::Blocking,
                  [state, &app](const Args& a, const CallContext&) -> Result<Json> {
                    RECORDS_ARG(entity, a.required<std::string>("entity"));
                    RECORDS_ARG(path, a.optional<std::string>("path"));
                    RECORDS_ARG(csv, a.optional<std::string>("csv"));
                    RECORDS_ARG(def, entity_arg(entity));
                    // Exactly one source is allowed, a file path or inline text; both or neither
                    // fails before the store is opened.
                    if (path.has_value() == csv.has_value()) {
                      return fail("give exactly one of path and csv");
                    }
                    RECORDS_ARG(store, open_store(*state));
                    CsvSource source;
                    if (path) source.path = *path;
                    // A missing csv leaves text empty, and import_csv then reads from path.
                    source.text = std::move(csv);
                    RECORDS_ARG(result, store->import_csv(*def, source));
                    announce(app, *def, {});
                    return result;
                  }});
  rows.push_back({"records_export_csv", CommandExec::Blocking,
                  [state](const Args& a, const CallContext&) -> Result<Json> {
                    // Uses the same sort, filters and search as records_query, but with no offset
                    // or limit, so every match is written.
                    RECORDS_ARG(entity, a.required<std::string>("entity"));
                    RECORDS_ARG(path, a.required<std::string>("path"));
                    RECORDS_ARG(sort, a.optional<Json>("sort"));
                    RECORDS_ARG(filters, a.optional<Json>("filters"));
                    RECORDS_ARG(text, a.optional<std::string>("text"));
                    RECORDS_ARG(def, entity_arg(entity));
                    QueryPlan plan;
                    RECORDS_ARG(keys, sort_arg(sort));
                    RECORDS_ARG(tests, filters_arg(filters));
                    plan.sort = std::move(keys);
                    plan.filters = std::move(tests);
                    plan.text = text.value_or("");
                    RECORDS_ARG(store, open_store(*state));
                    return store->export_csv(*def, path, plan);
                  }});
  rows.push_back({"records_aggregate", CommandExec::Task,
                  [state](const Args& a, const CallContext&) -> Result<Json> {
                    RECORDS_ARG(entity, a.required<std::string>("entity"));
                    RECORDS_ARG(group_by, a.required<std::string>("groupBy"));
                    RECORDS_ARG(bucket, a.optional<std::string>("bucket"));
                    RECORDS_ARG(measure, a.optional<std::string>("measure"));
                    RECORDS_ARG(field, a.optional<std::string>("field"));
                    RECORDS_ARG(where, a.optional<Json>("where"));
                    RECORDS_ARG(def, entity_arg(entity));
                    RECORDS_ARG(store, open_store(*state));
                    // measure defaults to "count"; a missing where is passed as JSON null.
                    return store->aggregate(*def, group_by, bucket, measure.value_or("count"),
                                            field, where.value_or(Json(nullptr)));
                  }});
  rows.push_back({"records_query_sql", CommandExec::Blocking,
                  [state](const Args& a, const CallContext&) -> Result<Json> {
                    RECORDS_ARG(sql, a.required<std::string>("sql"));
                    RECORDS_ARG(params, a.optional<Json>("params"));
                    RECORDS_ARG(store, open_store(*state));
                    // Row and time caps come from the options and apply to every raw SQL query.
                    SqlLimits limits{.max_rows = state->options.sql_row_limit,
                                     .max_time = state->options.sql_time_limit};
                    return store->query_sql(sql, params.value_or(Json(nullptr)), limits);
                  }});
  return rows;
}

}  // namespace tessaryn
