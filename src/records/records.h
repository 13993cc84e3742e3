// The record store: contacts, companies and deals in one SQLite file in the application
// data directory, with the table's paged queries, the forms' validation, CSV import and
// export, aggregates and guarded read-only SQL. Every write sends "records:changed"
// {entity, ids} to all windows (ids empty after an import or a bulk insert).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/app_handle.h"
#include "core/command.h"

namespace tessaryn {

namespace records {
class Store;
}

struct RecordsOptions {
  // The database file; none: "records.sqlite3" in the application data directory.
  std::optional<std::filesystem::path> db_path;
  // Bounds of records_query_sql.
  std::chrono::milliseconds sql_time_limit{5000};
  size_t sql_row_limit = 10000;
};

// The store, opened (created and migrated) by the first command that needs it.
struct RecordsState {
  explicit RecordsState(RecordsOptions options);
  ~RecordsState();
  RecordsOptions options;
  std::mutex mutex;  // guards `store` while it is opened
  std::unique_ptr<records::Store> store;
};

std::shared_ptr<RecordsState> make_records_state(RecordsOptions options = {});

// records_query, records_get, records_save, records_update_cells, records_delete,
// records_bulk_insert, records_import_csv, records_export_csv, records_aggregate,
// records_query_sql.
std::vector<CommandRow> records_commands(std::shared_ptr<RecordsState> state, AppHandle& app);

}  // namespace tessaryn
