// A minimal Model Context Protocol client for `tessaryn-desktop --mcp`: one child process,
// newline-delimited JSON-RPC on its standard input/output. Every line the child writes to
// standard output is kept, so a test can check that nothing but protocol messages came.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

export class McpClient {
  constructor(child) {
    this.child = child;
    this.nextId = 1;
    this.waiting = new Map();
    this.lines = [];
    this.stderr = "";
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (d) => (this.stderr += d));
    this.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
    createInterface({ input: child.stdout }).on("line", (line) => {
      this.lines.push(line);
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        return;  // kept in `lines`; the test sees it
      }
      const w = this.waiting.get(message.id);
      if (w) {
        this.waiting.delete(message.id);
        w(message);
      }
    });
    this.exited.then(() => {
      for (const w of this.waiting.values()) w({ error: { code: 0, message: "the server exited" } });
      this.waiting.clear();
    });
  }

  // Starts `binary --mcp` with the given environment (HOME decides which instance it finds).
  static start(binary, env) {
    return new McpClient(spawn(binary, ["--mcp"], { env, stdio: ["pipe", "pipe", "pipe"] }));
  }

  // The whole reply ({result} or {error}) to one request.
  request(method, params) {
    const id = this.nextId++;
    const reply = new Promise((resolve) => this.waiting.set(id, resolve));
    this.child.stdin.write(`${JSON.stringify({ jsonrpc: "2.0", id, method, ...(params ? { params } : {}) })}\n`);
    return reply;
  }

  // Writes one line as it is and answers the next reply that carries no id (the answer to
  // a line the server could not read as a request).
  raw(line) {
    const reply = new Promise((resolve) => this.waiting.set(null, resolve));
    this.child.stdin.write(`${line}\n`);
    return reply;
  }

  notify(method, params) {
    this.child.stdin.write(`${JSON.stringify({ jsonrpc: "2.0", method, ...(params ? { params } : {}) })}\n`);
  }

  // The result, or throws with the error.
  async call(method, params) {
    const reply = await this.request(method, params);
    if (reply.error) throw new Error(`${method}: ${reply.error.code} ${reply.error.message}`);
    return reply.result;
  }

  async initialize(protocolVersion = "2025-06-18") {
    const result = await this.call("initialize", {
      protocolVersion,
      capabilities: {},
      clientInfo: { name: "tessaryn-e2e", version: "1" },
    });
    this.notify("notifications/initialized");
    return result;
  }

  // Ends standard input; the server exits when it has answered everything.
  async close() {
    this.child.stdin.end();
    return this.exited;
  }
}
