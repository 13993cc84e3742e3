// Quick open (Ctrl+P): file names from the vault's index as the user types, with the
// matched characters marked, and the notes opened last for an empty field; "?" or quotes
// search the text of files instead.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";

import { errorText, invoke } from "../../host/ipc";
import { Picker } from "../../ui";
import { LatestAnswer, markRuns } from "./latest";
import { baseName, relativeTo } from "./paths";
import { LatestSearch, queryMode, type SearchHit } from "./search";
import { recentFiles } from "./store";

export function useVaultSearch(vault: string, limit = 50) {
  const [hits, setHits] = useState<SearchHit[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState<string | null>(null);
  const runner = useMemo(
    () =>
      new LatestSearch<SearchHit[]>(
        (q) => invoke("fs_search_vault_files", { vaultPath: vault, query: q, limit }) as Promise<SearchHit[]>,
        (q, r) => {
          setQuery(q);
          setHits(Array.isArray(r) ? r : []);
          setError(null);
        },
        (q, e) => {
          setQuery(q);
          setError(errorText(e));
        },
      ),
    [vault, limit],
  );
  useEffect(() => () => runner.dispose(), [runner]);
  return { hits, error, answeredQuery: query, runner };
}

export function HitLabel({ hit }: { hit: SearchHit }) {
  const dir = hit.relativePath.includes("/") ? hit.relativePath.slice(0, hit.relativePath.lastIndexOf("/")) : "";
  return (
    <>
      <span class="hit-name">{hit.name}</span>
      {hit.isContentMatch ? <span class="hit-line">:{hit.lineNumber}</span> : null}
      {dir ? <span class="hit-dir">{dir}</span> : null}
      {hit.isContentMatch && hit.snippet ? <span class="hit-snippet">{hit.snippet}</span> : null}
    </>
  );
}

// One row of quick open: a file (from the index or the recent list) or a content hit.
export interface QuickItem {
  path: string;
  rel: string;
  positions: readonly number[];
  line?: number;
  hit?: SearchHit;
}

interface IndexHit {
  path: string;
  name: string;
  score: number;
  positions: number[];
}

function Marked({ text, positions, offset }: { text: string; positions: readonly number[]; offset: number }) {
  return (
    <>
      {markRuns(text, positions, offset).map((r, i) => (r.mark ? <mark key={i}>{r.text}</mark> : r.text))}
    </>
  );
}

function QuickLabel({ item }: { item: QuickItem }) {
  if (item.hit) return <HitLabel hit={item.hit} />;
  const name = baseName(item.rel);
  const dirLen = item.rel.length - name.length;
  const dir = dirLen > 0 ? item.rel.slice(0, dirLen - 1) : "";
  return (
    <>
      <span class="hit-name">
        <Marked text={name} positions={item.positions} offset={dirLen} />
      </span>
      {dir ? (
        <span class="hit-dir">
          <Marked text={dir} positions={item.positions} offset={0} />
        </span>
      ) : null}
    </>
  );
}

export function QuickOpen({ vault, onOpen, onClose }: { vault: string; onOpen: (path: string, line: number | undefined, newTab: boolean) => void; onClose: () => void }) {
  const [text, setText] = useState("");
  const [named, setNamed] = useState<{ query: string; items: QuickItem[]; error: string | null } | null>(null);
  const content = useVaultSearch(vault);
  // Enter pressed before the answer to the latest text: open its first row on arrival.
  const pendingEnter = useRef<{ modified: boolean } | null>(null);
  const names = useMemo(
    () =>
      new LatestAnswer<IndexHit[]>(
        (q) => invoke("fs_quick_open", { vaultPath: vault, query: q, limit: 50 }) as Promise<IndexHit[]>,
        (q, r) => setNamed({ query: q, items: (Array.isArray(r) ? r : []).map((h) => ({ path: h.path, rel: relativeTo(vault, h.path), positions: h.positions ?? [] })), error: null }),
        (q, e) => setNamed({ query: q, items: [], error: errorText(e) }),
      ),
    [vault],
  );
  useEffect(() => () => names.dispose(), [names]);
  const recent = useMemo<QuickItem[]>(() => recentFiles(vault).map((path) => ({ path, rel: relativeTo(vault, path), positions: [] })), [vault]);

  const mode = queryMode(text).mode;
  const empty = text.trim() === "";
  let items: QuickItem[];
  let answered: string | null;
  let error: string | null = null;
  if (empty) {
    items = recent;
    answered = text;
  } else if (mode === "content") {
    items = content.hits.map((hit) => ({ path: hit.fullPath, rel: hit.relativePath, positions: [], line: hit.lineNumber, hit }));
    answered = content.answeredQuery;
    error = content.error;
  } else {
    items = named?.items ?? [];
    answered = named?.query ?? null;
    error = named?.error ?? null;
  }

  useEffect(() => {
    const want = pendingEnter.current;
    if (!want || answered !== text) return;
    pendingEnter.current = null;
    const first = items[0];
    if (first) {
      onClose();
      onOpen(first.path, first.line, want.modified);
    }
  }, [answered, text, items]);

  return (
    <Picker
      name="vault-quickopen"
      label="Quick open"
      inputLabel="File name, or ? and text to search contents"
      placeholder="File name; ? or quotes search the text of files"
      query={text}
      onQuery={(v) => {
        setText(v);
        pendingEnter.current = null;
        if (v.trim() === "") return;
        if (queryMode(v).mode === "content") content.runner.set(v);
        else names.set(v);
      }}
      items={items}
      itemKey={(item) => `${item.path}:${item.line ?? 0}`}
      renderItem={(item) => <QuickLabel item={item} />}
      onChoose={(item, modified) => onOpen(item.path, item.line, modified)}
      onClose={onClose}
      onEnterPending={(modified) => {
        const settled = empty || (answered === text && !(mode === "content" ? content.runner.busy : names.busy));
        if (settled) return false;
        pendingEnter.current = { modified };
        if (mode === "content") content.runner.flush();
        else names.flush();
        return true;
      }}
      notes={
        <>
          <div class="picker-note">{empty ? "Recently opened" : mode === "content" ? "Searching the text of files" : "Searching file names"}</div>
          {error ? (
            <div class="picker-note error" role="alert">
              {error}
            </div>
          ) : null}
        </>
      }
      empty={empty ? "No notes opened yet" : !error && answered === text ? "No matching files" : undefined}
    />
  );
}

// The content-search panel of the sidebar: every query searches the text of files.
export function SearchPanel({ vault, onOpen }: { vault: string; onOpen: (hit: SearchHit) => void }) {
  const [text, setText] = useState("");
  const input = useRef<HTMLInputElement>(null);
  const { hits, error, answeredQuery, runner } = useVaultSearch(vault, 200);
  useEffect(() => input.current?.focus(), []);
  const asQuery = (v: string) => (v.trim() === "" ? null : queryMode(v).mode === "content" ? v : `?${v}`);
  const sent = asQuery(text);
  return (
    <div class="vault-search">
      <input
        ref={input}
        class="vault-search-input"
        aria-label="Search the text of files"
        placeholder="Search in files (regular expression)"
        value={text}
        onInput={(e) => {
          const v = e.currentTarget.value;
          setText(v);
          const q = asQuery(v);
          if (q !== null) runner.set(q);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") runner.flush();
        }}
      />
      {error ? (
        <div class="vault-tree-note error" role="alert">
          {error}
        </div>
      ) : null}
      <ul class="vault-hits" aria-label="Search results">
        {sent !== null
          ? hits
              .filter((h) => h.isContentMatch)
              .map((hit) => (
                <li key={`${hit.fullPath}:${hit.lineNumber ?? 0}`}>
                  <button type="button" class="vault-hit" onClick={() => onOpen(hit)}>
                    <HitLabel hit={hit} />
                  </button>
                </li>
              ))
          : null}
      </ul>
      {sent !== null && answeredQuery === sent && !error && !hits.some((h) => h.isContentMatch) ? (
        <div class="vault-tree-note">No file contains that text</div>
      ) : null}
    </div>
  );
}
