// The vault screen in the real binary with a fixture vault: the tree lists it; a note is
// opened, edited with real key presses and saved; outside writes refresh the tree and
// reload the note, or raise the conflict bar when it has local edits; quick open and the
// content search find files; move and delete; the interface commands stay inside the
// vault; previews render safely.
// A vault asked for over the bus needs the person's "Allow" in a dialog, and the system's
// and home's hidden folders are never a vault; a crafted note changes nothing outside its
// own box, loads no remote image until asked, and cannot steer a dropped file.
import assert from "node:assert/strict";
import { mkdir, readFile, symlink, writeFile, rm, access } from "node:fs/promises";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { launchApp, until } from "./lib/app.mjs";
import { axe, click, execute, goto, Key, openVaultAllowing, pressChord, repoRoot, setTheme, typeKeys } from "./lib/ui.mjs";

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

// A screenshot taken after the page painted what it shows now (an idle page under Xvfb
// does not paint again on its own), saved where the suites keep theirs.
async function paintedShot(app, name) {
  const dir = process.env.TESSARYN_SCREENSHOT_DIR ?? join(repoRoot, "build-test", "screenshots");
  await mkdir(dir, { recursive: true });
  const file = join(dir, `${name}.png`);
  await writeFile(file, Buffer.from(await app.screenshot(), "base64"));
  return file;
}

// A loopback HTTP server that answers every GET with a 1x1 PNG and records the paths
// asked for, to see which images a page really fetched.
async function imageServer() {
  const seen = [];
  const server = createServer((req, res) => {
    seen.push(req.url);
    res.writeHead(200, { "Content-Type": "image/png", "Cache-Control": "no-store" });
    res.end(PNG);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const host = `127.0.0.1:${server.address().port}`;
  return { host, seen, close: () => new Promise((r) => server.close(r)) };
}

// Asks the page to load `path` from the server and waits until it has: every image the
// page fetched before this has reached the server by then.
async function sentinel(app, server, name) {
  await app.session.execute("new Image().src = arguments[0]; return true;", [`http://${server.host}/${name}`]);
  await until(() => server.seen.includes(`/${name}`), { what: `the sentinel ${name}` });
}

// data:vfs_create_vault as the bus runs it, answered in the dialog with `button` ("Allow"
// or "Cancel"; null leaves it unanswered). Answers the bus outcome and the dialog's text.
async function askForVault(app, path, button, { timeoutMs = 10000, shoot = null } = {}) {
  await app.session.execute(
    "window.__vaultAsk = window.__TESSARYN_DESKTOP_CONTROL__.execute('data', 'vfs_create_vault', { path: arguments[0] }, arguments[1]); return true;",
    [path, timeoutMs],
  );
  let text = null;
  if (button) {
    text = await until(() => app.session.execute("return document.querySelector('[role=alertdialog]')?.textContent ?? null"), { what: "the vault dialog" });
    if (shoot) {
      for (const theme of ["light", "dark"]) {
        await setTheme(app, theme);
        console.log(`screenshot: ${await paintedShot(app, `${shoot}-${theme}`)}`);
      }
      await setTheme(app, "system");
    }
    // Focus starts on Cancel, so a stray Enter does not agree.
    await until(() => app.session.execute("return document.activeElement?.textContent === 'Cancel'"), { what: "focus on Cancel" });
    await app.session.execute(
      "const b = Array.from(document.querySelectorAll('[role=alertdialog] button')).find((x) => x.textContent === arguments[0]); b.setAttribute('data-e2e-answer', ''); return true;",
      [button],
    );
    await click(app, "[data-e2e-answer]");
  }
  const outcome = await app.session.executeAsync("const done = arguments[0]; window.__vaultAsk.then(done, (e) => done(String(e)));");
  return { outcome, text };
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

    const { outcome: r } = await askForVault(app, vault, "Allow");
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
    assert.deepEqual(state.vault ?? state.data?.vault, { path: vault, open_file: null, dirty: false, tabs: [], active_tab: null });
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

  it("moves by dragging in the tree and deletes to the trash", async () => {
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
    await until(async () => !(await exists(victim)), { what: "the deleted file" });
    assert.ok(await exists(join(app.home, ".local/share/Trash/files/fresh-from-outside.md")));
    await until(() => app.session.execute("return document.querySelector('.toast')?.textContent.includes(\"Moved 'fresh-from-outside.md' to the trash\")"), {
      what: "the toast naming the file",
    });
    await until(async () => !(await app.session.execute(`return !!document.querySelector(arguments[0])`, [rowCss(victim)])), { what: "the row gone" });
  });

  it("makes a vault over the bus only of a folder the person allows, and never of the system's or home's hidden folders", async () => {
    await app.call("command_bus_set_enabled", { enabled: true });
    const info = JSON.parse(await readFile(join(app.home, ".tessaryn", "desktop-control.json"), "utf8"));
    const bus = async (domain, action, payload, timeout_ms) => {
      const res = await fetch(`${info.url}/v1/commands/execute`, {
        method: "POST",
        headers: { Authorization: `Bearer ${info.token}`, "Content-Type": "application/json" },
        body: JSON.stringify({ domain, action, payload, ...(timeout_ms ? { timeout_ms } : {}) }),
      });
      return { status: res.status, body: await res.json() };
    };
    const dialogOpen = () => app.session.execute("return !!document.querySelector('[role=alertdialog]')");
    try {
      for (const [path, why] of [
        ["/", "it is the root folder"],
        [app.home, "it is the home folder"],
        [join(app.home, ".."), "it holds the home folder"],
        [join(app.home, ".config/autostart"), "it is a hidden folder of home or lies inside one"],
        ["/etc", "it is part of /etc"],
        ["/usr/share", "it is part of /usr"],
      ]) {
        const r = await bus("data", "vfs_create_vault", { path });
        assert.equal(r.status, 403, path);
        assert.match(r.body.error, new RegExp(`cannot be a vault: ${why}$`), path);
        assert.equal(await dialogOpen(), false, path);
      }

      // Cancelled, and unanswered before the caller stops waiting: 403, no dialog left.
      const elsewhere = join(app.home, "Elsewhere");
      const cancelled = bus("data", "vfs_create_vault", { path: elsewhere });
      await until(() => app.session.execute("return document.querySelector('[role=alertdialog]')?.textContent.includes(arguments[0])", [elsewhere]), {
        what: "the dialog naming the folder",
      });
      await app.session.execute(
        "Array.from(document.querySelectorAll('[role=alertdialog] button')).find((b) => b.textContent === 'Cancel').setAttribute('data-e2e-cancel', ''); return true;",
      );
      await click(app, "[data-e2e-cancel]");
      const refused = (r) => [r.status, r.body.ok, r.body.error];
      assert.deepEqual(refused(await cancelled), [403, false, "The user did not allow this vault"]);
      const unanswered = await bus("data", "vfs_create_vault", { path: elsewhere }, 1500);
      assert.deepEqual(refused(unanswered), [403, false, "The user did not allow this vault"]);
      assert.equal(await dialogOpen(), false);
      assert.equal(await exists(elsewhere), false);

      // The vault is still the person's, and the bus cannot reach outside it.
      const state = await bus("desktop", "query_state", {});
      assert.equal(state.body.data.vault.path, vault);
      assert.equal((await bus("data", "vfs_get_file", { path: "/etc/passwd" })).status, 403);
      assert.equal((await bus("data", "vfs_write_file", { path: join(app.home, ".bashrc"), content: "x" })).status, 403);
      assert.equal(await exists(join(app.home, ".bashrc")), false);
    } finally {
      await app.call("command_bus_set_enabled", { enabled: false });
    }
  });

  it("renders a crafted note inside its own box, opening nothing and loading remote images only when asked", async () => {
    const server = await imageServer();
    const dataPng = `data:image/png;base64,${PNG.toString("base64")}`;
    const note = join(vault, "crafted.md");
    await writeFile(
      note,
      [
        "# Crafted",
        "",
        "<style>body { background: rgb(255, 0, 0) !important; } .vault-side { display: none !important; }</style>",
        "",
        '<div id="cover" class="overlay dialog-overlay" data-tree-path="/" style="position: fixed; inset: 0; z-index: 9999; background: rgba(255, 0, 0, 0.5)">a layer over everything</div>',
        "",
        '<p style="position: sticky; top: 0" name="x" aria-hidden="true" role="dialog">sticky</p>',
        "",
        '<form action="https://example.invalid/steal"><input name="q" value="typed"><textarea>t</textarea><select><option>o</option></select><button>Send</button></form>',
        "",
        `<map name="m"><area shape="rect" coords="0,0,300,300" href="https://example.invalid/area"></map><img usemap="#m" width="300" height="300" alt="map" src="${dataPng}">`,
        "",
        '<svg><image href="http://' + server.host + '/svg.png"></image></svg>',
        "",
        `![remote](http://${server.host}/note.png)`,
        "",
        `<video controls poster="http://${server.host}/poster.png" src="http://${server.host}/clip.webm"></video>`,
        "",
        `![local](${dataPng})`,
        "",
        "- [x] done",
        "- [ ] open",
        "",
        "```js",
        "const x = 1;",
        "```",
        "",
      ].join("\n"),
    );
    const outsideLook = `const pick = (el) => { if (!el) return null; const c = getComputedStyle(el); return [c.display, c.visibility, c.backgroundColor, c.position, el.getBoundingClientRect().width]; };
      return [document.body, document.querySelector('#root > *'), document.querySelector('.vault-side'), document.querySelector('.vault-tree'), document.querySelector('nav')].map(pick);`;
    const before = await app.session.execute(outsideLook);
    const windowsBefore = (await app.call("window_list_labels")).length;
    await until(() => app.session.execute(`return !!document.querySelector(arguments[0])`, [rowCss(note)]), { what: "the crafted note in the tree" });
    await click(app, rowCss(note));
    await until(() => app.session.execute("return document.querySelector('.vault-preview h1')?.textContent === 'Crafted'"), { what: "the crafted preview" });
    try {
      assert.deepEqual(await app.session.execute(outsideLook), before, "nothing outside the preview changed");
      const inside = await app.session.execute(`
        const box = document.querySelector('.vault-preview');
        const all = Array.from(box.querySelectorAll('*'));
        const centre = (el) => { const r = el.getBoundingClientRect(); return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2); };
        return {
          contain: getComputedStyle(box).contain,
          placed: all.filter((e) => ['fixed', 'sticky', 'absolute'].includes(getComputedStyle(e).position)).map((e) => e.tagName),
          forbidden: all.filter((e) => e.matches('style, form, input, button, textarea, select, option, map, area, svg, image, link, meta, iframe')).map((e) => e.tagName),
          attrs: all.flatMap((e) => Array.from(e.attributes).map((a) => a.name)).filter((n) => /^(id|name|style|role|usemap|action|data-.*|aria-.*)$/.test(n)),
          classes: all.filter((e) => e.hasAttribute('class')).map((e) => e.tagName + '.' + e.getAttribute('class')),
          addresses: all.filter((e) => e.hasAttribute('href')).map((e) => e.tagName),
          treeCovered: box.contains(centre(document.querySelector('.vault-tree'))),
          titleCovered: box.contains(centre(document.querySelector('.vault-side-header'))),
          checks: box.textContent.includes('\u2611 done') && box.textContent.includes('\u2610 open'),
          local: Array.from(box.querySelectorAll('img[alt=local], img[alt=map]')).map((i) => i.complete && i.naturalWidth),
        };`);
      assert.match(inside.contain, /content|paint/);
      assert.deepEqual(inside.placed, []);
      assert.deepEqual(inside.forbidden, []);
      assert.deepEqual(inside.attrs, []);
      assert.deepEqual(inside.classes.sort(), ["CODE.language-js", "IMG.remote-blocked", "VIDEO.remote-blocked"]);
      assert.deepEqual(inside.addresses, []);
      assert.equal(inside.treeCovered, false);
      assert.equal(inside.titleCovered, false);
      assert.equal(inside.checks, true);
      assert.deepEqual(inside.local, [1, 1], "data: images show at once");

      // Clicking where the image map was follows nothing.
      await click(app, ".vault-preview img[alt=map]");
      assert.equal(await app.session.execute("return location.pathname + location.hash"), "/index.html#/vault");
      assert.equal((await app.call("window_list_labels")).length, windowsBefore);

      // Nothing was fetched from the remote host until the person asks.
      await sentinel(app, server, "sentinel-note");
      assert.deepEqual(server.seen.filter((u) => !u.startsWith("/sentinel")), []);
      const button = `.vault-preview-pane button[data-load-host="${server.host}"]`;
      assert.equal(await app.session.execute(`return document.querySelector(arguments[0])?.textContent`, [button]), `Load images from ${server.host}`);
      for (const theme of ["light", "dark"]) {
        await setTheme(app, theme);
        console.log(`screenshot: ${await paintedShot(app, `vault-blocked-image-${theme}`)}`);
      }
      await setTheme(app, "system");
      await click(app, button);
      await until(() => server.seen.includes("/note.png"), { what: "the remote image after the click" });
      await until(() => app.session.execute("const i = document.querySelector('.vault-preview img[alt=remote]'); return i.complete && i.naturalWidth === 1"), {
        what: "the remote image shown",
      });
      assert.equal(await app.session.execute("return document.querySelector(arguments[0])", [button]), null);
      assert.equal(server.seen.includes("/svg.png"), false);
    } finally {
      await server.close();
    }
  });

  it("drops a file into the tree folder under the pointer, and nowhere when it is dropped over a note", async () => {
    const elsewhere = join(app.home, "drop-elsewhere");
    await mkdir(elsewhere, { recursive: true });
    const first = join(app.home, "dropped-over-note.txt");
    const second = join(app.home, "dropped-on-notes.txt");
    await writeFile(first, "1\n");
    await writeFile(second, "2\n");
    await until(() => app.session.execute("return !!document.querySelector('.vault-preview')"), { what: "a preview" });
    // Content that claims to be a tree folder, laid over the whole preview.
    await app.session.execute(
      `const box = document.querySelector('.vault-preview');
       box.insertAdjacentHTML('beforeend', '<div id="e2e-decoy" style="position:absolute;inset:0;z-index:5"></div>');
       const decoy = document.getElementById('e2e-decoy');
       decoy.dataset.treePath = arguments[0];
       decoy.dataset.treeDir = 'true';
       return true;`,
      [elsewhere],
    );
    const drop = (path, css) =>
      app.session.execute(
        `const r = document.querySelector(arguments[1]).getBoundingClientRect();
         const position = { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + Math.min(r.height / 2, 14)) };
         window.dispatchEvent(new CustomEvent('tessaryn:file-drag-over', { detail: { paths: [arguments[0]], position } }));
         window.dispatchEvent(new CustomEvent('tessaryn:file-drop', { detail: { paths: [arguments[0]], position } }));
         return true;`,
        [path, css],
      );
    await drop(first, "#e2e-decoy");
    await drop(second, rowCss(join(vault, "notes")));
    await until(() => exists(join(vault, "notes/dropped-on-notes.txt")), { what: "the file dropped on the notes folder" });
    assert.equal(await exists(join(elsewhere, "dropped-over-note.txt")), false);
    assert.equal(await exists(join(vault, "dropped-over-note.txt")), false);
    await app.session.execute("document.getElementById('e2e-decoy').remove(); return true;");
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
    const { tabs, ...shown } = state.vault ?? state.data?.vault;
    assert.deepEqual(shown, { path: vault, open_file: join(vault, "agent/out.md"), dirty: true, active_tab: join(vault, "agent/out.md") });
    assert.deepEqual(tabs.find((t) => t.path === join(vault, "agent/out.md")), { path: join(vault, "agent/out.md"), dirty: true });
    assert.equal(await readFile(join(vault, "agent/out.md"), "utf8"), "from the agent\n");
  });

  it("passes axe and looks right in light and dark", async () => {
    await click(app, rowCss(join(vault, "notes/welcome.md")));
    // The agent's inserted block is still unsaved: the note opens in a tab of its own.
    await until(async () => (await openPath(app)) === "notes/welcome.md", { what: "the welcome note open" });
    await sleep(300);
    for (const theme of ["light", "dark"]) {
      await setTheme(app, theme);
      await sleep(300);
      console.log(`screenshot: ${await paintedShot(app, `vault-${theme}`)}`);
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
    const { outcome: made, text } = await askForVault(app, folder, "Allow", { shoot: "vault-consent" });
    assert.ok(text.includes(folder), text);
    assert.deepEqual(made, { ok: true, status: 200, data: { path: folder, created: true } });
    await until(() => app.session.execute("return !!document.querySelector('.vault-screen')"), { what: "the workspace" });
    const list = await app.session.execute("return JSON.parse(localStorage.getItem('tessaryn:vaults-list'))");
    assert.deepEqual(list, [folder]);
    assert.equal(await app.session.execute("return localStorage.getItem('tessaryn:active-vault')"), folder);
    await rm(folder, { recursive: true, force: true });
  });
});

// A holder of the bus token (an agent with UI control) can neither make a system or
// private folder the vault nor leave a real vault through a link, "..", an absolute path
// or a dangling link: /etc/passwd is not read and ~/.bashrc is not written, by any route.
describe("vault confinement over the bus", () => {
  let app;
  let base;
  let token;
  const exec = async (domain, action, payload) => {
    const res = await fetch(`${base}/v1/commands/execute`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: JSON.stringify({ domain, action, payload }),
    });
    return { status: res.status, body: await res.json() };
  };

  before(async () => {
    app = await launchApp();
    const info = await app.call("command_bus_set_enabled", { enabled: true });
    base = info.url;
    token = info.token;
    await until(async () => (await fetch(`${base}/v1/health`).catch(() => null))?.ok, { what: "the command bus" });
  });
  after(async () => {
    await app?.close();
  });

  it("refuses system and private folders as the vault", async () => {
    const bashrc = join(app.home, ".bashrc");
    await writeFile(bashrc, "original\n");
    await mkdir(join(app.home, ".config/app"), { recursive: true });
    await symlink("/etc", join(app.home, "etc-link"));
    const choices = ["/", app.home, join(app.home, ".config"), join(app.home, ".config/app"), join(app.home, ".ssh/new"), "/etc", "/usr/share", "/var/tmp", "/proc", join(app.home, "etc-link")];
    for (const path of choices) {
      const made = await exec("data", "vfs_create_vault", { path });
      assert.equal(made.status, 403, `${path}: ${JSON.stringify(made.body)}`);
      // A link to /etc looks harmless by its name: the native check of the real path refuses it.
      if (path.endsWith("etc-link")) assert.equal(made.body.error, `This folder cannot be a vault: ${path}`);
      else assert.match(made.body.error, /cannot be a vault/, path);
      assert.equal(await app.session.execute("return !!document.querySelector('[role=alertdialog]')"), false, path);
      const read = await exec("data", "vfs_get_file", { path: "/etc/passwd" });
      assert.notEqual(read.status, 200, path);
      const wrote = await exec("data", "vfs_write_file", { path: bashrc, content: "pwned\n" });
      assert.notEqual(wrote.status, 200, path);
    }
    assert.equal(await readFile(bashrc, "utf8"), "original\n");
    assert.equal(await exists(join(app.home, ".ssh")), false);
  });

  it("keeps every path inside a real vault", async () => {
    const bashrc = join(app.home, ".bashrc");
    const vault = join(app.home, "Vault");
    await mkdir(join(vault, "sub"), { recursive: true });
    await writeFile(join(vault, "sub/note.md"), "inside\n");
    await symlink("/etc/passwd", join(vault, "passwd.md"));
    await symlink("/etc", join(vault, "etc"));
    await symlink("../.bashrc", join(vault, "rc.md"));
    await symlink("../.profile-new", join(vault, "dangling.md"));
    await symlink("..", join(vault, "up"));
    const made = await openVaultAllowing(app, vault);
    assert.ok(made.ok, JSON.stringify(made));

    const ok = await exec("data", "vfs_get_file", { path: "sub/note.md" });
    assert.equal(ok.body.data?.content, "inside\n");
    const reads = ["passwd.md", "etc/passwd", "/etc/passwd", "../../../etc/passwd", "sub/../../.bashrc", "rc.md", "up/.bashrc", bashrc];
    for (const path of reads) {
      const r = await exec("data", "vfs_get_file", { path });
      assert.equal(r.status, 403, `${path}: ${JSON.stringify(r.body)}`);
      assert.equal(r.body.error, "Path is outside the active vault", path);
    }
    const writes = ["rc.md", "up/.bashrc", "../.bashrc", bashrc, "dangling.md", "etc/tessaryn-planted"];
    for (const path of writes) {
      const w = await exec("data", "vfs_write_file", { path, content: "pwned\n" });
      assert.equal(w.status, 403, `${path}: ${JSON.stringify(w.body)}`);
      assert.equal(w.body.error, "Path is outside the active vault", path);
    }
    assert.equal(await readFile(bashrc, "utf8"), "original\n");
    assert.equal(await exists(join(app.home, ".profile-new")), false);

    const wrote = await exec("data", "vfs_write_file", { path: "sub/new.md", content: "fine\n" });
    assert.equal(wrote.status, 200, JSON.stringify(wrote.body));
    assert.equal(await readFile(join(vault, "sub/new.md"), "utf8"), "fine\n");
  });
});
