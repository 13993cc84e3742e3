import { describe, expect, it } from "vitest";

import { composeRunRequest, FORMER_SESSION_HEADER, type RunRequestInput, syncUrl, workingDirectory } from "./compose";

const NOW = new Date("2026-03-01T10:00:00.000Z");

function input(over: Partial<RunRequestInput> = {}, chat: Partial<RunRequestInput["chat"]> = {}): RunRequestInput {
  return {
    chat: { id: "chat-1", ...chat },
    message: { text: "hello", tempId: "tmp-1" },
    accessToken: "acc",
    apiUrl: null,
    session: null,
    uiContext: { route: "/agent" },
    osTarget: "linux",
    activeVault: null,
    vaultsList: null,
    gatewayPort: { kept: null, stored: null },
    now: NOW,
    ...over,
  };
}

describe("run request composition", () => {
  it.each([
    { model: undefined, sent: "gemini-flash-lite-latest", agent: null },
    { model: 42, sent: "gemini-flash-lite-latest", agent: null },
    { model: "", sent: "gemini-flash-lite-latest", agent: null },
    { model: "orchestrator", sent: "gemini-flash-lite-latest", agent: null },
    { model: "aia_sales", sent: "gemini-flash-lite-latest", agent: "aia_sales" },
    { model: "claude-x", sent: "claude-x", agent: null },
  ])("model $model is sent as $sent with agent $agent", ({ model, sent, agent }) => {
    const { body } = composeRunRequest(input({}, { model }));
    expect(body.model).toBe(sent);
    expect(body.agent_id).toBe(agent);
    expect(body.profile).toBe(agent);
  });

  it("prefers the chat's agent id over an aia_ model", () => {
    const { body } = composeRunRequest(input({}, { model: "aia_sales", agentId: "agent-7" }));
    expect([body.agent_id, body.profile]).toEqual(["agent-7", "agent-7"]);
  });

  it.each([
    { provider: undefined, kept: 9100, stored: 9200, port: 8650 },
    { provider: "tzagent", kept: 9100, stored: 9200, port: 8650 },
    { provider: "Tessaryn", kept: 9100, stored: 9200, port: 8650 },
    { provider: "gateway", kept: 9100, stored: 9200, port: 9100 },
    { provider: "gateway", kept: null, stored: 9200, port: 9200 },
    { provider: "gateway", kept: null, stored: null, port: 8650 },
    { provider: "gateway", kept: 0, stored: 70000, port: 8650 },
  ])("provider $provider (kept $kept, stored $stored) runs on port $port", ({ provider, kept, stored, port }) => {
    const req = composeRunRequest(input({ gatewayPort: { kept, stored } }, { provider }));
    expect(req.url).toBe(`http://127.0.0.1:${port}/v1/runs`);
  });

  it.each([
    { provider: undefined, sessionId: "s-1", headers: true },
    { provider: "tzagent", sessionId: "s-1", headers: true },
    { provider: "tessaryn-agent", sessionId: "s-1", headers: true },
    { provider: "gateway", sessionId: "s-1", headers: false },
    { provider: "tzagent", sessionId: null, headers: false },
    { provider: "tzagent", sessionId: "  ", headers: false },
  ])("session headers for provider $provider and session $sessionId: $headers", ({ provider, sessionId, headers }) => {
    const req = composeRunRequest(input({}, { provider, sessionId }));
    expect(req.headers["X-TZAgent-Session-Id"]).toBe(headers ? "s-1" : undefined);
    expect(req.headers[FORMER_SESSION_HEADER]).toBe(headers ? "s-1" : undefined);
    // Without a session of its own the chat id stands in, in the body and the payload.
    const expected = headers ? "s-1" : sessionId === "s-1" ? "s-1" : "chat-1";
    expect(req.actualSessionId).toBe(expected);
    expect(req.body.session_id).toBe(expected);
  });

  it.each([
    { api: null, sync: "http://localhost:8010/v1" },
    { api: "   ", sync: "http://localhost:8010/v1" },
    { api: "https://api.tessaryn.com", sync: "https://api.tessaryn.com/v1" },
    { api: "https://api.tessaryn.com///", sync: "https://api.tessaryn.com/v1" },
    { api: "https://api.tessaryn.com/v1/", sync: "https://api.tessaryn.com/v1" },
    { api: "http://10.0.0.2:8010/api/v1", sync: "http://10.0.0.2:8010/api/v1" },
    { api: "https://x.example/v10", sync: "https://x.example/v10/v1" },
  ])("API address $api gives sync URL $sync", ({ api, sync }) => {
    expect(syncUrl(api)).toBe(sync);
    const req = composeRunRequest(input({ apiUrl: api }));
    expect([req.syncUrl, req.body.tessaryn_base_url, req.headers["X-Tessaryn-Api-Url"]]).toEqual([sync, sync, sync]);
    expect((req.body.user_context as Record<string, unknown>).sync_url).toBe(sync);
  });

  it.each([
    { chat: "/w/own", active: "/v/a", list: null, dir: "/w/own" },
    { chat: null, active: "/v/a", list: null, dir: "/v/a" },
    { chat: null, active: "cloud://team", list: '["vaul_9", "cloud://x", "/v/local", "/v/other"]', dir: "/v/local" },
    { chat: null, active: "vaul_123", list: '[{"path":"/v/obj"}]', dir: "/v/obj" },
    { chat: null, active: "", list: '["cloud://only"]', dir: null },
    { chat: "  ", active: null, list: "not json", dir: null },
    { chat: null, active: null, list: '{"path":"/v/x"}', dir: null },
  ])("working directory from chat $chat, active $active, list $list: $dir", ({ chat, active, list, dir }) => {
    expect(workingDirectory(chat, active, list)).toBe(dir);
    const req = composeRunRequest(input({ activeVault: active, vaultsList: list }, { workdir: chat }));
    expect([req.body.workdir, req.body.workspace_dir]).toEqual([dir, dir]);
  });

  it("fills the headers, the payload and the user context", () => {
    const req = composeRunRequest(
      input(
        {
          session: { user_id: "u1", first_name: "Ada", last_name: "Lovelace", name: "ignored", email: "ada@x", organization_id: "o1", organization_name: "Org" },
          message: { text: "hi", id: "m-1", tempId: "tmp" },
        },
        { agentApiKey: " key-9 ", reasoningEffort: "high", systemPrompt: "Be brief." },
      ),
    );
    expect(req).toMatchObject({
      chat_id: "chat-1",
      run_id: `run_${NOW.getTime()}`,
      actualSessionId: "chat-1",
      access_token: "acc",
      device_pid: 1024,
      headers: { "Content-Type": "application/json", Authorization: "Bearer key-9", "X-Tessaryn-Token": "acc" },
      body: {
        chat_id: "chat-1",
        run_id: `run_${NOW.getTime()}`,
        input: "hi",
        user_message_id: "m-1",
        reasoning_effort: "high",
        instructions: "Be brief.",
        tessaryn_token: "acc",
      },
    });
    expect(req.body.user_context).toEqual({
      access_token: "acc",
      sync_url: "http://localhost:8010/v1",
      user_id: "u1",
      user_name: "Ada Lovelace",
      user_email: "ada@x",
      organization_id: "o1",
      organization_name: "Org",
      timestamp: "2026-03-01T10:00:00.000Z",
      ui_context: { route: "/agent" },
      workspace_dir: null,
      os_target: "linux",
    });
  });

  it("sends empty credentials and user fields when signed out, and keeps the chat's run id", () => {
    const req = composeRunRequest(input({ accessToken: null, session: { name: "Grace" } }, { runId: "run_fixed" }));
    expect(req.headers.Authorization).toBe("Bearer ");
    expect(req.headers["X-Tessaryn-Token"]).toBe("");
    expect(req.access_token).toBeNull();
    expect(req.run_id).toBe("run_fixed");
    expect(req.body.user_message_id).toBe("tmp-1");
    expect(req.body.user_context).toMatchObject({ access_token: "", user_name: "Grace", user_id: "", user_email: "" });
  });
});
