// The vault workspace: the file tree of the active vault, the editor with its previews,
// quick open and content search, kept live by the vault watcher.
import { marked } from "marked";
import { Eye, EyeOff, FilePlus, FolderOpen, FolderPlus, RefreshCw, Save, X } from "lucide-preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";

import { errorText, invoke, listen } from "../../host/ipc";
import { openExternal } from "../../host/opener";
import { confirm, prompt } from "../../shell/dialogs";
import { toast } from "../../shell/toast";
import { Button, EmptyState, IconButton, RemoteMediaBar, Spinner, Tabs, useLoadFrom } from "../../ui";
import { linkAt, sanitizeHtml } from "../../ui/sanitize";
import { chooseVaultFolder, openVaultFolder } from "./commands";
import { EditorController } from "./editor";
import { copyIntoVault, VaultModel } from "./model";
import { baseName, dirName, isInside, joinPath, relativeTo, validEntryName } from "./paths";
import { QuickOpen, SearchPanel } from "./QuickOpen";
import type { SearchHit } from "./search";
import { activeVault, provideEditor, quickOpenVisible, recentVaults, searchPanelVisible, selectedPath, vaultActions } from "./store";
import { canMoveInto, type TreeRow } from "./tree";
import { type DropFolderAt, Tree } from "./Tree";
import "./vault.css";

// One editor per window, kept while the user is on other screens.
const editor = new EditorController();
provideEditor({
  openFile: async (path, line) => {
    const ok = await editor.open(path, line, { ask: false });
    if (!ok) throw new Error("The open note has unsaved changes; save it first");
  },
  insertBlock: (text) => editor.insertBlock(text),
  save: () => editor.save(),
});

// The note's Markdown, through the interface's one sanitiser. Remote images wait for the
// person's click on their host; the choice holds while this note stays open.
function MarkdownPreview({ source, path }: { source: string; path: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [loadFrom, allow] = useLoadFrom(path);
  const safe = useMemo(() => sanitizeHtml(marked.parse(source, { async: false, gfm: true }) as string, { loadFrom }), [source, loadFrom]);
  useEffect(() => {
    if (box.current) box.current.innerHTML = safe.html;
  }, [safe]);
  return (
    <div class="vault-preview-pane">
      <RemoteMediaBar hosts={safe.blockedHosts} onLoad={allow} />
      <div
        ref={box}
        class="vault-preview markdown-body safe-html"
        aria-label="Preview"
        role="document"
        onClick={(e) => {
          const a = linkAt(e.target);
          if (!a) return;
          e.preventDefault();
          const href = a.getAttribute("href") ?? "";
          if (/^(https?:|mailto:)/i.test(href)) {
            void openExternal(href).then((ok) => ok || toast.error(`Could not open ${href}`, { command: "ports_open_external", args: { url: href } }));
          }
        }}
      />
    </div>
  );
}

function EditorPane() {
  const host = useRef<HTMLDivElement>(null);
  const [showPreview, setShowPreview] = useState(true);
  useEffect(() => {
    if (host.current) editor.mount(host.current);
  }, []);
  const path = editor.path.value;
  const kind = editor.kind.value;
  const conflict = editor.conflict.value;
  const vault = activeVault.value ?? "";
  const textual = kind === "text" || kind === "markdown";
  const showEditor = path !== null && textual && !editor.error.value;
  return (
    <section class="vault-editor" aria-label="Editor">
      {path ? (
        <header class="vault-editor-header">
          <span class="vault-editor-path mono" title={path}>
            {relativeTo(vault, path) || baseName(path)}
          </span>
          {editor.dirty.value ? (
            <span class="vault-dirty" title="Unsaved changes" aria-label="Unsaved changes">
              ●
            </span>
          ) : null}
          <span class="vault-editor-spacer" />
          {kind === "markdown" && !editor.error.value ? (
            <IconButton small label={showPreview ? "Hide preview" : "Show preview"} onClick={() => setShowPreview(!showPreview)}>
              {showPreview ? <EyeOff size={16} /> : <Eye size={16} />}
            </IconButton>
          ) : null}
          {showEditor ? (
            <IconButton small label="Save" shortcut="Ctrl+S" disabled={!editor.dirty.value || editor.saving.value} onClick={() => void editor.save()}>
              <Save size={16} />
            </IconButton>
          ) : null}
          <IconButton
            small
            label="Close file"
            onClick={async () => {
              if (editor.dirty.value) {
                const ok = await confirm({ title: `Discard unsaved changes to '${baseName(path)}'?`, confirmLabel: "Discard changes", destructive: true });
                if (!ok) return;
              }
              editor.close();
            }}
          >
            <X size={16} />
          </IconButton>
        </header>
      ) : null}
      {conflict ? (
        <div class="vault-conflict" role="alert">
          <span>
            {conflict.deleted
              ? "This file was deleted on disk. Your text is still here; save to create it again."
              : "This file changed on disk while you were editing it."}
          </span>
          <Button small variant="primary" onClick={() => editor.keepMine()}>
            Keep mine
          </Button>
          {!conflict.deleted ? (
            <Button small onClick={() => editor.loadFromDisk()}>
              Load from disk
            </Button>
          ) : null}
        </div>
      ) : null}
      <div class="vault-editor-body">
        <div ref={host} class={`vault-cm ${showEditor ? "" : "hidden"}`} />
        {showEditor && kind === "markdown" && showPreview ? <MarkdownPreview source={editor.preview.value} path={path} /> : null}
        {path === null ? (
          <EmptyState title="No file is open">Choose a file in the tree, or press Ctrl+P to find one by name.</EmptyState>
        ) : editor.loading.value ? (
          <Spinner label="Opening" />
        ) : editor.error.value ? (
          <div class="state-box error" role="alert">
            <div class="state-title">The file could not be opened</div>
            <div class="mono">{editor.error.value}</div>
            <Button variant="primary" onClick={() => { const p = path; editor.close(); void editor.open(p); }}>
              Retry
            </Button>
          </div>
        ) : kind === "image" && editor.imageUrl.value ? (
          <div class="vault-image">
            <img src={editor.imageUrl.value} alt={baseName(path)} />
          </div>
        ) : kind === "binary" ? (
          <div class="state-box">
            <div class="state-title">This file is not text</div>
            <div>It cannot be shown in the editor.</div>
            <div class="mono secondary">{editor.binaryReason.value}</div>
          </div>
        ) : null}
      </div>
    </section>
  );
}

function Workspace({ vault }: { vault: string }) {
  const model = useMemo(() => new VaultModel(vault), [vault]);
  const [selected, setSelected] = useState<string | null>(null);
  const [tab, setTab] = useState<"files" | "search">(searchPanelVisible.value ? "search" : "files");
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const dropFolderAt = useRef<DropFolderAt | null>(null);

  useEffect(() => {
    void model.load(vault);
    invoke("fs_watch_vault", { targetPath: vault }).catch((e: unknown) => toast.error(`Live refresh is off: ${errorText(e)}`));
    const open = editor.path.value;
    if (open && !isInside(vault, open)) editor.close();
    else if (open) void model.reveal(open);
    // A change on disk: refresh now, and once more shortly after, because the watcher
    // reports a burst only at its start.
    let timers: ReturnType<typeof setTimeout>[] = [];
    const refresh = () => {
      void model.refresh();
      void editor.checkDisk();
    };
    const stop = listen("fs:vault-changed", () => {
      timers.forEach(clearTimeout);
      timers = [setTimeout(refresh, 30), setTimeout(refresh, 450)];
    });
    return () => {
      stop();
      timers.forEach(clearTimeout);
    };
  }, [model, vault]);

  useEffect(() => {
    if (searchPanelVisible.value) {
      setTab("search");
      searchPanelVisible.value = false;
    }
  }, [searchPanelVisible.value]);

  // Files dragged in from the file manager: highlight the tree's folder under the pointer
  // and copy the files there on drop; anywhere else a drop does nothing.
  useEffect(() => {
    const targetAt = (x: number, y: number): string | null => dropFolderAt.current?.(x, y) ?? null;
    type DropDetail = { paths?: string[]; position?: { x: number; y: number } };
    const over = (e: Event) => {
      const d = (e as CustomEvent<DropDetail>).detail;
      setDropTarget(d?.position ? targetAt(d.position.x, d.position.y) : null);
    };
    const leave = () => setDropTarget(null);
    const drop = (e: Event) => {
      setDropTarget(null);
      const d = (e as CustomEvent<DropDetail>).detail;
      if (!d?.paths?.length || !d.position) return;
      const dest = targetAt(d.position.x, d.position.y);
      if (!dest) return;
      void (async () => {
        try {
          const n = await copyIntoVault(vault, d.paths!, dest, await model.freshNamesIn(dest));
          toast.success(`Copied ${n} item${n === 1 ? "" : "s"} into ${baseName(dest) || dest}`);
          if (dest !== vault) model.toggle(dest, true);
          await model.refresh();
        } catch (err) {
          toast.error(`Copy failed: ${errorText(err)}`);
        }
      })();
    };
    window.addEventListener("tessaryn:file-drag-over", over);
    window.addEventListener("tessaryn:file-drag-leave", leave);
    window.addEventListener("tessaryn:file-drop", drop);
    return () => {
      window.removeEventListener("tessaryn:file-drag-over", over);
      window.removeEventListener("tessaryn:file-drag-leave", leave);
      window.removeEventListener("tessaryn:file-drop", drop);
    };
  }, [model, vault]);

  const folderForNew = (): string => {
    if (!selected) return vault;
    const row = model.rows.value.find((r) => r.entry.path === selected);
    return row?.entry.isDirectory ? row.entry.path : dirName(selected);
  };

  const openRow = (row: TreeRow) => {
    if (row.entry.isDirectory) model.toggle(row.entry.path);
    else void editor.open(row.entry.path);
  };

  const openHit = async (hit: SearchHit) => {
    await model.reveal(hit.fullPath);
    setSelected(hit.fullPath);
    await editor.open(hit.fullPath, hit.lineNumber);
  };

  const create = async (folder: boolean) => {
    const dir = folderForNew();
    const name = await prompt({
      title: folder ? "New folder" : "New note",
      label: folder ? "Folder name" : "File name",
      value: folder ? "" : "untitled.md",
      confirmLabel: "Create",
    });
    if (name === null) return;
    const problem = validEntryName(name);
    if (problem) return toast.error(problem);
    const path = joinPath(dir, name.trim());
    if ((await model.freshNamesIn(dir)).has(name.trim())) return toast.error(`'${name.trim()}' already exists here`);
    try {
      if (folder) await invoke("fs_create_dir", { dirPath: path, vaultPath: vault });
      else await invoke("fs_write_file", { filePath: path, content: "", vaultPath: vault });
      if (dir !== vault) model.toggle(dir, true);
      await model.load(dir);
      setSelected(path);
      if (!folder) await editor.open(path);
    } catch (e) {
      toast.error(`Could not create ${name}: ${errorText(e)}`);
    }
  };

  const move = async (src: string, destDir: string, newName = baseName(src)) => {
    if (!canMoveInto(src, destDir) && newName === baseName(src)) return;
    const dest = joinPath(destDir, newName);
    if (dest === src) return;
    if ((await model.freshNamesIn(destDir)).has(newName)) {
      toast.error(`'${newName}' already exists in ${baseName(destDir) || destDir}`);
      return;
    }
    try {
      const moved = await invoke("fs_move_item", { srcPath: src, destPath: dest, vaultPath: vault });
      if (!moved) toast.error(`'${baseName(src)}' is no longer there`);
      editor.renamed(src, dest);
      if (selected === src) setSelected(dest);
      await model.refresh();
    } catch (e) {
      toast.error(`Could not move ${baseName(src)}: ${errorText(e)}`, { command: "fs_move_item", args: { srcPath: src, destPath: dest } });
    }
  };

  const rename = async (path: string) => {
    const name = await prompt({ title: `Rename '${baseName(path)}'`, label: "New name", value: baseName(path), confirmLabel: "Rename" });
    if (name === null || name.trim() === baseName(path)) return;
    const problem = validEntryName(name);
    if (problem) return toast.error(problem);
    await move(path, dirName(path), name.trim());
  };

  const remove = async (path: string) => {
    const isDir = model.rows.value.find((r) => r.entry.path === path)?.entry.isDirectory;
    const ok = await confirm({
      title: `Delete '${baseName(path)}'?`,
      body: isDir ? "The folder and everything in it are deleted from the disk." : "The file is deleted from the disk.",
      confirmLabel: "Delete",
      destructive: true,
    });
    if (!ok) return;
    try {
      await invoke("fs_delete_item", { targetPath: path, vaultPath: vault });
      editor.deleted(path);
      if (selected === path) setSelected(null);
      await model.refresh();
    } catch (e) {
      toast.error(`Could not delete ${baseName(path)}: ${errorText(e)}`, { command: "fs_delete_item", args: { targetPath: path } });
    }
  };

  // The palette's and the bus's vault commands run these same actions.
  const actions = useRef({ create, rename, remove });
  actions.current = { create, rename, remove };
  useEffect(() => {
    selectedPath.value = selected;
  }, [selected]);
  useEffect(() => {
    vaultActions.value = {
      newNote: async () => void (await actions.current.create(false)),
      rename: async (path) => void (await actions.current.rename(path)),
      remove: (path) => actions.current.remove(path),
    };
    return () => {
      vaultActions.value = null;
      selectedPath.value = null;
    };
  }, []);

  const root = model.folders.value.get(vault);
  return (
    <div class="vault-screen">
      <aside class="vault-side" aria-label="Vault">
        <div class="vault-side-header">
          <label class="visually-hidden" for="vault-switch">
            Vault
          </label>
          <select
            id="vault-switch"
            class="vault-switch"
            value={vault}
            title={vault}
            onChange={(e) => {
              const v = e.currentTarget.value;
              if (v === "__open__") void chooseVaultFolder();
              else if (v !== vault) void openVaultFolder(v, { create: false }).catch((err: unknown) => toast.error(errorText(err)));
            }}
          >
            {[vault, ...recentVaults.value.filter((v) => v !== vault)].map((v) => (
              <option key={v} value={v}>
                {baseName(v) || v}
              </option>
            ))}
            <option value="__open__">Open another folder…</option>
          </select>
          <IconButton small label="New note" onClick={() => void create(false)}>
            <FilePlus size={16} />
          </IconButton>
          <IconButton small label="New folder" onClick={() => void create(true)}>
            <FolderPlus size={16} />
          </IconButton>
          <IconButton small label="Refresh" onClick={() => void model.refresh()}>
            <RefreshCw size={16} />
          </IconButton>
          <IconButton
            small
            label={model.showHidden.value ? "Hide hidden files" : "Show hidden files"}
            aria-pressed={model.showHidden.value}
            onClick={() => (model.showHidden.value = !model.showHidden.value)}
          >
            {model.showHidden.value ? <EyeOff size={16} /> : <Eye size={16} />}
          </IconButton>
        </div>
        <Tabs
          label="Vault panels"
          value={tab}
          onChange={(id) => setTab(id as "files" | "search")}
          tabs={[
            { id: "files", label: "Files" },
            { id: "search", label: "Search" },
          ]}
        />
        <div class="vault-side-body" role="tabpanel">
          {tab === "files" ? (
            root?.entries === null && root.loading ? (
              <Spinner label="Listing the vault" />
            ) : root?.error && !root.entries ? (
              <div class="state-box error" role="alert">
                <div class="state-title">The vault could not be listed</div>
                <div class="mono">{root.error}</div>
                <Button variant="primary" onClick={() => void model.load(vault)}>
                  Retry
                </Button>
              </div>
            ) : (
              <Tree
                model={model}
                selected={selected}
                openPath={editor.path.value}
                dropTarget={dropTarget}
                dropFolderAt={dropFolderAt}
                onSelect={setSelected}
                onOpen={openRow}
                onRename={(p) => void rename(p)}
                onDelete={(p) => void remove(p)}
                onMove={(src, dest) => void move(src, dest)}
              />
            )
          ) : (
            <SearchPanel vault={vault} onOpen={(hit) => void openHit(hit)} />
          )}
        </div>
      </aside>
      <EditorPane />
      {quickOpenVisible.value ? (
        <QuickOpen vault={vault} onOpen={(hit) => void openHit(hit)} onClose={() => (quickOpenVisible.value = false)} />
      ) : null}
    </div>
  );
}

export default function VaultScreen() {
  const vault = activeVault.value;
  if (!vault) {
    return (
      <div class="vault-empty">
        <EmptyState
          title="Open a vault folder"
          action={
            <Button variant="primary" onClick={() => void chooseVaultFolder()}>
              <FolderOpen size={16} aria-hidden="true" /> Open a vault folder
            </Button>
          }
        >
          A vault is a folder of notes and files on this computer.
        </EmptyState>
        {recentVaults.value.length ? (
          <ul class="vault-recent" aria-label="Recent vaults">
            {recentVaults.value.map((v) => (
              <li key={v}>
                <button type="button" class="vault-hit" onClick={() => void openVaultFolder(v, { create: false }).catch((e: unknown) => toast.error(errorText(e)))}>
                  <span class="hit-name">{baseName(v) || v}</span>
                  <span class="hit-dir">{v}</span>
                </button>
              </li>
            ))}
          </ul>
        ) : null}
      </div>
    );
  }
  return <Workspace key={vault} vault={vault} />;
}
