// The vault as a notes application in the real binary: quick open from the native index
// with the focus landing in the text, tabs with Back and Forward restored after a reload,
// the Markdown preview's relative images and note links, a moved file showing in its
// collapsed folder, and delete to the desktop's trash (the private XDG_DATA_HOME) with
// Undo. Screenshots of the vault and the graph in light and dark; axe on both.
import assert from "node:assert/strict";
import { access, mkdir, readdir, rename, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { launchApp, until } from "./lib/app.mjs";
import { axe, click, execute, goto, Key, openVaultAllowing, pressChord, screenshot, setTheme, typeKeys } from "./lib/ui.mjs";

// A 2x1 PNG.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAAEUlEQVR42mP8z8DwHwQZGAAhFQL/1v1l5gAAAABJRU5ErkJggg==", "base64");

const rowCss = (path) => `[role=treeitem][data-tree-path="${path}"]`;
const exists = (p) => access(p).then(() => true, () => false);

async function shownPath(app) {
  return app.session.execute("return document.querySelector('.vault-editor-path')?.textContent ?? null");
}

async function tabNames(app) {
  return app.session.execute("return Array.from(document.querySelectorAll('.vault-tab .vault-tab-name')).map((t) => t.textContent)");
}

async function waitShown(app, rel) {
  await until(async () => (await shownPath(app)) === rel, { timeoutMs: 10000, what: `${rel} in the editor` });
}

async function quickOpen(app, query, chords = []) {
  await pressChord(app, [Key.Control], "p");
  await until(() => app.session.execute("return document.activeElement?.classList.contains('vault-quickopen-input')"), { what: "quick open" });
  await typeKeys(app, query);
  await typeKeys(app, Key.Enter, { chords });
}

describe("vault notes", () => {
  let app;
  let vault;
  before(async () => {
    app = await launchApp();
    vault = join(app.home, "Team Notes");
    await mkdir(join(vault, "plans/img"), { recursive: true });
    await mkdir(join(vault, "archive/2025"), { recursive: true });
    await writeFile(
      join(vault, "plans/meeting-plan.md"),
      "# Meeting plan\n\n![diagram](img/diagram.png)\n\nSee [the budget](../budget.md#open-items) and [[Roadmap]].\n\n## Agenda\n\n1. Start\n",
    );
    await writeFile(join(vault, "plans/img/diagram.png"), PNG);
    await writeFile(join(vault, "budget.md"), "# Budget\n\n## Open items\n\nNothing yet.\n");
    await writeFile(join(vault, "Roadmap.md"), "# Roadmap\n\nBack to [[meeting-plan#Agenda|the plan]].\n");
    await writeFile(join(vault, "archive/2025/old.md"), "# Old\n");
    await writeFile(join(vault, "loose.md"), "# Loose\n");
    await writeFile(join(vault, "scrap.md"), "# Scrap\n");
    await writeFile(join(vault, "inbox.txt"), "to file away\n");
    const r = await openVaultAllowing(app, vault);
    assert.equal(r.ok, true, JSON.stringify(r));
    await goto(app, "/vault");
    await until(() => app.session.execute("return !!document.querySelector(arguments[0])", [rowCss(join(vault, "plans"))]), { what: "the tree" });
  });
  after(async () => {
    await app?.close();
  });

  it("quick open: 'mtgpln' opens meeting-plan.md first, marked, with the focus in the text", async () => {
    await pressChord(app, [Key.Control], "p");
    await until(() => app.session.execute("return document.activeElement?.classList.contains('vault-quickopen-input')"), { what: "quick open" });
    await typeKeys(app, "mtgpln");
    const first = await until(
      () => app.session.execute("const o = document.querySelector('.vault-quickopen [role=option]'); return o && o.textContent.startsWith('meeting-plan.md') ? o.innerHTML : null"),
      { what: "meeting-plan.md first" },
    );
    assert.match(first, /<mark>/);
    await typeKeys(app, Key.Enter);
    await waitShown(app, "plans/meeting-plan.md");
    await until(() => app.session.execute("return !!document.activeElement?.closest('.vault-cm .cm-content')"), { what: "focus in the editor" });
    // An empty field lists the note just opened.
    await pressChord(app, [Key.Control], "p");
    const recent = await until(() => app.session.execute("const o = document.querySelector('.vault-quickopen [role=option]'); return o ? o.textContent : null"), { what: "recent notes" });
    assert.match(recent, /^meeting-plan\.md/);
    await typeKeys(app, Key.Escape);
  });

  it("preview: a relative image loads, a relative link and a wiki link open their notes", async () => {
    await until(
      () => app.session.execute("const i = document.querySelector('.vault-preview img[alt=diagram]'); return i && i.complete && i.naturalWidth > 0 && i.src.startsWith('data:image/png')"),
      { what: "the relative image" },
    );
    await app.session.execute("Array.from(document.querySelectorAll('.vault-preview a')).find((a) => a.textContent === 'the budget').setAttribute('data-e2e', 'budget'); return true;");
    await click(app, "[data-e2e=budget]");
    await waitShown(app, "budget.md");
    await app.session.execute("return true");
    await execute(app, "editor", "open_file", { path: "plans/meeting-plan.md" });
    await waitShown(app, "plans/meeting-plan.md");
    await until(() => app.session.execute("return !!Array.from(document.querySelectorAll('.vault-preview a')).find((a) => a.textContent === 'Roadmap')"), { what: "the wiki link" });
    await app.session.execute("Array.from(document.querySelectorAll('.vault-preview a')).find((a) => a.textContent === 'Roadmap').setAttribute('data-e2e', 'wiki'); return true;");
    await click(app, "[data-e2e=wiki]");
    await waitShown(app, "Roadmap.md");
  });

  it("tabs: Ctrl+Enter opens a new tab, Ctrl+Tab and Alt+Left/Right move, Ctrl+W closes, and the tabs come back after a reload", async () => {
    await quickOpen(app, "budget", [Key.Control]);
    await waitShown(app, "budget.md");
    assert.deepEqual(await tabNames(app), ["Roadmap.md", "budget.md"]);
    await pressChord(app, [Key.Control], Key.Tab);
    await waitShown(app, "Roadmap.md");
    // Back over the visits: budget, then Roadmap (before Ctrl+Tab), then meeting-plan.
    await pressChord(app, [Key.Alt], Key.ArrowLeft);
    await waitShown(app, "budget.md");
    await pressChord(app, [Key.Alt], Key.ArrowLeft);
    await waitShown(app, "Roadmap.md");
    await pressChord(app, [Key.Alt], Key.ArrowLeft);
    await waitShown(app, "plans/meeting-plan.md");
    await pressChord(app, [Key.Alt], Key.ArrowRight);
    await waitShown(app, "Roadmap.md");
    const state = await execute(app, "desktop", "query_state");
    assert.equal(state.ok, true);
    const v = state.value.vault ?? state.value.state?.vault;
    assert.deepEqual(v.tabs.map((t) => t.path.slice(vault.length + 1)), ["Roadmap.md", "budget.md"]);
    assert.equal(v.active_tab, join(vault, "Roadmap.md"));

    // An unsaved tab asks before it closes.
    await click(app, ".vault-cm .cm-content");
    await typeKeys(app, "x");
    await until(() => app.session.execute("return !!document.querySelector('.vault-tab .vault-dirty')"), { what: "the dirty marker" });
    await pressChord(app, [Key.Control], "w");
    const title = await until(() => app.session.execute("return document.querySelector('[role=alertdialog]')?.textContent ?? null"), { what: "the close prompt" });
    assert.match(title, /Close 'Roadmap\.md' without saving\?/);
    await typeKeys(app, Key.Escape);
    await pressChord(app, [Key.Control], "s");
    await until(async () => !(await app.session.execute("return !!document.querySelector('.vault-tab .vault-dirty')")), { what: "saved" });
    await pressChord(app, [Key.Control], "w");
    await waitShown(app, "budget.md");
    assert.deepEqual(await tabNames(app), ["budget.md"]);

    await quickOpen(app, "loose", [Key.Control]);
    await waitShown(app, "loose.md");
    await app.session.execute("location.reload(); return true;");
    await until(async () => JSON.stringify(await tabNames(app).catch(() => null)) === JSON.stringify(["budget.md", "loose.md"]), { timeoutMs: 15000, what: "tabs after reload" });
    await waitShown(app, "loose.md");
  });

  it("tree: a file moved on disk into a collapsed folder shows there when it is expanded", async () => {
    const archive = join(vault, "archive");
    await until(() => app.session.execute("return !!document.querySelector(arguments[0])", [rowCss(archive)]), { what: "archive row" });
    await click(app, rowCss(archive)); // expand: lists it
    await until(() => app.session.execute("return !!document.querySelector(arguments[0])", [rowCss(join(archive, "2025"))]), { what: "archive listed" });
    await click(app, rowCss(archive)); // collapse
    await until(async () => !(await app.session.execute("return !!document.querySelector(arguments[0])", [rowCss(join(archive, "2025"))])), { what: "collapsed" });
    await rename(join(vault, "scrap.md"), join(archive, "scrap.md"));
    await until(async () => !(await app.session.execute("return !!document.querySelector(arguments[0])", [rowCss(join(vault, "scrap.md"))])), { what: "the move seen" });
    await click(app, rowCss(archive));
    await until(() => app.session.execute("return !!document.querySelector(arguments[0])", [rowCss(join(archive, "scrap.md"))]), { what: "scrap.md inside archive" });
  });

  it("delete moves to the trash, and Undo brings the file back", async () => {
    const file = join(vault, "archive/scrap.md");
    await click(app, rowCss(file));
    await app.session.execute("document.querySelector('.vault-tree').focus(); return true;");
    await typeKeys(app, Key.Delete);
    const trash = join(app.home, ".local/share/Trash/files");
    await until(async () => !(await exists(file)) && (await readdir(trash).catch(() => [])).some((n) => n.startsWith("scrap")), { what: "scrap.md in the trash" });
    await until(() => app.session.execute("return !!Array.from(document.querySelectorAll('.toast button')).find((b) => b.textContent === 'Undo')"), { what: "the Undo toast" });
    await app.session.execute("Array.from(document.querySelectorAll('.toast button')).find((b) => b.textContent === 'Undo').setAttribute('data-e2e', 'undo'); return true;");
    await click(app, "[data-e2e=undo]");
    await until(() => exists(file), { what: "scrap.md restored" });
    await until(() => app.session.execute("return !!document.querySelector(arguments[0])", [rowCss(file)]), { what: "scrap.md back in the tree" });
  });

  it("Ctrl+X and Ctrl+V in the tree move a file into the selected folder", async () => {
    const file = join(vault, "inbox.txt");
    const dest = join(vault, "archive/2025");
    await click(app, rowCss(file));
    await app.session.execute("document.querySelector('.vault-tree').focus(); return true;");
    await pressChord(app, [Key.Control], "x");
    await until(() => app.session.execute("return document.querySelector(arguments[0])?.classList.contains('cut')", [rowCss(file)]), { what: "the cut row" });
    await app.session.execute("document.querySelector(arguments[0]).scrollIntoView(); return true;", [rowCss(dest)]);
    await click(app, rowCss(dest));
    await app.session.execute("document.querySelector('.vault-tree').focus(); return true;");
    await pressChord(app, [Key.Control], "v");
    await until(() => exists(join(dest, "inbox.txt")), { what: "inbox.txt moved" });
    assert.equal(await exists(file), false);
    await until(() => app.session.execute("return !!document.querySelector(arguments[0])", [rowCss(join(dest, "inbox.txt"))]), { what: "the moved row shown" });
  });

  it("data:vfs_trash trashes a vault file over the bus and refuses paths outside the vault", async () => {
    assert.equal((await execute(app, "data", "vfs_trash", { path: "../outside.md" })).status, 403);
    const r = await execute(app, "data", "vfs_trash", { path: "loose.md" });
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.equal(await exists(join(vault, "loose.md")), false);
  });

  it("graph: the notes and links are drawn, a name in the list opens its note; both screens pass axe and look right", async () => {
    // The layout runs in a worker (a chunk of the asset set); the page's policy must allow it.
    await app.session.execute("window.__cspViolations = []; document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI)); return true;");
    await goto(app, "/graph");
    await until(() => app.session.execute("const c = document.querySelector('.graph-canvas'); return c && c.dataset.rendered === 'true'"), { timeoutMs: 15000, what: "the graph drawn" });
    assert.deepEqual(await app.session.execute("return window.__cspViolations"), []);
    const counts = await app.session.execute("const c = document.querySelector('.graph-canvas'); return [Number(c.dataset.nodes), Number(c.dataset.edges)]");
    // Notes: meeting-plan, budget, Roadmap, archive/2025/old, archive/scrap; the two links
    // between meeting-plan and Roadmap are one line.
    assert.deepEqual(counts, [5, 2]);
    for (const theme of ["light", "dark"]) {
      await setTheme(app, theme);
      console.log(`screenshot: ${await screenshot(app, `vault-graph-${theme}`)}`);
    }
    assert.deepEqual(await axe(app, "#root"), []);
    await app.session.execute("Array.from(document.querySelectorAll('.graph-note')).find((b) => b.textContent.startsWith('budget.md')).setAttribute('data-e2e', 'gnote'); return true;");
    await click(app, "[data-e2e=gnote]");
    await waitShown(app, "budget.md");
    await execute(app, "editor", "open_file", { path: "plans/meeting-plan.md" });
    await waitShown(app, "plans/meeting-plan.md");
    await until(() => app.session.execute("return document.querySelectorAll('.vault-backlinks li').length > 0"), { what: "backlinks" });
    const backlinks = await app.session.execute("return document.querySelector('.vault-backlinks').textContent");
    assert.match(backlinks, /Roadmap\.md/);
    for (const theme of ["light", "dark"]) {
      await setTheme(app, theme);
      console.log(`screenshot: ${await screenshot(app, `vault-notes-${theme}`)}`);
    }
    await setTheme(app, "system");
    assert.deepEqual(await axe(app, "#root"), []);
  });
});
