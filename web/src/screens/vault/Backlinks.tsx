// The notes that link to the open one, by file name, from the vault's link index; read
// again when the open note changes and when anything changes on disk.
import { useEffect, useState } from "preact/hooks";

import { errorText, invoke } from "../../host/ipc";
import { baseName, dirName, relativeTo } from "./paths";

export function Backlinks({ vault, note, changes, onOpen }: { vault: string; note: string | null; changes: number; onOpen: (path: string, newTab: boolean) => void }) {
  const [state, setState] = useState<{ note: string; links: string[] | null; error: string | null } | null>(null);
  const markdown = note !== null && /\.(md|markdown|mdx)$/i.test(note);
  useEffect(() => {
    if (!note || !markdown) return;
    let live = true;
    invoke("fs_backlinks", { vaultPath: vault, filePath: note }).then(
      (links) => live && setState({ note, links: Array.isArray(links) ? links : [], error: null }),
      (e: unknown) => live && setState((s) => ({ note, links: s?.note === note ? s.links : null, error: errorText(e) })),
    );
    return () => {
      live = false;
    };
  }, [vault, note, markdown, changes]);
  if (!note || !markdown) return null;
  const current = state?.note === note ? state : null;
  return (
    <section class="vault-backlinks" aria-label="Backlinks">
      <h2 class="vault-backlinks-title">
        Backlinks{current?.links?.length ? <span class="vault-count"> {current.links.length}</span> : null}
      </h2>
      {current?.error ? (
        <div class="vault-tree-note error" role="alert">
          {current.error}
        </div>
      ) : current?.links === null || !current ? (
        <div class="vault-tree-note">Looking for links…</div>
      ) : current.links.length === 0 ? (
        <div class="vault-tree-note">No note links to {baseName(note)}.</div>
      ) : (
        <ul class="vault-hits" aria-label="Notes linking here">
          {current.links.map((p) => (
            <li key={p}>
              <button
                type="button"
                class="vault-hit"
                title={relativeTo(vault, p)}
                onClick={(e) => onOpen(p, e.ctrlKey)}
                onAuxClick={(e) => e.button === 1 && onOpen(p, true)}
              >
                <span class="hit-name">{baseName(p)}</span>
                {dirName(p) !== vault ? <span class="hit-dir">{relativeTo(vault, dirName(p))}</span> : null}
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
