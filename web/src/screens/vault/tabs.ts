// The editor's tabs and the history of the notes visited, without the editor: which notes
// have a tab, which one is active, which are unsaved, and where Back and Forward go.
//
// Opening a note selects its tab when it has one; otherwise it takes the place of the
// active tab, or gets a tab of its own when asked (Ctrl+Enter) or when the active tab
// holds unsaved changes (nothing unsaved is ever replaced). Every change of the active
// note is a visit; Back and Forward walk the visits.
import { isInside } from "./paths";

export interface TabState {
  path: string;
  dirty: boolean;
}

export interface OpenResult {
  // The note whose tab the opened note took over (its document can be dropped).
  replaced: string | null;
}

export class NoteTabs {
  tabs: TabState[] = [];
  active: string | null = null;
  #back: string[] = [];
  #forward: string[] = [];

  constructor(tabs: readonly string[] = [], active: string | null = null) {
    this.tabs = [...new Set(tabs)].map((path) => ({ path, dirty: false }));
    this.active = active && this.has(active) ? active : (this.tabs[0]?.path ?? null);
  }

  has(path: string): boolean {
    return this.tabs.some((t) => t.path === path);
  }

  get canGoBack(): boolean {
    return this.#back.length > 0;
  }

  get canGoForward(): boolean {
    return this.#forward.length > 0;
  }

  open(path: string, { newTab = false } = {}): OpenResult {
    const replaced = this.#show(path, newTab);
    return { replaced };
  }

  // The tab to the right (or left) of the active one, wrapping around.
  cycle(step: 1 | -1): string | null {
    if (!this.active || this.tabs.length < 2) return null;
    const i = this.tabs.findIndex((t) => t.path === this.active);
    const next = this.tabs[(i + step + this.tabs.length) % this.tabs.length]!.path;
    this.#visit(next);
    return next;
  }

  // Closes a tab; the neighbour to its right (else its left) becomes active when it was.
  close(path: string): void {
    const i = this.tabs.findIndex((t) => t.path === path);
    if (i < 0) return;
    this.tabs = this.tabs.filter((t) => t.path !== path);
    if (this.active === path) {
      const next = this.tabs[i]?.path ?? this.tabs[i - 1]?.path ?? null;
      this.active = next;
      if (next) this.#back.push(path);
    }
  }

  back(): string | null {
    return this.#walk(this.#back, this.#forward);
  }

  forward(): string | null {
    return this.#walk(this.#forward, this.#back);
  }

  setDirty(path: string, dirty: boolean): void {
    const tab = this.tabs.find((t) => t.path === path);
    if (tab) tab.dirty = dirty;
  }

  dirtyTabs(): string[] {
    return this.tabs.filter((t) => t.dirty).map((t) => t.path);
  }

  // A note or folder moved: tabs and history follow it.
  renamed(from: string, to: string): void {
    const move = (p: string) => (p === from || isInside(from, p) ? to + p.slice(from.length) : p);
    this.tabs = this.tabs.map((t) => ({ ...t, path: move(t.path) }));
    if (this.active) this.active = move(this.active);
    this.#back = this.#back.map(move);
    this.#forward = this.#forward.map(move);
  }

  // A note or folder is gone: its tabs close and history forgets it.
  removed(target: string): void {
    const gone = (p: string) => p === target || isInside(target, p);
    for (const t of this.tabs.filter((t) => gone(t.path))) this.close(t.path);
    this.#back = this.#back.filter((p) => !gone(p));
    this.#forward = this.#forward.filter((p) => !gone(p));
  }

  #show(path: string, newTab: boolean): string | null {
    let replaced: string | null = null;
    if (!this.has(path)) {
      const i = this.tabs.findIndex((t) => t.path === this.active);
      const current = this.tabs[i];
      if (current && !newTab && !current.dirty) {
        replaced = current.path;
        this.tabs[i] = { path, dirty: false };
      } else {
        this.tabs.splice(i < 0 ? this.tabs.length : i + 1, 0, { path, dirty: false });
      }
    }
    this.#visit(path);
    return replaced;
  }

  #visit(path: string): void {
    if (path === this.active) return;
    if (this.active) this.#back.push(this.active);
    this.#forward = [];
    this.active = path;
  }

  #walk(from: string[], to: string[]): string | null {
    const target = from.pop();
    if (target === undefined) return null;
    if (this.active) to.push(this.active);
    const back = [...this.#back];
    const forward = [...this.#forward];
    this.#show(target, false);
    // #show recorded a visit; Back and Forward keep their own stacks instead.
    this.#forward = forward;
    this.#back = back;
    return target;
  }
}
