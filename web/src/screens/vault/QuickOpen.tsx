// Quick open (Ctrl+P): file names as the user types; "?" or quotes search contents.
// One search in flight, the latest query winning.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";

import { errorText, invoke } from "../../host/ipc";
import { Picker } from "../../ui";
import { LatestSearch, queryMode, type SearchHit } from "./search";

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

export function QuickOpen({ vault, onOpen, onClose }: { vault: string; onOpen: (hit: SearchHit) => void; onClose: () => void }) {
  const [text, setText] = useState("");
  const { hits, error, answeredQuery, runner } = useVaultSearch(vault);
  useEffect(() => runner.set(""), [runner]);
  const mode = queryMode(text).mode;
  return (
    <Picker
      name="vault-quickopen"
      label="Quick open"
      inputLabel="File name, or ? and text to search contents"
      placeholder="File name; ? or quotes search the text of files"
      query={text}
      onQuery={(v) => {
        setText(v);
        runner.set(v);
      }}
      items={hits}
      itemKey={(hit) => `${hit.fullPath}:${hit.lineNumber ?? 0}`}
      renderItem={(hit) => <HitLabel hit={hit} />}
      onChoose={onOpen}
      onClose={onClose}
      // Enter before the latest query has its answer sends it now instead of opening a stale row.
      onEnterPending={() => {
        if (!runner.busy && answeredQuery === text) return false;
        runner.flush();
        return true;
      }}
      notes={
        <>
          <div class="picker-note">{mode === "content" ? "Searching the text of files" : "Searching file names"}</div>
          {error ? (
            <div class="picker-note error" role="alert">
              {error}
            </div>
          ) : null}
        </>
      }
      empty={!error && answeredQuery !== null && answeredQuery === text ? "No matching files" : undefined}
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
