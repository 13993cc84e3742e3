// The vault workspace: the file tree of the active vault, the editor with its previews,
// quick open and content search, kept live by the vault watcher.
import { effect, signal } from "@preact/signals";
import { ArrowLeft, ArrowRight, Eye, EyeOff, FilePlus, FolderOpen, FolderPlus, RefreshCw, Save, X } from "lucide-preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";

import { errorText, invoke, listen } from "../../host/ipc";
import { openExternal } from "../../host/opener";
import { confirm, prompt } from "../../shell/dialogs";
import { toast } from "../../shell/toast";
import { Button, EmptyState, IconButton, RemoteMediaBar, Spinner, Tabs, useLoadFrom } from "../../ui";
import { linkAt, sanitizeHtml } from "../../ui/sanitize";
import { chooseVaultFolder, openVaultFolder } from "./commands";
import { Backlinks } from "./Backlinks";
import { EditorController } from "./editor";
import { markdown, pickWikiTarget, resolveLink, slug } from "./links";
import { copyIntoVault, VaultModel } from "./model";
import { baseName, dirName, imageMediaType, isInside, joinPath, normalizePath, relativeTo, validEntryName } from "./paths";
import { QuickOpen, SearchPanel } from "./QuickOpen";
import type { SearchHit } from "./search";
import {
  activeTab,
  activeVault,
  noteTabs,
  previewVisible,
  provideEditor,
  quickOpenVisible,
  readSavedTabs,
  recentVaults,
  rememberRecentFile,
  renameRecentFile,
  saveTabs,
  searchPanelVisible,
  selectedPath,
  vaultActions,
} from "./store";
import { canMoveInto, type TreeRow } from "./tree";
import { type DropFolderAt, Tree } from "./Tree";
import "./vault.css";

// One editor per window, kept while the user is on other screens.
const editor = new EditorController();

// A heading to bring into view once its note is shown ([[Note#heading]], note.md#heading).
const headingWanted = signal<{ path: string; heading: string } | null>(null);

// Opens a note in the editor (its tab, the active tab's place, or a new tab), remembers it
// for quick open's recent list, and puts the focus in its text.
async function openNote(path: string, { line, newTab = false, heading, focus = true }: { line?: number; newTab?: boolean; heading?: string | null; focus?: boolean } = {}): Promise<void> {
  await editor.open(path, line, { newTab });
  const vault = activeVault.value;
  if (vault && isInside(vault, path)) rememberRecentFile(vault, path);
  if (heading) {
    headingWanted.value = { path, heading };
    editor.goToHeading(heading, slug);
  }
  if (focus) requestAnimationFrame(() => editor.focus());
}

provideEditor({
  openFile: (path, line) => openNote(path, { line }),
  insertBlock: (text) => editor.insertBlock(text),
  save: () => editor.save(),
  cycleTab: (step) => editor.cycleTab(step),
  closeTab: () => editor.closeTab(),
  back: () => editor.back(),
  forward: () => editor.forward(),
});
editor.keys = { back: () => editor.back(), forward: () => editor.forward(), closeTab: () => void editor.closeTab() };

// Images of notes, read through the vault's confined file commands, by absolute path;
// forgotten when anything in the vault changes on disk.
const imageCache = new Map<string, Promise<string>>();

function imageUrl(path: string, vault: string): Promise<string> {
  let url = imageCache.get(path);
  if (!url) {
    const media = imageMediaType(path) ?? "application/octet-stream";
    url = invoke("fs_read_file", { filePath: path, encoding: "base64", vaultPath: vault }).then((b64) => `data:${media};base64,${b64}`);
    url.catch(() => imageCache.delete(path));
    imageCache.set(path, url);
  }
  return url;
}

// The note a [[name]] link means: asked of the vault's index, then of the name search.
async function resolveWiki(vault: string, name: string): Promise<string | null> {
  try {
    const hits = await invoke("fs_quick_open", { vaultPath: vault, query: name, limit: 50 });
    const p = pickWikiTarget(name, hits.map((h) => h.path));
    if (p) return p;
  } catch (e) {
    console.warn("quick open failed", errorText(e));
  }
  const found = await invoke("fs_search_vault_files", { vaultPath: vault, query: name, limit: 200 });
  return pickWikiTarget(name, found.filter((h) => !h.isContentMatch).map((h) => h.fullPath));
}

function scrollToHeading(box: HTMLElement, heading: string): boolean {
  const want = slug(heading);
  for (const h of box.querySelectorAll("h1, h2, h3, h4, h5, h6")) {
    if (slug(h.textContent ?? "") === want) {
      h.scrollIntoView({ block: "start" });
      return true;
    }
  }
  return false;
}

// Follows a link clicked in a note's preview.
async function followLink(href: string, notePath: string, vault: string, newTab: boolean, box: HTMLElement): Promise<void> {
  const target = resolveLink(href, notePath, vault);
  switch (target.kind) {
    case "anchor":
      if (!scrollToHeading(box, target.heading)) toast.info(`No heading '${target.heading}' in this note`);
      return;
    case "external":
      if (!(await openExternal(target.url))) toast.error(`Could not open ${target.url}`, { command: "ports_open_external", args: { url: target.url } });
      return;
    case "refused":
      toast.error(target.reason);
      return;
    case "note":
      await openNote(target.path, { newTab, heading: target.heading });
      return;
    case "wiki": {
      let path: string | null;
      try {
        path = await resolveWiki(vault, target.name);
      } catch (e) {
        toast.error(`Could not look for '${target.name}': ${errorText(e)}`);
        return;
      }
      if (!path) toast.error(`No note named '${target.name}' in this vault`);
      else await openNote(path, { newTab, heading: target.heading });
      return;
    }
  }
}

// The note's Markdown, through the interface's one sanitiser. Images beside the note are
// read through the vault's file commands and shown as data: addresses; remote images wait
// for the person's click on their host; the choice holds while this note stays open.
function MarkdownPreview({ source, path, vault }: { source: string; path: string; vault: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [loadFrom, allow] = useLoadFrom(path);
  const safe = useMemo(() => sanitizeHtml(markdown.parse(source, { async: false }) as string, { loadFrom }), [source, loadFrom]);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    // Built in a template, where images do not load, so a note's relative image never
    // asks the page's own scheme for a file it does not have.
    const tpl = document.createElement("template");
    tpl.innerHTML = safe.html;
    const local: [HTMLImageElement, string][] = [];
    for (const img of tpl.content.querySelectorAll("img")) {
      const src = img.getAttribute("src");
      if (!src || /^(data|blob):/i.test(src)) continue;
      const target = resolveLink(src, path, vault);
      if (target.kind === "note") {
        local.push([img, target.path]);
        img.removeAttribute("src");
        img.classList.add("vault-local-image");
      } else if (target.kind !== "external") {
        img.removeAttribute("src");
      }
    }
    el.replaceChildren(tpl.content);
    let live = true;
    for (const [img, file] of local) {
      imageUrl(file, vault).then(
        (url) => {
          if (live) img.src = url;
        },
        (e: unknown) => {
          if (!live) return;
          img.classList.add("missing");
          img.title = `Not shown: ${relativeTo(vault, file)} (${errorText(e)})`;
          if (!img.alt) img.alt = `Missing image ${baseName(file)}`;
        },
      );
    }
    const want = headingWanted.value;
    if (want && want.path === path && scrollToHeading(el, want.heading)) headingWanted.value = null;
    return () => {
      live = false;
    };
  }, [safe, path, vault]);
  const follow = (e: MouseEvent, newTab: boolean) => {
    const a = linkAt(e.target);
    if (!a) return;
    e.preventDefault();
    if (box.current) void followLink(a.getAttribute("href") ?? "", path, vault, newTab, box.current);
  };
  return (
    <div class="vault-preview-pane">
      <RemoteMediaBar hosts={safe.blockedHosts} onLoad={allow} />
      <div
        ref={box}
        class="vault-preview markdown-body safe-html"
        aria-label="Preview"
        role="document"
        onClick={(e) => follow(e, e.ctrlKey)}
        onAuxClick={(e) => e.button === 1 && follow(e, true)}
      />
    </div>
  );
}

function TabBar({ vault }: { vault: string }) {
  const tabs = noteTabs.value;
  const active = activeTab.value;
  if (tabs.length === 0) return null;
  const move = (e: KeyboardEvent, i: number) => {
    const to = e.key === "ArrowRight" ? i + 1 : e.key === "ArrowLeft" ? i - 1 : e.key === "Home" ? 0 : e.key === "End" ? tabs.length - 1 : null;
    if (to !== null) {
      const t = tabs[(to + tabs.length) % tabs.length]!;
      editor.selectTab(t.path);
      document.getElementById(tabId(t.path))?.focus();
    } else if (e.key === "Delete") void editor.closeTab(tabs[i]!.path);
    else return;
    e.preventDefault();
  };
  return (
    <div class="vault-tabs" role="tablist" aria-label="Open notes">
      {tabs.map((t, i) => (
        <button
          key={t.path}
          type="button"
          role="tab"
          id={tabId(t.path)}
          class="vault-tab"
          aria-selected={t.path === active}
          aria-controls="vault-editor-body"
          tabIndex={t.path === active ? 0 : -1}
          title={`${relativeTo(vault, t.path) || t.path}${t.dirty ? " (unsaved)" : ""} - Ctrl+W or Delete closes`}
          onClick={() => editor.selectTab(t.path)}
          onMouseDown={(e) => e.button === 1 && e.preventDefault()}
          onAuxClick={(e) => {
            if (e.button !== 1) return;
            e.preventDefault();
            void editor.closeTab(t.path);
          }}
          onKeyDown={(e) => move(e, i)}
        >
          <span class="vault-tab-name">{baseName(t.path)}</span>
          {t.dirty ? (
            <span class="vault-dirty" aria-label="unsaved">
              ●
            </span>
          ) : null}
          {/* Mouse affordance; the keyboard closes a tab with Ctrl+W or Delete. */}
          <span
            class="vault-tab-close"
            aria-hidden="true"
            title="Close"
            onClick={(e) => {
              e.stopPropagation();
              void editor.closeTab(t.path);
            }}
          >
            <X size={14} />
          </span>
        </button>
      ))}
    </div>
  );
}

function tabId(path: string): string {
  return `vault-tab-${path.replace(/[^A-Za-z0-9_-]/g, (c) => `.${c.charCodeAt(0).toString(36)}`)}`;
}

function EditorPane({ vault }: { vault: string }) {
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (host.current) editor.mount(host.current);
  }, []);
  const path = editor.path.value;
  const kind = editor.kind.value;
  const conflict = editor.conflict.value;
  const showPreview = previewVisible.value;
  const textual = kind === "text" || kind === "markdown";
  const showEditor = path !== null && textual && !editor.error.value && !editor.loading.value;
  return (
    <section class="vault-editor" aria-label="Editor">
      <TabBar vault={vault} />
      {path ? (
        <header class="vault-editor-header">
          <IconButton small label="Back" shortcut="Alt+Left" disabled={!editor.tabs.canGoBack} onClick={() => editor.back()}>
            <ArrowLeft size={16} />
          </IconButton>
          <IconButton small label="Forward" shortcut="Alt+Right" disabled={!editor.tabs.canGoForward} onClick={() => editor.forward()}>
            <ArrowRight size={16} />
          </IconButton>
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
            <IconButton small label={showPreview ? "Hide preview" : "Show preview"} onClick={() => (previewVisible.value = !showPreview)}>
              {showPreview ? <EyeOff size={16} /> : <Eye size={16} />}
            </IconButton>
          ) : null}
          {showEditor ? (
            <IconButton small label="Save" shortcut="Ctrl+S" disabled={!editor.dirty.value || editor.saving.value} onClick={() => void editor.save()}>
              <Save size={16} />
            </IconButton>
          ) : null}
          <IconButton small label="Close tab" shortcut="Ctrl+W" onClick={() => void editor.closeTab()}>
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
      <div class="vault-editor-body" id="vault-editor-body" role={path ? "tabpanel" : undefined} aria-labelledby={path && noteTabs.value.length ? tabId(path) : undefined}>
        <div ref={host} class={`vault-cm ${showEditor ? "" : "hidden"}`} />
        {showEditor && kind === "markdown" && showPreview ? <MarkdownPreview source={editor.preview.value} path={path} vault={vault} /> : null}
        {path === null ? (
          <EmptyState title="No note is open">Choose a file in the tree, or press Ctrl+P to find one by name.</EmptyState>
        ) : editor.loading.value ? (
          <Spinner label="Opening" />
        ) : editor.error.value ? (
          <div class="state-box error" role="alert">
            <div class="state-title">The file could not be opened</div>
            <div class="mono">{editor.error.value}</div>
            <Button variant="primary" onClick={() => editor.reload()}>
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

// Bumped on every change on disk, for views that read the vault's index (backlinks).
const diskChanges = signal(0);

function Workspace({ vault }: { vault: string }) {
  const model = useMemo(() => new VaultModel(vault), [vault]);
  const [selected, setSelectedState] = useState<string | null>(null);
  const setSelected = (p: string | null) => {
    setSelectedState(p);
  };
  // The entry cut with Ctrl+X, waiting for Ctrl+V in a folder.
  const [cut, setCut] = useState<string | null>(null);
  const [tab, setTab] = useState<"files" | "search">(searchPanelVisible.value ? "search" : "files");
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const dropFolderAt = useRef<DropFolderAt | null>(null);

  useEffect(() => {
    void model.load(vault);
    invoke("fs_watch_vault", { targetPath: vault }).catch((e: unknown) => toast.error(`Live refresh is off: ${errorText(e)}`));
    if (noteTabs.value.some((t) => !isInside(vault, t.path))) editor.closeAll();
    if (noteTabs.value.length === 0) {
      const saved = readSavedTabs(vault);
      editor.restoreTabs(saved.tabs, saved.active);
    }
    const open = editor.path.value;
    if (open) void model.reveal(open);
    // The tabs are kept for the next start.
    const stopSaving = effect(() => saveTabs(vault, noteTabs.value.map((t) => t.path), activeTab.value));
    // A change on disk: refresh now, and once more shortly after, because the watcher
    // reports a burst only at its start.
    let timers: ReturnType<typeof setTimeout>[] = [];
    const refresh = () => {
      imageCache.clear();
      diskChanges.value++;
      void model.refresh();
      void editor.checkDisk();
    };
    const stop = listen("fs:vault-changed", () => {
      timers.forEach(clearTimeout);
      timers = [setTimeout(refresh, 30), setTimeout(refresh, 450)];
    });
    return () => {
      stop();
      stopSaving();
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

  const openRow = (row: TreeRow, newTab = false) => {
    if (row.entry.isDirectory) model.toggle(row.entry.path);
    else void openNote(row.entry.path, { newTab, focus: false });
  };

  const openPath = async (path: string, line?: number, newTab = false) => {
    await openNote(path, { line, newTab });
    await model.reveal(path);
    setSelected(path);
  };
  const openHit = (hit: SearchHit) => openPath(hit.fullPath, hit.lineNumber);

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
      if (!folder) await openNote(path);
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
      renameRecentFile(vault, src, dest);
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

  const forget = async (path: string) => {
    editor.deleted(path);
    renameRecentFile(vault, path, null);
    if (selected === path) setSelected(null);
    if (cut === path) setCut(null);
    await model.refresh();
  };

  // Delete moves to the desktop's trash, with Undo; where the file system has no trash,
  // the person is asked before the entry is deleted for good.
  const remove = async (path: string) => {
    const name = baseName(path);
    try {
      await invoke("fs_trash", { path, vaultPath: vault });
    } catch (e) {
      const text = errorText(e);
      if (!text.startsWith("No trash: ")) {
        toast.error(`Could not move ${name} to the trash: ${text}`, { command: "fs_trash", args: { path } });
        return;
      }
      const isDir = model.rows.value.find((r) => r.entry.path === path)?.entry.isDirectory;
      const ok = await confirm({
        title: `Delete '${name}' for good?`,
        body: `${isDir ? "The folder and everything in it are" : "The file is"} deleted from the disk: this folder has no trash to move ${isDir ? "them" : "it"} to.`,
        detail: text,
        confirmLabel: "Delete for good",
        destructive: true,
      });
      if (!ok) return;
      try {
        await invoke("fs_delete_item", { targetPath: path, vaultPath: vault });
      } catch (e2) {
        toast.error(`Could not delete ${name}: ${errorText(e2)}`, { command: "fs_delete_item", args: { targetPath: path } });
        return;
      }
      await forget(path);
      toast.success(`Deleted '${name}'`);
      return;
    }
    await forget(path);
    toast.success(`Moved '${name}' to the trash`, {
      label: "Undo",
      run: () => {
        void (async () => {
          try {
            await invoke("fs_restore_trashed", { path, vaultPath: vault });
            await model.refresh();
            await model.reveal(path);
            setSelected(path);
            toast.success(`Restored '${name}'`);
          } catch (e) {
            toast.error(`Could not restore ${name}: ${errorText(e)}`, { command: "fs_restore_trashed", args: { path } });
          }
        })();
      },
    });
  };

  // Cut and paste in the tree: the cut entry moves into the folder of the selected row.
  const paste = (target: string | null) => {
    if (!cut) return;
    const row = target ? model.rows.value.find((r) => r.entry.path === target) : undefined;
    const dest = !target ? vault : row?.entry.isDirectory ? target : dirName(target);
    if (!canMoveInto(cut, dest)) {
      if (dirName(cut) !== dest) toast.error(`'${baseName(cut)}' cannot go inside itself`);
      return;
    }
    const src = cut;
    setCut(null);
    void move(src, dest).then(async () => {
      if (dest !== vault) model.toggle(dest, true);
      await model.reveal(joinPath(dest, baseName(src)));
      setSelected(joinPath(dest, baseName(src)));
    });
  };

  // "Move to…": the destination folder typed relative to the vault.
  const moveSelected = async () => {
    const src = selected;
    if (!src) return;
    const current = relativeTo(vault, dirName(src));
    const typed = await prompt({ title: `Move '${baseName(src)}' to…`, label: "Folder (relative to the vault; empty for its top)", value: current, confirmLabel: "Move" });
    if (typed === null) return;
    const dest = normalizePath(joinPath(vault, typed.trim().replace(/^\/+/, "")));
    if (!isInside(vault, dest)) {
      toast.error("That folder is outside the vault");
      return;
    }
    if (!canMoveInto(src, dest)) {
      if (dirName(src) !== dest) toast.error(`'${baseName(src)}' cannot go inside itself`);
      return;
    }
    try {
      await invoke("fs_create_dir", { dirPath: dest, vaultPath: vault });
    } catch (e) {
      toast.error(`Could not create ${typed}: ${errorText(e)}`);
      return;
    }
    await move(src, dest);
    if (dest !== vault) model.toggle(dest, true);
    await model.reveal(joinPath(dest, baseName(src)));
    setSelected(joinPath(dest, baseName(src)));
  };
  // The palette's and the bus's vault commands run these same actions.
  const actions = useRef({ create, rename, remove, moveSelected });
  actions.current = { create, rename, remove, moveSelected };
  useEffect(() => {
    selectedPath.value = selected;
  }, [selected]);
  useEffect(() => {
    vaultActions.value = {
      newNote: async () => void (await actions.current.create(false)),
      rename: async (path) => void (await actions.current.rename(path)),
      remove: (path) => actions.current.remove(path),
      moveSelected: () => actions.current.moveSelected(),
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
                cut={cut}
                onSelect={setSelected}
                onOpen={openRow}
                onRename={(p) => void rename(p)}
                onDelete={(p) => void remove(p)}
                onMove={(src, dest) => void move(src, dest)}
                onCut={(p) => {
                  setCut(p);
                  toast.info(`Cut '${baseName(p)}': select a folder and press Ctrl+V to move it there`);
                }}
                onPaste={paste}
              />
            )
          ) : (
            <SearchPanel vault={vault} onOpen={(hit) => void openHit(hit)} />
          )}
        </div>
        <Backlinks vault={vault} note={editor.path.value} changes={diskChanges.value} onOpen={(p, newTab) => void openPath(p, undefined, newTab)} />
      </aside>
      <EditorPane vault={vault} />
      {quickOpenVisible.value ? (
        <QuickOpen vault={vault} onOpen={(path, line, newTab) => void openPath(path, line, newTab)} onClose={() => (quickOpenVisible.value = false)} />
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
