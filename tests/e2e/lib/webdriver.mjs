// A small W3C WebDriver client for WebKitWebDriver: enough to start the driver, open a
// session on our binary, run scripts and move between windows. Plain Node 20 (fetch,
// child_process), no framework.
import { spawn } from "node:child_process";
import { readdir, readFile, readlink } from "node:fs/promises";
import { createServer } from "node:net";
import { setTimeout as sleep } from "node:timers/promises";

export class WebDriverError extends Error {
  constructor(method, path, status, body) {
    const v = body?.value ?? {};
    super(`${method} ${path} -> ${status}: ${v.error ?? "?"}: ${v.message ?? JSON.stringify(body)}`);
    this.status = status;
    this.code = v.error;
  }
}

// A port that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class Driver {
  #child;
  #exited = null;
  output = "";

  constructor(child, port) {
    this.#child = child;
    this.port = port;
    this.base = `http://127.0.0.1:${port}`;
    const keep = (chunk) => {
      // Keep the tail only: the driver's log is for failure reports.
      this.output = (this.output + chunk.toString()).slice(-64 * 1024);
    };
    child.stdout.on("data", keep);
    child.stderr.on("data", keep);
    this.#exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  }

  // Starts `WebKitWebDriver --port=N` with `env` (the driver passes its environment on
  // to the application it launches) and waits until it answers.
  static async start({ env = process.env, driverPath = "WebKitWebDriver", timeoutMs = 20000 } = {}) {
    let lastError;
    for (let attempt = 0; attempt < 3; attempt++) {
      const port = await freePort();
      const child = spawn(driverPath, [`--port=${port}`], { env, stdio: ["ignore", "pipe", "pipe"] });
      const driver = new Driver(child, port);
      const spawnFailed = new Promise((resolve) => child.once("error", (e) => resolve(e)));
      const deadline = Date.now() + timeoutMs;
      while (Date.now() < deadline) {
        const failed = await Promise.race([spawnFailed, sleep(100).then(() => null)]);
        if (failed) throw new Error(`cannot start ${driverPath}: ${failed.message}`);
        if (child.exitCode !== null) break;  // port taken in the meantime: try another
        try {
          const res = await fetch(`${driver.base}/status`);
          const body = await res.json();
          if (body?.value?.ready) return driver;
        } catch (e) {
          lastError = e;
        }
      }
      await driver.stop();
      lastError = new Error(`${driverPath} did not become ready:\n${driver.output}`);
    }
    throw lastError;
  }

  // The process id of the application the driver started: its child running `binary`.
  async browserPid(binary) {
    const pid = this.#child.pid;
    let children = "";
    for (const task of await readdir(`/proc/${pid}/task`).catch(() => [])) {
      children += " " + (await readFile(`/proc/${pid}/task/${task}/children`, "utf8").catch(() => ""));
    }
    for (const child of children.split(/\s+/).filter(Boolean)) {
      const exe = await readlink(`/proc/${child}/exe`).catch(() => "");
      if (exe === binary) return Number(child);
    }
    throw new Error(`no application process under the driver (pid ${pid})`);
  }

  async request(method, path, body) {
    let res;
    try {
      res = await fetch(`${this.base}${path}`, {
        method,
        headers: body === undefined ? {} : { "content-type": "application/json; charset=utf-8" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch (e) {
      throw new Error(`${method} ${path}: ${e.message}${e.cause ? ` (${e.cause.message ?? e.cause})` : ""}`);
    }
    const text = await res.text();
    let parsed;
    try {
      parsed = text ? JSON.parse(text) : {};
    } catch {
      parsed = { value: { error: "bad response", message: text } };
    }
    if (!res.ok) throw new WebDriverError(method, path, res.status, parsed);
    return parsed.value;
  }

  async newSession(capabilities) {
    const value = await this.request("POST", "/session", { capabilities });
    return new Session(this, value.sessionId, value.capabilities);
  }

  async stop() {
    if (this.#child.exitCode === null && this.#child.signalCode === null) {
      this.#child.kill("SIGTERM");
      const done = await Promise.race([this.#exited, sleep(5000).then(() => null)]);
      if (!done) {
        this.#child.kill("SIGKILL");
        await this.#exited;
      }
    }
  }
}

export class Session {
  constructor(driver, id, capabilities) {
    this.driver = driver;
    this.id = id;
    this.capabilities = capabilities;
  }

  #req(method, path, body) {
    return this.driver.request(method, `/session/${this.id}${path}`, body);
  }

  execute(script, args = []) {
    return this.#req("POST", "/execute/sync", { script, args });
  }
  // The script's last argument is the callback that completes it.
  executeAsync(script, args = []) {
    return this.#req("POST", "/execute/async", { script, args });
  }
  setTimeouts(t) {
    return this.#req("POST", "/timeouts", t);
  }
  title() {
    return this.#req("GET", "/title");
  }
  url() {
    return this.#req("GET", "/url");
  }
  windowHandle() {
    return this.#req("GET", "/window");
  }
  windowHandles() {
    return this.#req("GET", "/window/handles");
  }
  switchToWindow(handle) {
    return this.#req("POST", "/window", { handle });
  }
  // Closes the current window; answers the handles still open.
  closeWindow() {
    return this.#req("DELETE", "/window");
  }
  windowRect() {
    return this.#req("GET", "/window/rect");
  }
  findElement(css) {
    return this.#req("POST", "/element", { using: "css selector", value: css });
  }
  click(element) {
    const id = Object.values(element)[0];
    return this.#req("POST", `/element/${id}/click`, {});
  }
  // PNG of the current window, base64.
  screenshot() {
    return this.#req("GET", "/screenshot");
  }
  setWindowRect(rect) {
    return this.#req("POST", "/window/rect", rect);
  }
  delete() {
    return this.driver.request("DELETE", `/session/${this.id}`);
  }
}
