// The vault's editor: one CodeMirror view that shows the open file, its save state, the
// conflict with the file on disk, and the previews of Markdown, images and non-text
// files. The editor never drops text: a failed save keeps the text and the dirty marker,
// and a change on disk under local edits waits for the user's choice.
import { signal } from "@preact/signals";
import { basicSetup } from "codemirror";
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { search } from "@codemirror/search";
import { Compartment, EditorState, Prec, Text, type Extension } from "@codemirror/state";
import { EditorView, keymap } from "@codemirror/view";
import { tags as t } from "@lezer/highlight";

import { errorText, invoke } from "../../host/ipc";
import { confirm } from "../../shell/dialogs";
import { toast } from "../../shell/toast";
import { languageExtension } from "./languages";
import { baseName, fileKind, imageMediaType, isInside, languageFor } from "./paths";
import { activeTab, inVault, noteTabs, openDirty, openFile } from "./store";
import { NoteTabs } from "./tabs";

export type DocKind = "text" | "markdown" | "image" | "binary";

// What a note that is not the active tab keeps while another one is shown.
interface Parked {
  state: EditorState;
  saved: Text;
  diskText: string;
  kind: DocKind;
  imageUrl: string | null;
  binaryReason: string | null;
  error: string | null;
  conflict: { text: string; deleted: boolean } | null;
}

// Keys the editor hands to the window's commands (the view would take them otherwise:
// Alt+Left moves by word in the text).
export interface EditorKeys {
  back(): void;
  forward(): void;
  closeTab(): void;
}

// Colours come from CSS variables, so light and dark follow the interface's theme.
const highlight = HighlightStyle.define([
  { tag: [t.keyword, t.operatorKeyword, t.modifier], color: "var(--syn-keyword)" },
  { tag: [t.string, t.special(t.string), t.regexp], color: "var(--syn-string)" },
  { tag: [t.number, t.bool, t.null, t.atom], color: "var(--syn-number)" },
  { tag: [t.comment, t.lineComment, t.blockComment], color: "var(--syn-comment)", fontStyle: "italic" },
  { tag: [t.function(t.variableName), t.function(t.propertyName)], color: "var(--syn-function)" },
  { tag: [t.typeName, t.className, t.namespace], color: "var(--syn-type)" },
  { tag: [t.propertyName, t.attributeName], color: "var(--syn-property)" },
  { tag: t.heading, fontWeight: "600", color: "var(--syn-heading)" },
  { tag: t.emphasis, fontStyle: "italic" },
  { tag: t.strong, fontWeight: "600" },
  { tag: [t.link, t.url], color: "var(--syn-link)", textDecoration: "underline" },
  { tag: t.monospace, color: "var(--syn-string)" },
  { tag: t.invalid, color: "var(--destructive)" },
]);

const theme = EditorView.theme({
  "&": { height: "100%", backgroundColor: "var(--view)", color: "var(--text)", fontSize: "13px" },
  ".cm-scroller": { fontFamily: 'var(--font-mono)', lineHeight: "1.5" },
  ".cm-content": { caretColor: "var(--text)" },
  ".cm-gutters": { backgroundColor: "var(--view)", color: "var(--text-secondary)", border: "none" },
  ".cm-activeLine, .cm-activeLineGutter": { backgroundColor: "var(--hover)" },
  "&.cm-focused .cm-selectionBackground, .cm-selectionBackground, ::selection": { backgroundColor: "var(--accent-soft) !important" },
  "&.cm-focused": { outline: "none" },
  ".cm-panels": { backgroundColor: "var(--panel)", color: "var(--text)", borderColor: "var(--border)" },
  ".cm-panel input, .cm-panel button": { font: "inherit", fontSize: "12px" },
  ".cm-searchMatch": { backgroundColor: "rgba(229, 165, 10, 0.35)" },
  ".cm-cursor": { borderLeftColor: "var(--text)" },
});

export class EditorController {
  readonly path = signal<string | null>(null);
  readonly kind = signal<DocKind>("text");
  readonly dirty = signal(false);
  readonly loading = signal(false);
  readonly saving = signal(false);
  readonly error = signal<string | null>(null); // a load failure
  readonly binaryReason = signal<string | null>(null);
  readonly imageUrl = signal<string | null>(null);
  readonly preview = signal<string>(""); // Markdown source shown in the preview
  // The text on disk when it changed under local edits ("" and deleted=true when gone).
  readonly conflict = signal<{ text: string; deleted: boolean } | null>(null);

  view: EditorView | null = null;
  tabs = new NoteTabs();
  keys: EditorKeys | null = null;
  #parked = new Map<string, Parked>();
  #language = new Compartment();
  #saved: Text = Text.empty; // the document as last loaded or saved
  #diskText = "";
  #loadSeq = 0;
  #previewTimer: ReturnType<typeof setTimeout> | null = null;

  constructor() {
    // The view exists from the start (detached), so a file opened by an interface
    // command before the screen is shown is already loaded when it appears.
    this.view = new EditorView({ state: this.#state("", []) });
  }

  // Puts the view inside `parent`.
  mount(parent: HTMLElement): void {
    if (!this.view) return;
    if (this.view.dom.parentElement !== parent) parent.appendChild(this.view.dom);
    this.view.requestMeasure();
  }

  #extensions(lang: Extension): Extension[] {
    return [
      basicSetup,
      search({ top: true }),
      syntaxHighlighting(highlight),
      theme,
      EditorView.lineWrapping,
      this.#language.of(lang),
      Prec.highest(
        keymap.of([
          {
            key: "Mod-s",
            preventDefault: true,
            run: () => {
              void this.save();
              return true;
            },
          },
          { key: "Alt-ArrowLeft", run: () => (this.keys ? (this.keys.back(), true) : false) },
          { key: "Alt-ArrowRight", run: () => (this.keys ? (this.keys.forward(), true) : false) },
          { key: "Mod-w", preventDefault: true, run: () => (this.keys ? (this.keys.closeTab(), true) : false) },
        ]),
      ),
      EditorView.updateListener.of((u) => {
        if (u.docChanged) this.#changed();
      }),
      EditorView.contentAttributes.of({ "aria-label": "File text" }),
    ];
  }

  #state(doc: string, lang: Extension): EditorState {
    return EditorState.create({ doc, extensions: this.#extensions(lang) });
  }

  #changed(): void {
    const doc = this.view?.state.doc;
    if (!doc) return;
    const dirty = !doc.eq(this.#saved);
    if (dirty !== this.dirty.value || this.tabs.tabs.find((t) => t.path === this.path.value)?.dirty !== dirty) this.#setDirty(dirty);
    if (this.kind.value === "markdown") this.#schedulePreview();
  }

  #schedulePreview(): void {
    if (this.#previewTimer !== null) clearTimeout(this.#previewTimer);
    this.#previewTimer = setTimeout(() => {
      this.#previewTimer = null;
      this.preview.value = this.view?.state.doc.toString() ?? "";
    }, 150);
  }

  // Opens a note in a tab: selects its tab when it has one, else it takes the active
  // tab's place (or a new tab with `newTab`, or when the active one is unsaved).
  // `line` (1-based) puts the cursor there.
  async open(path: string, line?: number, { newTab = false }: { newTab?: boolean } = {}): Promise<void> {
    this.tabs.open(path, { newTab });
    await this.#show(line);
  }

  // Makes the tabs' active note the one shown: parks the note shown until now (unless
  // its tab is gone), then restores the active one or reads it from disk.
  async #show(line?: number): Promise<void> {
    const target = this.tabs.active;
    const shown = this.path.value;
    if (shown && shown !== target && this.tabs.has(shown)) this.#park(shown);
    for (const p of this.#parked.keys()) if (!this.tabs.has(p)) this.#parked.delete(p);
    this.#publishTabs();
    if (target === null) {
      this.#clear();
      return;
    }
    if (target === shown && !this.error.value) {
      if (line) this.goToLine(line);
      return;
    }
    const parked = this.#parked.get(target);
    if (parked) {
      this.#parked.delete(target);
      this.#restore(target, parked);
      if (line) this.goToLine(line);
      void this.checkDisk();
      return;
    }
    await this.#load(target, line);
  }

  #park(path: string): void {
    if (!this.view) return;
    this.#parked.set(path, {
      state: this.view.state,
      saved: this.#saved,
      diskText: this.#diskText,
      kind: this.kind.value,
      imageUrl: this.imageUrl.value,
      binaryReason: this.binaryReason.value,
      error: this.error.value,
      conflict: this.conflict.value,
    });
  }

  #restore(path: string, p: Parked): void {
    this.#loadSeq++;
    this.path.value = path;
    openFile.value = path;
    this.loading.value = false;
    this.kind.value = p.kind;
    this.imageUrl.value = p.imageUrl;
    this.binaryReason.value = p.binaryReason;
    this.error.value = p.error;
    this.conflict.value = p.conflict;
    this.#saved = p.saved;
    this.#diskText = p.diskText;
    this.view?.setState(p.state);
    this.#changed();
    this.preview.value = p.state.doc.toString();
  }

  // The tabs as the rest of the window sees them (state snapshot, close guard, storage).
  #publishTabs(): void {
    noteTabs.value = this.tabs.tabs.map((t) => ({ ...t }));
    activeTab.value = this.tabs.active;
  }

  // Restores the tabs of an earlier session (the active one is read when shown).
  restoreTabs(paths: readonly string[], active: string | null): void {
    if (this.tabs.tabs.length > 0) return;
    this.tabs = new NoteTabs(paths, active);
    void this.#show();
  }

  selectTab(path: string): void {
    if (!this.tabs.has(path)) return;
    this.tabs.open(path);
    void this.#show();
  }

  cycleTab(step: 1 | -1): void {
    if (this.tabs.cycle(step) !== null) void this.#show();
  }

  back(): void {
    if (this.tabs.back() !== null) void this.#show();
  }

  forward(): void {
    if (this.tabs.forward() !== null) void this.#show();
  }

  // Closes a tab; an unsaved one only after the person agrees. Answers whether it closed.
  async closeTab(path = this.tabs.active): Promise<boolean> {
    if (!path || !this.tabs.has(path)) return false;
    if (this.tabs.tabs.find((t) => t.path === path)?.dirty) {
      const ok = await confirm({
        title: `Close '${baseName(path)}' without saving?`,
        body: "Its unsaved changes are lost. Save first with Ctrl+S to keep them.",
        confirmLabel: "Close without saving",
        destructive: true,
      });
      if (!ok || !this.tabs.has(path)) return false;
    }
    if (path === this.path.value) this.#setDirty(false);
    this.tabs.close(path);
    this.#parked.delete(path);
    await this.#show();
    return true;
  }

  async #load(path: string, line?: number): Promise<void> {
    const seq = ++this.#loadSeq;
    this.path.value = path;
    openFile.value = path;
    this.loading.value = true;
    this.error.value = null;
    this.conflict.value = null;
    this.binaryReason.value = null;
    this.imageUrl.value = null;
    this.#setDirty(false);
    const media = imageMediaType(path);
    try {
      if (media) {
        const b64 = await invoke("fs_read_file", { filePath: path, encoding: "base64", ...inVault() });
        if (seq !== this.#loadSeq) return;
        this.kind.value = "image";
        this.imageUrl.value = `data:${media};base64,${b64}`;
        this.#replaceState("", []);
        return;
      }
      let text: string;
      try {
        text = await invoke("fs_read_file", { filePath: path, ...inVault() });
      } catch (e) {
        const msg = errorText(e);
        if (/utf-8/i.test(msg)) {
          if (seq !== this.#loadSeq) return;
          this.kind.value = "binary";
          this.binaryReason.value = msg;
          this.#replaceState("", []);
          return;
        }
        throw e;
      }
      const lang = await languageExtension(languageFor(path));
      if (seq !== this.#loadSeq) return;
      this.kind.value = fileKind(path) === "markdown" ? "markdown" : "text";
      this.#diskText = text;
      this.#replaceState(text, lang);
      this.preview.value = text;
      if (line) this.goToLine(line);
    } catch (e) {
      if (seq === this.#loadSeq) {
        this.error.value = errorText(e);
        this.#replaceState("", []);
      }
    } finally {
      if (seq === this.#loadSeq) this.loading.value = false;
    }
  }

  // Reads the active note again from disk (Retry after a failed read).
  reload(): void {
    const p = this.path.value;
    if (p) void this.#load(p);
  }

  focus(): void {
    if (this.isText()) this.view?.focus();
  }

  #replaceState(text: string, lang: Extension): void {
    if (!this.view) return;
    this.view.setState(this.#state(text, lang));
    this.#saved = this.view.state.doc;
    this.#setDirty(false);
  }

  #setDirty(dirty: boolean): void {
    this.dirty.value = dirty;
    openDirty.value = dirty;
    const p = this.path.value;
    if (p && this.tabs.tabs.find((t) => t.path === p)?.dirty !== dirty) {
      this.tabs.setDirty(p, dirty);
      this.#publishTabs();
    }
  }

  // Closes every tab (the vault changed); unsaved text is dropped.
  closeAll(): void {
    this.tabs = new NoteTabs();
    this.#parked.clear();
    this.#publishTabs();
    this.#clear();
  }

  #clear(): void {
    this.#loadSeq++;
    this.path.value = null;
    openFile.value = null;
    this.error.value = null;
    this.conflict.value = null;
    this.imageUrl.value = null;
    this.binaryReason.value = null;
    this.loading.value = false;
    this.#replaceState("", []);
  }

  goToLine(line: number): void {
    const view = this.view;
    if (!view) return;
    const n = Math.min(Math.max(1, line), view.state.doc.lines);
    const at = view.state.doc.line(n);
    view.dispatch({ selection: { anchor: at.from, head: at.to }, effects: EditorView.scrollIntoView(at.from, { y: "center" }) });
    view.focus();
  }

  // Puts the cursor on the Markdown heading whose slug is `heading`'s, without taking focus.
  goToHeading(heading: string, slugOf: (text: string) => string): boolean {
    const view = this.view;
    if (!view || !this.isText()) return false;
    const want = slugOf(heading);
    const doc = view.state.doc;
    for (let n = 1; n <= doc.lines; n++) {
      const line = doc.line(n);
      const m = /^#{1,6}\s+(.*?)\s*#*\s*$/.exec(line.text);
      if (m && slugOf(m[1]!) === want) {
        view.dispatch({ selection: { anchor: line.from }, effects: EditorView.scrollIntoView(line.from, { y: "start" }) });
        return true;
      }
    }
    return false;
  }

  isText(): boolean {
    return this.path.value !== null && (this.kind.value === "text" || this.kind.value === "markdown") && !this.error.value && !this.loading.value;
  }

  // Inserts a block at the cursor (on lines of its own) and leaves the file unsaved.
  insertBlock(text: string): boolean {
    const view = this.view;
    if (!view || !this.isText()) return false;
    const { state } = view;
    const pos = state.selection.main.head;
    const line = state.doc.lineAt(pos);
    const before = pos > line.from ? "\n" : "";
    const after = pos < line.to ? "\n" : "";
    const insert = before + text + after;
    view.dispatch({ changes: { from: pos, insert }, selection: { anchor: pos + insert.length }, scrollIntoView: true });
    return true;
  }

  async save(): Promise<boolean> {
    const view = this.view;
    const path = this.path.value;
    if (!view || !path || !this.isText() || this.saving.value) return false;
    if (!this.dirty.value && !this.conflict.value) return true;
    if (this.conflict.value) {
      const ok = await confirm({
        title: `Replace the changed file '${baseName(path)}' on disk?`,
        body: this.conflict.value.deleted ? "The file was deleted on disk; saving creates it again." : "The file changed on disk since you opened it; saving replaces that version with yours.",
        confirmLabel: "Save mine",
        destructive: true,
      });
      if (!ok) return false;
    }
    const doc = view.state.doc;
    const content = doc.toString();
    this.saving.value = true;
    try {
      await invoke("fs_write_file", { filePath: path, content, ...inVault() });
      if (this.path.value === path) {
        this.#saved = doc;
        this.#diskText = content;
        this.conflict.value = null;
        this.#setDirty(!view.state.doc.eq(doc));
      }
      return true;
    } catch (e) {
      toast.error(`Could not save ${baseName(path)}: ${errorText(e)}`, { command: "fs_write_file", args: { filePath: path } });
      return false;
    } finally {
      this.saving.value = false;
    }
  }

  // After a change on disk: reload a clean file, raise the conflict for an edited one.
  async checkDisk(): Promise<void> {
    const path = this.path.value;
    if (!path || this.saving.value || this.loading.value || !this.isText()) return;
    const seq = this.#loadSeq;
    let text: string;
    try {
      text = await invoke("fs_read_file", { filePath: path, ...inVault() });
    } catch (e) {
      if (seq !== this.#loadSeq || this.path.value !== path) return;
      if (/does not exist/.test(errorText(e))) {
        if (this.dirty.value) this.conflict.value = { text: "", deleted: true };
        else this.error.value = `'${baseName(path)}' was deleted or moved on disk.`;
      }
      return;
    }
    if (seq !== this.#loadSeq || this.path.value !== path || this.saving.value) return;
    if (text === this.#diskText) {
      if (this.conflict.value?.deleted) this.conflict.value = null;
      return;
    }
    if (!this.dirty.value) {
      this.#reloadText(text);
    } else {
      this.conflict.value = { text, deleted: false };
    }
  }

  #reloadText(text: string): void {
    const view = this.view;
    if (!view) return;
    const head = Math.min(view.state.selection.main.head, text.length);
    view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text }, selection: { anchor: head } });
    this.#saved = view.state.doc;
    this.#diskText = text;
    this.conflict.value = null;
    this.#setDirty(false);
    this.preview.value = text;
  }

  // Keep mine: the disk version becomes the base, the local text stays and stays dirty.
  keepMine(): void {
    const c = this.conflict.value;
    if (!c) return;
    this.#diskText = c.deleted ? "" : c.text;
    this.#saved = Text.of(this.#diskText.split("\n"));
    this.conflict.value = null;
    this.#changed();
  }

  // Load from disk: the disk text replaces the local one; the local text stays in the
  // undo history (Ctrl+Z brings it back).
  loadFromDisk(): void {
    const c = this.conflict.value;
    if (!c || c.deleted) return;
    this.#reloadText(c.text);
  }

  // A file or folder was moved or renamed: tabs follow it, and the editor's language
  // follows the new name's extension.
  renamed(from: string, to: string): void {
    const move = (p: string) => (p === from || isInside(from, p) ? to + p.slice(from.length) : p);
    this.tabs.renamed(from, to);
    this.#parked = new Map([...this.#parked].map(([p, d]) => [move(p), d]));
    const p = this.path.value;
    if (p && move(p) !== p) {
      const next = move(p);
      this.path.value = next;
      openFile.value = next;
      if (this.kind.value === "text" || this.kind.value === "markdown") {
        this.kind.value = fileKind(next) === "markdown" ? "markdown" : "text";
        if (this.kind.value === "markdown") this.preview.value = this.view?.state.doc.toString() ?? "";
        const seq = this.#loadSeq;
        void languageExtension(languageFor(next)).then((lang) => {
          if (seq === this.#loadSeq && this.path.value === next) this.view?.dispatch({ effects: this.#language.reconfigure(lang) });
        });
      }
    }
    this.#publishTabs();
  }

  // A file or folder is gone: its tabs close.
  deleted(target: string): void {
    const shown = this.path.value;
    this.tabs.removed(target);
    if (shown && !this.tabs.has(shown)) this.#setDirty(false);
    void this.#show();
  }
}
