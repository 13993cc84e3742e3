// Argument, result and payload types of every command the interface sends to the native
// side: the 39 commands of the command surface and the host_* commands of the host.
// Argument keys are camelCase; the snake_case twins the bridge adds are ignored natively.

export interface FileEntry {
  name: string;
  path: string;
  isDirectory: boolean;
}

export interface WslFilesystemInfo {
  available: boolean;
  distro: string;
  rootPath: string;
  homePath: string;
  linuxHomePath: string;
}

// One quick-open hit: `positions` are the matched characters as UTF-16 offsets into the
// path relative to the vault.
export interface QuickOpenHit {
  path: string;
  name: string;
  score: number;
  positions: number[];
}

export interface LinkGraph {
  nodes: { path: string; name: string }[];
  edges: [number, number][];
}

export interface SearchFileResult {
  name: string;
  relativePath: string;
  fullPath: string;
  lineNumber?: number;
  snippet?: string;
  isContentMatch?: boolean;
}

export interface AuthTokens {
  access_token: string;
  refresh_token?: string | null;
}

export interface CommandResult {
  success: boolean;
  installed: boolean;
  output: string;
  error: string;
  exit_code: number | null;
  duration_ms: number;
}

export interface InstallerDiagnostics {
  shell: string;
  homeDir: string;
  pathEnv: string;
  hasLinux: boolean;
  [key: string]: unknown;
}

export interface ProcessItem {
  id: string;
  port: number;
  pid: number;
  name: string;
  url: string;
  status: string;
  command: string;
  framework?: string;
  // The application's own process (its command bus) or a server it started (the agent runtime).
  own?: boolean;
}

export interface TzagentRunRequestPayload {
  chat_id: string;
  run_id?: string | null;
  url: string;
  headers?: Record<string, string> | null;
  body: unknown;
  actualSessionId?: string | null;
  access_token?: string | null;
  syncUrl?: string | null;
  device_pid?: number | null;
}

export interface CommandBusInfo {
  url: string;
  port: number;
  token: string;
  pid: number;
  ui_control_enabled: boolean;
}

export interface AppInfo {
  name: string;
  version: string;
  identifier: string;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

type NoArgs = Record<string, never>;
type Cmd<A, R> = { args: A; result: R };

export type RecordEntityName = "contacts" | "companies" | "deals";

// A record as the native store answers it: the entity's fields plus id and timestamps
// (milliseconds since the epoch).
export type StoredRecord = Record<string, unknown> & { id: string; created_at: number; updated_at: number };

// Display labels of the lookup ids a result names: entity -> id -> label.
export type RecordLabels = Record<string, Record<string, string>>;

export interface RecordSortKey {
  field: string;
  desc?: boolean;
}

export interface RecordCell {
  recordId: string;
  column: string;
  value: unknown;
}

export interface SqlResult {
  columns: string[];
  rows: unknown[][];
  truncated: boolean;
}

export interface Commands {
  // With `vaultPath` the native side confines the path to that vault (real paths, links
  // and ".." included) and refuses folders that can never be a vault.
  fs_read_dir: Cmd<{ dirPath: string; vaultPath?: string }, FileEntry[]>;
  fs_read_file: Cmd<{ filePath: string; encoding?: string; vaultPath?: string }, string>;
  fs_write_file: Cmd<{ filePath: string; content: string; encoding?: string; vaultPath?: string }, boolean>;
  fs_create_dir: Cmd<{ dirPath: string; vaultPath?: string }, boolean>;
  fs_delete_item: Cmd<{ targetPath: string; vaultPath?: string }, boolean>;
  fs_move_item: Cmd<{ srcPath: string; destPath: string; vaultPath?: string }, boolean>;
  fs_check_vault: Cmd<{ vaultPath: string }, boolean>;
  fs_copy_into_vault: Cmd<{ srcPath: string; destPath: string; vaultPath: string }, boolean>;
  fs_watch_vault: Cmd<{ targetPath: string }, boolean>;
  fs_unwatch_vault: Cmd<{ targetPath: string }, boolean>;
  fs_search_vault_files: Cmd<{ vaultPath: string; query?: string; limit?: number }, SearchFileResult[]>;
  fs_get_wsl_info: Cmd<NoArgs, WslFilesystemInfo>;
  // Answered from the vault's file index; an empty query answers [].
  fs_quick_open: Cmd<{ vaultPath: string; query: string; limit?: number }, QuickOpenHit[]>;
  fs_backlinks: Cmd<{ vaultPath: string; filePath: string }, string[]>;
  fs_link_graph: Cmd<{ vaultPath: string }, LinkGraph>;
  // Fails with a text starting "No trash: " where the file system has no trash.
  fs_trash: Cmd<{ path: string; vaultPath?: string }, { trashed: true }>;
  fs_restore_trashed: Cmd<{ path: string; vaultPath?: string }, { restored: true }>;
  terminal_create_session: Cmd<{ cwd?: string; shellType?: string; shell_type?: string }, string>;
  terminal_kill_session: Cmd<{ sessionId: string }, boolean>;
  terminal_kill_all_sessions: Cmd<{ allWindows?: boolean; all_windows?: boolean }, number>;
  terminal_rename_session: Cmd<{ sessionId: string; name: string }, boolean>;
  terminal_send_input: Cmd<{ sessionId: string; data: string }, null>;
  terminal_resize: Cmd<{ sessionId: string; cols: number; rows: number }, null>;
  // The shell's working directory; null when it cannot be read.
  terminal_get_cwd: Cmd<{ sessionId: string }, string | null>;
  tzagent_run_request: Cmd<{ data: TzagentRunRequestPayload }, null>;
  tzagent_abort_run: Cmd<{ chatId: string }, boolean>;
  auth_get_tokens: Cmd<NoArgs, AuthTokens | null>;
  auth_set_tokens: Cmd<
    { accessToken: string; refreshToken?: string; access_token?: string; refresh_token?: string },
    boolean
  >;
  auth_clear_tokens: Cmd<NoArgs, boolean>;
  gateway_get_key: Cmd<NoArgs, string | null>;
  gateway_set_key: Cmd<{ key: string }, boolean>;
  gateway_clear_key: Cmd<NoArgs, boolean>;
  gateway_get_port: Cmd<NoArgs, number>;
  gateway_set_port: Cmd<{ port: number }, boolean>;
  installer_check_command: Cmd<{ command: string; targetOs?: string; target_os?: string }, CommandResult>;
  installer_run_install: Cmd<{ command: string; targetOs?: string; target_os?: string }, CommandResult>;
  installer_write_log: Cmd<{ line: string }, boolean>;
  installer_get_diagnostics: Cmd<{ targetOs?: string; target_os?: string }, InstallerDiagnostics>;
  // Ends the running installs of `command` (every running install when absent); true when one ran.
  installer_cancel_install: Cmd<{ command?: string }, boolean>;
  ports_list: Cmd<{ targetOs?: string; target_os?: string }, ProcessItem[]>;
  ports_stop: Cmd<{ pid: number; targetOs?: string; target_os?: string }, boolean>;
  ports_open_external: Cmd<{ url: string }, boolean>;
  records_query: Cmd<
    { entity: RecordEntityName; sort?: RecordSortKey[]; filters?: Record<string, string>; text?: string; offset?: number; limit?: number },
    { rows: StoredRecord[]; total: number; labels: RecordLabels }
  >;
  records_get: Cmd<{ entity: RecordEntityName; id: string }, { record: StoredRecord | null; labels: RecordLabels }>;
  records_save: Cmd<{ entity: RecordEntityName; id?: string | null; values: Record<string, unknown> }, StoredRecord>;
  records_update_cells: Cmd<{ entity: RecordEntityName; cells: RecordCell[] }, { updated: number }>;
  records_delete: Cmd<{ entity: RecordEntityName; ids: string[] }, { deleted: number }>;
  /** Keeps every row; values that fail their field's check are stored as given and listed in `invalid`. */
  records_bulk_insert: Cmd<
    { entity: RecordEntityName; rows: Record<string, unknown>[] },
    { inserted: number; invalid: { id: string | null; field: string | null; error: string }[] }
  >;
  records_import_csv: Cmd<{ entity: RecordEntityName; path?: string; csv?: string }, { imported: number }>;
  records_export_csv: Cmd<
    { entity: RecordEntityName; path: string; sort?: RecordSortKey[]; filters?: Record<string, string>; text?: string },
    { exported: number }
  >;
  records_aggregate: Cmd<
    {
      entity: RecordEntityName;
      groupBy: string;
      bucket?: "month";
      measure?: "count" | "sum";
      field?: string;
      where?: Record<string, unknown>;
    },
    { groups: { key: string | null; value: number }[] }
  >;
  records_query_sql: Cmd<{ sql: string; params?: unknown[] }, SqlResult>;
  window_create: Cmd<{ uri?: string; path?: string; title?: string; width?: number; height?: number }, string>;
  window_list_labels: Cmd<NoArgs, string[]>;
  window_set_title: Cmd<{ label?: string; title: string }, boolean>;
  command_bus_reply: Cmd<
    { requestId: string; ok: boolean; statusCode?: number; data?: unknown; error?: string },
    boolean
  >;
  command_bus_set_enabled: Cmd<{ enabled: boolean }, CommandBusInfo>;
  command_bus_get_info: Cmd<NoArgs, CommandBusInfo>;

  // Host commands (granted by the configuration's ACL).
  host_window_start_dragging: Cmd<NoArgs, null>;
  host_window_start_resize_dragging: Cmd<{ direction: string }, null>;
  host_window_minimize: Cmd<NoArgs, null>;
  host_window_maximize: Cmd<NoArgs, null>;
  host_window_unmaximize: Cmd<NoArgs, null>;
  host_window_toggle_maximize: Cmd<NoArgs, null>;
  host_window_close: Cmd<{ force?: boolean }, null>;
  host_window_close_reply: Cmd<{ requestId: string; allow: boolean }, null>;
  host_window_is_maximized: Cmd<NoArgs, boolean>;
  host_window_is_focused: Cmd<NoArgs, boolean>;
  host_window_set_fullscreen: Cmd<{ fullscreen: boolean }, null>;
  host_window_set_always_on_top: Cmd<{ alwaysOnTop: boolean }, null>;
  host_window_set_size: Cmd<{ width: number; height: number }, null>;
  host_window_center: Cmd<NoArgs, null>;
  host_window_create: Cmd<
    { label: string; url: string; title: string; width: number; height: number; decorations?: boolean },
    string
  >;
  host_dialog_open: Cmd<
    { title?: string; directory?: boolean; multiple?: boolean; filters?: DialogFilter[]; defaultPath?: string },
    string[] | null
  >;
  host_dialog_save: Cmd<{ title?: string; defaultPath?: string; filters?: DialogFilter[] }, string | null>;
  host_dialog_message: Cmd<{ kind: "info" | "warning" | "error"; title?: string; message: string }, null>;
  host_opener_open_url: Cmd<{ url: string }, null>;
  host_opener_reveal_path: Cmd<{ path: string }, null>;
  host_process_exit: Cmd<{ code?: number; force?: boolean }, null>;
  host_process_restart: Cmd<NoArgs, null>;
  host_clipboard_read_text: Cmd<NoArgs, string>;
  host_clipboard_write_text: Cmd<{ text: string }, null>;
  host_app_get_info: Cmd<NoArgs, AppInfo>;
  host_updater_check: Cmd<NoArgs, (Record<string, unknown> & { current_version: string }) | null>;
  host_updater_download_and_install: Cmd<NoArgs, null>;
}

export type CommandName = keyof Commands;
