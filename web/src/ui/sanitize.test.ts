// What the sanitiser removes is checked in the real page (tests/e2e/vault.test.mjs and
// agent.test.mjs): DOMPurify does nothing under happy-dom. The address rules are plain
// functions and are checked here.
import { describe, expect, it } from "vitest";

import { classifyMediaUrl } from "./sanitize";

const BASE = "tessaryn://localhost/index.html#/vault";

describe("image and media addresses", () => {
  it.each([
    ["data:image/png;base64,iVBORw0KGgo=", { kind: "local" }],
    ["  DATA:image/gif;base64,R0lGOD==", { kind: "local" }],
    ["blob:tessaryn://localhost/5d1c", { kind: "local" }],
    ["picture.png", { kind: "local" }],
    ["/assets/logo.png", { kind: "local" }],
    ["tessaryn://localhost/a.png", { kind: "local" }],
    ["https://images.example.com/x.png", { kind: "remote", host: "images.example.com" }],
    ["http://127.0.0.1:8123/pixel.gif", { kind: "remote", host: "127.0.0.1:8123" }],
    ["//cdn.example.net/a.png", { kind: "refused" }],
    ["file:///etc/passwd", { kind: "refused" }],
    ["tessaryn://other/a.png", { kind: "refused" }],
    ["ftp://example.com/a.png", { kind: "refused" }],
    ["javascript:alert(1)", { kind: "refused" }],
    ["http://[bad", { kind: "refused" }],
  ])("%s is %j", (url, kind) => {
    expect(classifyMediaUrl(url, BASE)).toEqual(kind);
  });

  it("takes a protocol-relative address as remote on a web origin", () => {
    expect(classifyMediaUrl("//cdn.example.net/a.png", "http://localhost:3000/index.html")).toEqual({ kind: "remote", host: "cdn.example.net" });
    expect(classifyMediaUrl("http://localhost:3000/a.png", "http://localhost:3000/index.html")).toEqual({ kind: "local" });
  });
});
