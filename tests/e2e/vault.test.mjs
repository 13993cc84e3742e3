// The vault screen in the real binary with a fixture vault: the tree lists it; a note is
// opened, edited with real key presses and saved; outside writes refresh the tree and
// reload the note, or raise the conflict bar when it has local edits; quick open and the
// content search find files; move and delete; the interface commands stay inside the
// vault; previews render safely.
import assert from "node:assert/strict";
import { mkdir, readFile, symlink, writeFile, rm, access } from "node:fs/promises";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { launchApp, until } from "./lib/app.mjs";
import { axe, click, execute, goto, Key, pressChord, screenshot, setTheme, typeKeys } from "./lib/ui.mjs";

// A 1x1 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
  "base64",
);

const rowCss = (path) => `[role=treeitem][data-tree-path="${path}"]`;

async function exists(p) {
  try {
    await access(p);
    return true;
  } catch {
    return false;
  }
}

async function editorText(app) {
  return app.session.execute(
    "const c = document.querySelector('.vault-cm .cm-content'); return c ? Array.from(c.querySelectorAll('.cm-line')).map((l) => l.textContent).join('\\n') : null;",
  );
}

async function openPath(app) {
  return app.session.execute("return document.querySelector('.vault-editor-path')?.textContent ?? null");
}

async function dirty(app) {
  return app.session.execute("return !!document.querySelector('.vault-dirty')");
}

async function confirmDialog(app) {
  await until(() => app.session.execute("return !!document.querySelector('[role=alertdialog], [role=dialog]')"), { what: "a dialog" });
  await app.session.execute(
    "const d = document.querySelector('[role=alertdialog], [role=dialog]'); const b = Array.from(d.querySelectorAll('button')).find((x) => x.classList.contains('destructive') || x.classList.contains('primary')); b.click(); return true;",
  );
}

describe("vault screen", () => {
  let app;
  let vault;
  let outside;
  before(async () => {
    app = await launchApp();
    vault = join(app.home, "Notes Vault");
    outside = join(app.home, "private");
    await mkdir(join(vault, "notes/deep/nested"), { recursive: true });
    await mkdir(join(vault, ".hidden"), { recursive: true });
    await mkdir(outside, { recursive: true });
    await writeFile(join(outside, "secret.txt"), "top secret\n");
    await writeFile(join(vault, "notes/welcome.md"), "# Welcome\n\nFirst line of the note.\n");
    await writeFile(join(vault, "notes/deep/nested/target-note.md"), "# Target\n");
    const lines = Array.from({ length: 40 }, (_, i) => (i === 26 ? "the needle-4711 is here" : `line ${i + 1}`));
    await writeFile(join(vault, "notes/haystack.txt"), `${lines.join("\n")}\n`);
    await writeFile(join(vault, "todo.txt"), "buy milk\n");
    await writeFile(join(vault, "picture.png"), PNG);
    await writeFile(join(vault, "blob.bin"), Buffer.from([0x00, 0xff, 0xfe, 0x80, 0x41]));
    await writeFile(join(vault, "unsafe.md"), "# Unsafe\n\n<img src=x onerror=\"window.__vaultXss=1\">\n\n<script>window.__vaultXss=2</script>\n");
    await writeFile(join(vault, ".hidden/dot.md"), "hidden\n");
    await symlink(outside, join(vault, "escape"));

    const r = await execute(app, "data", "vfs_create_vault", { path: vault });
    assert.ok(r.ok, JSON.stringify(r));
    await goto(app, "/vault");
    await until(() => app.session.execute(`return !!document.querySelector(arguments[0])`, [rowCss(join(vault, "todo.txt"))]), {
      timeoutMs: 20000,
      what: "the vault's tree",
    });
  });
  after(async () => {
    await app?.close();
  });

  it("lists the vault folders first, without hidden files until asked", async () => {
    const names = await app.session.execute("return Array.from(document.querySelectorAll('[role=treeitem]')).map((r) => r.textContent)");
    assert.deepEqual(names, ["notes", "blob.bin", "escape", "picture.png", "todo.txt", "unsafe.md"]);
    await click(app, "button[aria-label='Show hidden files']");
    await until(() => app.session.execute(`return !!document.querySelector(arguments[0])`, [rowCss(join(vault, ".hidden"))]), { what: "hidden folder" });
    await click(app, "button[aria-label='Hide hidden files']");
    const state = await app.session.executeAsync("const d = arguments[0]; Promise.resolve(window.__TESSARYN_DESKTOP_CONTROL__.getState()).then(d)");
    assert.deepEqual(state.vault ?? state.data?.vault, { path: vault, open_file: null, dirty: false });
  });

  it("opens, edits with key presses and saves a note", async () => {
    const note = join(vault, "notes/welcome.md");
    await click(app, rowCss(join(vault, "notes")));
    await until(() => app.session.execute(`return !!document.querySelector(arguments[0])`, [rowCss(note)]), { what: "the notes folder" });
    await click(app, rowCss(note));
    await until(async () => (await editorText(app))?.includes("First line of the note."), { what: "the note in the editor" });
    await click(app, ".vault-cm .cm-content");
    await pressChord(app, [Key.Control], Key.End);
    await typeKeys(app, `${Key.Enter}Typed with keys, 100% real.`);
    await until(() => dirty(app), { what: "the dirty marker" });
    await pressChord(app, [Key.Control], "s");
    await until(async () => !(await dirty(app)), { what: "the saved note" });
    assert.equal(await readFile(note, "utf8"), "# Welcome\n\nFirst line of the note.\n\nTyped with keys, 100% real.");
  });

  it("refreshes the tree and reloads a clean note after outside writes", async () => {
    const note = join(vault, "notes/welcome.md");
    await writeFile(join(vault, "fresh-from-outside.md"), "new\n");
    await until(() => app.session.execute(`return !!document.querySelector(arguments[0])`, [rowCss(join(vault, "fresh-from-outside.md"))]), {
      what: "the new file in the tree",
    });
    await sleep(300); // past the watcher's 250 ms throttle
    await writeFile(note, "# Welcome\n\nRewritten outside.\n");
    await until(async () => (await editorText(app))?.includes("Rewritten outside."), { what: "the reloaded note" });
    assert.equal(await dirty(app), false);
  });

  it("shows the conflict bar when an edited note changes on disk and keeps both texts", async () => {
    const note = join(vault, "notes/welcome.md");
    await click(app, ".vault-cm .cm-content");
    await pressChord(app, [Key.Control], Key.End);
    await typeKeys(app, `${Key.Enter}My unsaved words.`);
    await until(() => dirty(app), { what: "local edits" });
    await sleep(300);
    await writeFile(note, "# Welcome\n\nTheir version from outside.\n");
    await until(() => app.session.execute("return !!document.querySelector('.vault-conflict')"), { what: "the conflict bar" });
    assert.match(await editorText(app), /My unsaved words\./);
    assert.equal(await readFile(note, "utf8"), "# Welcome\n\nTheir version from outside.\n");

    // Keep mine, then save: mine replaces the outside version.
    await app.session.execute("Array.from(document.querySelectorAll('.vault-conflict button')).find((b) => b.textContent.includes('Keep mine')).click(); return true;");
    await until(async () => !(await app.session.execute("return !!document.querySelector('.vault-conflict')")), { what: "the bar to close" });
    await click(app, ".vault-cm .cm-content");
    await pressChord(app, [Key.Control], "s");
    await until(async () => (await readFile(note, "utf8")).includes("My unsaved words."), { what: "mine on disk" });
    assert.match(await readFile(note, "utf8"), /Rewritten outside\.\n+My unsaved words\./);
  });

  it("quick open finds a nested file and a content search opens a file at the line", async () => {
    await pressChord(app, [Key.Control], "p");
    await until(() => app.session.execute("return !!document.querySelector('.vault-quickopen-input')"), { what: "quick open" });
    await typeKeys(app, "target-note");
    await until(
      () => app.session.execute("return Array.from(document.querySelectorAll('.vault-quickopen [role=option]')).some((o) => o.textContent.includes('target-note.md'))"),
      { what: "the nested hit" },
    );
    await sleep(150);
    await typeKeys(app, Key.Enter);
    await until(async () => (await openPath(app)) === "notes/deep/nested/target-note.md", { what: "the nested file open" });

    await pressChord(app, [Key.Control], "p");
    await until(() => app.session.execute("return !!document.querySelector('.vault-quickopen-input')"), { what: "quick open again" });
    await typeKeys(app, "?needle-4711");
    await until(
      () => app.session.execute("return Array.from(document.querySelectorAll('.vault-quickopen [role=option]')).some((o) => o.textContent.includes('haystack.txt:27'))"),
      { what: "the content hit" },
    );
    await sleep(150);
    await typeKeys(app, Key.Enter);
    await until(async () => (await openPath(app)) === "notes/haystack.txt", { what: "the haystack open" });
    await until(
      () => app.session.execute("return document.querySelector('.vault-cm .cm-activeLineGutter')?.textContent === '27'"),
      { what: "the cursor on line 27" },
    );
  });

  it("shows images, refuses to garble non-text files and renders Markdown without running its scripts", async () => {
    await click(app, rowCss(join(vault, "picture.png")));
    await until(() => app.session.execute("return !!document.querySelector('.vault-image img[src^=\"data:image/png;base64,\"]')"), { what: "the image" });
    await click(app, rowCss(join(vault, "blob.bin")));
    await until(() => app.session.execute("return document.body.textContent.includes('This file is not text')"), { what: "the not-text state" });
    assert.match(await app.session.execute("return document.querySelector('.vault-editor .mono.secondary').textContent"), /utf-8/);
    await click(app, rowCss(join(vault, "unsafe.md")));
    await until(() => app.session.execute("return !!document.querySelector('.vault-preview h1')"), { what: "the preview" });
    await sleep(300);
    assert.equal(await app.session.execute("return window.__vaultXss ?? null"), null);
    assert.equal(await app.session.execute("return document.querySelector('.vault-preview [onerror], .vault-preview script')"), null);
  });

  it("moves by dragging in the tree and deletes after confirming", async () => {
    const todo = join(vault, "todo.txt");
    // Drag todo.txt onto the notes folder (HTML drag and drop, as the tree's handlers see it).
    await app.session.execute(
      `const [src, dest] = arguments;
       const from = document.querySelector('[data-tree-path="' + src + '"]');
       const to = document.querySelector('[data-tree-path="' + dest + '"]');
       const dt = new DataTransfer();
       from.dispatchEvent(new DragEvent('dragstart', { bubbles: true, dataTransfer: dt }));
       to.dispatchEvent(new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt }));
       to.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
       return true;`,
      [todo, join(vault, "notes")],
    );
    await until(() => exists(join(vault, "notes/todo.txt")), { what: "the moved file" });
    assert.equal(await exists(todo), false);

    const victim = join(vault, "fresh-from-outside.md");
    await until(() => app.session.execute(`return !!document.querySelector(arguments[0])`, [rowCss(victim)]), { what: "the victim row" });
    await click(app, rowCss(victim));
    await app.session.execute("document.querySelector('.vault-tree').focus(); return true;");
    await typeKeys(app, Key.Delete);
    await until(() => app.session.execute("return document.querySelector('[role=alertdialog], [role=dialog]')?.textContent.includes(\"Delete 'fresh-from-outside.md'?\")"), {
      what: "the delete dialog naming the file",
    });
    await confirmDialog(app);
    await until(async () => !(await exists(victim)), { what: "the deleted file" });
    await until(async () => !(await app.session.execute(`return !!document.querySelector(arguments[0])`, [rowCss(victim)])), { what: "the row gone" });
  });

  it("keeps the interface commands inside the active vault", async () => {
    const ok = await execute(app, "data", "vfs_get_file", { path: "notes/deep/nested/target-note.md" });
    assert.deepEqual(ok.ok && ok.value.content, "# Target\n");
    for (const path of ["../private/secret.txt", join(outside, "secret.txt"), "/etc/passwd", "notes/../../private/secret.txt", "escape/secret.txt"]) {
      const r = await execute(app, "data", "vfs_get_file", { path });
      assert.equal(r.ok, false, path);
      assert.equal(r.error, "Path is outside the active vault", path);
      assert.equal(r.status, 403, path);
    }
    const w = await execute(app, "data", "vfs_write_file", { path: "../private/planted.txt", content: "x" });
    assert.equal(w.status, 403);
    assert.equal(await exists(join(outside, "planted.txt")), false);

    const written = await execute(app, "data", "vfs_write_file", { path: "agent/out.md", content: "from the agent\n" });
    assert.ok(written.ok, JSON.stringify(written));
    assert.equal(await readFile(join(vault, "agent/out.md"), "utf8"), "from the agent\n");

    const found = await execute(app, "data", "vfs_search", { query: "?needle-4711", limit: 5 });
    assert.equal(found.value.results[0].lineNumber, 27);

    const opened = await execute(app, "editor", "open_file", { path: "agent/out.md" });
    assert.ok(opened.ok, JSON.stringify(opened));
    await until(async () => (await openPath(app)) === "agent/out.md", { what: "the agent's file open" });
    const inserted = await execute(app, "editor", "insert_block", { text: "## Inserted" });
    assert.ok(inserted.ok, JSON.stringify(inserted));
    await until(async () => (await editorText(app))?.includes("## Inserted"), { what: "the inserted block" });
    const state = await app.session.executeAsync("const d = arguments[0]; Promise.resolve(window.__TESSARYN_DESKTOP_CONTROL__.getState()).then(d)");
    assert.deepEqual(state.vault ?? state.data?.vault, { path: vault, open_file: join(vault, "agent/out.md"), dirty: true });
    assert.equal(await readFile(join(vault, "agent/out.md"), "utf8"), "from the agent\n");
  });

  it("passes axe and looks right in light and dark", async () => {
    await click(app, rowCss(join(vault, "notes/welcome.md")));
    await sleep(300);
    for (const theme of ["light", "dark"]) {
      await setTheme(app, theme);
      await sleep(300);
      console.log(`screenshot: ${await screenshot(app, `vault-${theme}`)}`);
    }
    await setTheme(app, "system");
    const violations = await axe(app, ".vault-screen");
    assert.deepEqual(violations, []);
  });
});

describe("vault screen without a vault", () => {
  let app;
  before(async () => {
    app = await launchApp();
  });
  after(async () => {
    await app?.close();
  });

  it("offers to open a folder, refuses file commands and opens a typed path", async () => {
    await goto(app, "/vault");
    await until(() => app.session.execute("return document.body.textContent.includes('Open a vault folder')"), { what: "the empty state" });
    const r = await execute(app, "data", "vfs_get_file", { path: "a.md" });
    assert.equal(r.ok, false);
    const folder = join(app.home, "made-by-agent");
    const made = await execute(app, "data", "vfs_create_vault", { path: folder });
    assert.deepEqual(made.value, { path: folder, created: true });
    await until(() => app.session.execute("return !!document.querySelector('.vault-screen')"), { what: "the workspace" });
    const list = await app.session.execute("return JSON.parse(localStorage.getItem('tessaryn:vaults-list'))");
    assert.deepEqual(list, [folder]);
    assert.equal(await app.session.execute("return localStorage.getItem('tessaryn:active-vault')"), folder);
    await rm(folder, { recursive: true, force: true });
  });
});
