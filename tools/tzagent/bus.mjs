// What an agent does with the desktop's command bus: when a run request carries the
// bus address and token (UI control on), read the command catalog and the interface
// state, open a new record form and fill one of its fields, each call shown in the
// chat as a tool step. The token is sent only to a loopback address.

const LOOPBACK = new Set(["127.0.0.1", "localhost", "[::1]"]);

export function busClientFor(body) {
  if (body.ui_bridge_enabled !== true) return null;
  const { desktop_bridge_url: url, desktop_bridge_token: token } = body;
  if (typeof url !== "string" || typeof token !== "string" || token === "") return null;
  let base;
  try {
    base = new URL(url);
  } catch {
    return null;
  }
  if (base.protocol !== "http:" || !LOOPBACK.has(base.hostname)) return null;
  const origin = base.origin;

  async function call(method, path, payload) {
    const res = await fetch(origin + path, {
      method,
      headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
      body: payload === undefined ? undefined : JSON.stringify(payload),
      signal: AbortSignal.timeout(20000),
    });
    let json = null;
    try {
      json = await res.json();
    } catch {
      // A body that is not JSON leaves json null; the status still tells.
    }
    return { status: res.status, body: json };
  }

  return {
    origin,
    // Commands that need an open form are unavailable until one opens: ask for all.
    catalog: () => call("GET", "/v1/commands?include_unavailable=true"),
    state: () => call("GET", "/v1/state"),
    execute: (domain, action, payload) =>
      call("POST", "/v1/commands/execute", { domain, action, payload, source: "tzagent", timeout_ms: 10000 }),
  };
}

// "form:open_new" from a descriptor written either way.
function commandId(d) {
  if (typeof d?.id === "string") return d.id;
  if (typeof d?.domain === "string" && typeof d?.action === "string") return `${d.domain}:${d.action}`;
  return null;
}

// Record forms in a state snapshot: any object holding `fields` (an array of field
// objects or an object keyed by field name), wherever it sits.
export function findForms(state, out = [], depth = 0) {
  if (!state || typeof state !== "object" || depth > 8) return out;
  if (Array.isArray(state)) {
    for (const item of state) findForms(item, out, depth + 1);
    return out;
  }
  if (state.fields && typeof state.fields === "object") {
    const fields = Array.isArray(state.fields)
      ? state.fields
          .filter((f) => f && typeof f === "object")
          .map((f) => ({ ...f, name: f.name ?? f.key ?? f.id }))
          .filter((f) => typeof f.name === "string")
      : Object.entries(state.fields).map(([name, v]) => (v && typeof v === "object" ? { ...v, name } : { name, value: v }));
    out.push({ form: state, fields });
  }
  for (const [k, v] of Object.entries(state)) if (k !== "fields") findForms(v, out, depth + 1);
  return out;
}

// "set title to Quarterly plan" (quotes optional) names the field and the value.
export function parseFillRequest(input) {
  const m = /\bset\s+(?:the\s+)?["']?([\w.-]+)["']?(?:\s+field)?\s+to\s+(.+?)\s*$/i.exec(input);
  if (!m) return null;
  return { field: m[1], value: m[2].replace(/^["'](.*)["']$/, "$1") };
}

// A new-record form named in the input ("new contact"), as the entity of form:open_new.
export function parseEntity(input) {
  return /\bnew\s+([a-z][\w-]*)/i.exec(input)?.[1]?.toLowerCase() ?? null;
}

function pickField(fields, wanted) {
  if (wanted) return fields.find((f) => f.name.toLowerCase() === wanted.toLowerCase()) ?? null;
  const editable = fields.filter((f) => f.readonly !== true && f.readOnly !== true && f.disabled !== true);
  return editable.find((f) => !f.type || /text|string/.test(String(f.type))) ?? editable[0] ?? null;
}

// The schema's allowed value for a word of the input: "contact" names "contacts".
function matchEnum(prop, word) {
  const values = Array.isArray(prop?.enum) ? prop.enum.filter((v) => typeof v === "string") : null;
  if (!values) return null;
  const w = word.toLowerCase();
  return values.find((v) => [w, `${w}s`, `${w}es`, w.replace(/y$/, "ies")].includes(v.toLowerCase())) ?? null;
}

function formIdOf(form) {
  for (const key of ["form_id", "formId", "id"]) if (typeof form[key] === "string") return form[key];
  return null;
}

function schemaKeys(descriptor) {
  const props = descriptor?.payloadSchema?.properties;
  return props && typeof props === "object" ? Object.keys(props) : [];
}

function outcome(res, describe) {
  const ok = res.status >= 200 && res.status < 300 && res.body?.ok !== false;
  const error = res.body?.error ?? `status ${res.status}`;
  return ok ? { result: describe(res.body), error: false } : { result: `failed: ${error}`, error: true };
}

export async function driveDesktop(ctx, run, trace, step) {
  const bus = run.bus;
  const record = (what, res) => run.bus_calls.push({ what, status: res.status, ok: res.body?.ok ?? null });
  const done = [];
  let n = 0;
  const id = () => `step_${++n}`;

  let descriptors = [];
  const cat = await step(ctx, trace, { id: id(), tool: "desktop.catalog", preview: { method: "GET", path: "/v1/commands?include_unavailable=true" }, iteration: 0 }, async () => {
    const res = await bus.catalog();
    record("catalog", res);
    descriptors = Array.isArray(res.body?.data?.commands) ? res.body.data.commands : [];
    return outcome(res, () => `${descriptors.length} commands: ${descriptors.map(commandId).filter(Boolean).slice(0, 8).join(", ")}`);
  });
  done.push(cat.error ? "could not read the command catalog" : `read the command catalog (${descriptors.length} commands)`);
  const byId = new Map(descriptors.map((d) => [commandId(d), d]));

  let state = null;
  const st = await step(ctx, trace, { id: id(), tool: "desktop.state", preview: { method: "GET", path: "/v1/state" }, iteration: 0 }, async () => {
    const res = await bus.state();
    record("state", res);
    state = res.body?.data ?? null;
    return outcome(res, (b) => `route ${JSON.stringify(b?.data?.route ?? null)}, ${findForms(state).length} open form(s)`);
  });
  done.push(st.error ? "could not read the interface state" : "read the interface state");

  const wanted = parseFillRequest(run.input);
  let forms = findForms(state);
  if (forms.length === 0 && byId.has("form:open_new")) {
    const desc = byId.get("form:open_new");
    const payload = { ...(Array.isArray(desc.examples) && desc.examples[0] && typeof desc.examples[0] === "object" ? desc.examples[0] : {}) };
    const entity = parseEntity(run.input);
    if (entity) {
      const key = schemaKeys(desc).find((k) => ["entity", "table", "type", "object", "kind"].includes(k));
      if (key) payload[key] = matchEnum(desc.payloadSchema.properties[key], entity) ?? payload[key] ?? entity;
    }
    const opened = await step(ctx, trace, { id: id(), tool: "form:open_new", preview: payload, iteration: 0 }, async () => {
      const res = await bus.execute("form", "open_new", payload);
      record("form:open_new", res);
      return outcome(res, (b) => `opened ${JSON.stringify(b?.data ?? null)}`);
    });
    done.push(opened.error ? `could not open a new form (${opened.result})` : "opened a new record form");
    if (!opened.error) {
      // The form mounts after the command answers; look again until it shows.
      for (let i = 0; i < 20 && forms.length === 0 && !ctx.closed(); i++) {
        const res = await bus.state();
        record("state", res);
        forms = findForms(res.body?.data ?? null);
        if (forms.length === 0) await ctx.sleep(100);
      }
    }
  }

  const target = forms[0];
  const field = target ? pickField(target.fields, wanted?.field) : null;
  if (!field || !byId.has("form:set_field")) {
    done.push(target ? `found no field to fill${wanted ? ` named ${wanted.field}` : ""}` : "found no open record form to fill");
    return done;
  }
  const value = wanted?.value ?? "Filled in by tzagent";
  const payload = { field: field.name, value };
  const formId = formIdOf(target.form);
  const keys = schemaKeys(byId.get("form:set_field"));
  for (const key of ["form_id", "formId"]) if (formId && keys.includes(key)) payload[key] = formId;
  const set = await step(ctx, trace, { id: id(), tool: "form:set_field", preview: payload, iteration: 0 }, async () => {
    const res = await bus.execute("form", "set_field", payload);
    record("form:set_field", res);
    return outcome(res, () => `${field.name} = ${JSON.stringify(value)}`);
  });
  done.push(set.error ? `could not set ${field.name} (${set.result})` : `set the field ${field.name} to "${value}"`);
  return done;
}
