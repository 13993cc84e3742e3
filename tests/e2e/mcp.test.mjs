// `tessaryn-desktop --mcp` against the real application: a second process of the same
// binary speaks the Model Context Protocol on its standard input/output, finds the running
// instance through the control file in HOME and drives the interface through its command
// bus; the effects are read back from the page. Without an instance it still initialises
// and says, for each request that needs one, that none runs and how to start it.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { binaryPath, launchApp, until } from "./lib/app.mjs";
import { McpClient } from "./lib/mcp.mjs";

const NO_INSTANCE = /^No Tessaryn Desktop instance is running \(.+\)\. Start Tessaryn Desktop \(run tessaryn-desktop\)/;

// Every line on standard output is one JSON-RPC 2.0 message.
function assertOnlyProtocol(client) {
  assert.ok(client.lines.length > 0);
  for (const line of client.lines) {
    const m = JSON.parse(line);
    assert.equal(m.jsonrpc, "2.0", line);
  }
}

describe("--mcp with the application running", () => {
  let app;
  let mcp;
  const page = (script, args = []) => app.session.execute(script, args);

  before(async () => {
    app = await launchApp();
    await until(() => app.call("command_bus_get_info").then((i) => i.port > 0), { what: "the command bus" });
    mcp = McpClient.start(binaryPath(), { ...process.env, HOME: app.home });
  });
  after(async () => {
    if (mcp) {
      const { code } = await mcp.close();
      assert.equal(code, 0, mcp.stderr);
      assertOnlyProtocol(mcp);
    }
    await app?.close();
  });

  it("initialises and lists the bus catalog as tools", async () => {
    const init = await mcp.initialize("2025-11-25");
    assert.equal(init.protocolVersion, "2025-11-25");
    assert.deepEqual(Object.keys(init.capabilities).sort(), ["resources", "tools"]);
    assert.deepEqual((await mcp.request("ping")).result, {});

    const { tools } = await mcp.call("tools/list");
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    for (const name of ["desktop_navigate", "desktop_query_state", "form_open_new", "form_set_field", "table_sort"]) {
      assert.ok(byName[name], `${name} in ${tools.map((t) => t.name).join(",")}`);
      assert.equal(byName[name].inputSchema.type, "object", name);
    }
    assert.deepEqual(byName.form_open_new.inputSchema.properties.entity.enum, ["contacts", "companies", "deals"]);
    assert.match(byName.desktop_query_state.description, /Tier 0/);
    assert.match(byName.data_mutate_record.description, /Tier 3: restricted/);
  });

  it("reports the bus's refusal while UI control is off", async () => {
    const r = await mcp.call("tools/call", { name: "desktop_navigate", arguments: { route: "/records/contacts" } });
    assert.deepEqual(r, {
      content: [
        {
          type: "text",
          text: "HTTP 403: UI control is disabled. Enable 'Allow UI Control' in Tessaryn Desktop before executing commands.",
        },
      ],
      isError: true,
    });
  });

  it("navigates and opens a record form through tools/call, seen in the page and in tessaryn://state", async () => {
    await app.call("command_bus_set_enabled", { enabled: true });
    const nav = await mcp.call("tools/call", { name: "desktop_navigate", arguments: { route: "/records/contacts" } });
    assert.equal(nav.isError, false, JSON.stringify(nav));
    await until(() => page("return !!document.querySelector('.nav-item[data-screen=records][aria-current=page]')"), { what: "the records screen" });

    const opened = await mcp.call("tools/call", { name: "form_open_new", arguments: { entity: "contacts" } });
    assert.equal(opened.isError, false, JSON.stringify(opened));
    const { form_id } = JSON.parse(opened.content[0].text);
    assert.match(form_id, /^form-contacts-/);
    assert.equal(opened.structuredContent.form_id, form_id);
    await until(() => page(`return !!document.querySelector('[data-form-id="${form_id}"]')`), { what: "the form in the page" });

    const set = await mcp.call("tools/call", { name: "form_set_field", arguments: { form_id, field: "first_name", value: "Ada" } });
    assert.equal(set.isError, false, JSON.stringify(set));

    const { contents } = await mcp.call("resources/read", { uri: "tessaryn://state" });
    assert.equal(contents.length, 1);
    assert.equal(contents[0].uri, "tessaryn://state");
    assert.equal(contents[0].mimeType, "application/json");
    const state = JSON.parse(contents[0].text);
    assert.equal(state.route, "/records/contacts");
    assert.deepEqual(state.forms.map((f) => [f.form_id, f.entity, f.dirty]), [[form_id, "contacts", true]]);

    // A failure of the command itself comes back as the tool's error, with the bus's status.
    const bad = await mcp.call("tools/call", { name: "table_sort", arguments: { column: "shoe_size", direction: "asc" } });
    assert.equal(bad.isError, true);
    assert.match(bad.content[0].text, /^HTTP 400: Unknown column 'shoe_size'/);
  });

  it("answers JSON-RPC errors for unknown methods and malformed lines", async () => {
    assert.equal((await mcp.request("prompts/list")).error.code, -32601);
    assert.equal((await mcp.raw("{not json")).error.code, -32700);
    assert.equal((await mcp.raw("[]")).error.code, -32600);
  });
});

describe("--mcp with no instance running", () => {
  let home;
  before(async () => {
    home = await mkdtemp(join(tmpdir(), "tessaryn-e2e-mcp-"));
  });
  after(async () => {
    await rm(home, { recursive: true, force: true });
  });

  it("initialises, then says that no instance runs and how to start one", async () => {
    const mcp = McpClient.start(binaryPath(), { ...process.env, HOME: home, DISPLAY: "" });
    const init = await mcp.initialize("2024-11-05");
    assert.equal(init.protocolVersion, "2024-11-05");
    const list = await mcp.request("tools/list");
    assert.equal(list.error.code, -32000);
    assert.match(list.error.message, NO_INSTANCE);
    const call = await mcp.call("tools/call", { name: "desktop_navigate", arguments: { route: "/" } });
    assert.equal(call.isError, true);
    assert.match(call.content[0].text, NO_INSTANCE);
    const { code } = await mcp.close();
    assert.equal(code, 0, mcp.stderr);
    assertOnlyProtocol(mcp);
  });
});
