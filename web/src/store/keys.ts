// Browser-storage keys and typed helpers. Every window of the application shares one
// origin, so a value set here reaches the other windows through the "storage" event;
// the same window learns of its own changes through `onKeyChange` as well.

export const KEYS = {
  activeOsTarget: "tessaryn:active_os_target",
  installSelectedTarget: "tessaryn:install_selected_target",
  vaultsList: "tessaryn:vaults-list",
  activeVault: "tessaryn:active-vault",
  apiUrl: "tessaryn:api_url",
  theme: "tessaryn:theme",
  panels: "tessaryn:panels",
  userContext: "tessaryn:user-context",
  rowDensity: "tessaryn:row-density",
  paletteRecent: "tessaryn:palette-recent",
  // "1" once the records of the old browser store have moved to the native store.
  recordsMoved: "tessaryn:records-moved",
  // Prefix: per entity, the table's column widths and hidden columns.
  recordsColumns: "tessaryn:records-columns:",
  vaultTabs: "tessaryn:vault-tabs",
  vaultRecentFiles: "tessaryn:vault-recent-files",
} as const;

export type StorageKey = (typeof KEYS)[keyof typeof KEYS];

type Listener = (key: string, value: string | null) => void;
const listeners = new Set<Listener>();

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function getString(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function setString(key: string, value: string | null): void {
  const s = storage();
  if (!s) return;
  try {
    if (value === null) s.removeItem(key);
    else s.setItem(key, value);
  } catch {
    // Storage full or disabled: the value lives only in memory for this page.
  }
  notify(key, value);
}

// JSON values; a stored value that does not parse reads as the fallback.
export function getJson<T>(key: string, fallback: T): T {
  const raw = getString(key);
  if (raw === null) return fallback;
  try {
    return JSON.parse(raw) as T;
  } catch {
    return fallback;
  }
}

export function setJson(key: string, value: unknown): void {
  setString(key, value === undefined ? null : JSON.stringify(value));
}

// Called for changes from this window and from the others.
export function onKeyChange(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function notify(key: string, value: string | null): void {
  for (const l of [...listeners]) {
    try {
      l(key, value);
    } catch (e) {
      console.error("storage listener failed", e);
    }
  }
}

if (typeof window !== "undefined") {
  window.addEventListener("storage", (e) => {
    if (e.key !== null) notify(e.key, e.newValue);
  });
}

// The operating-system target the bridge sends when a call names none: the active target,
// else the one chosen on the install page. Blank values count as unset.
export function osTarget(): string | null {
  for (const key of [KEYS.activeOsTarget, KEYS.installSelectedTarget]) {
    const v = getString(key)?.trim();
    if (v) return v;
  }
  return null;
}

export function activeOsTarget(): string | null {
  return getString(KEYS.activeOsTarget)?.trim() || null;
}
