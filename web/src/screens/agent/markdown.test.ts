// Sanitising is checked in the real page (tests/e2e/agent.test.mjs): DOMPurify walks the
// DOM in ways happy-dom does not reproduce, so a sanitising table here would prove nothing.
import { describe, expect, it } from "vitest";

import { externalHref, renderMarkdown } from "./markdown";

describe("markdown rendering", () => {
  it("renders the Markdown it is given", () => {
    const html = renderMarkdown("**bold**\n\n- a\n- b\n\n`code` [site](https://tessaryn.com)");
    expect(html).toContain("<strong>bold</strong>");
    expect(html).toContain("<li>a</li>");
    expect(html).toContain("<code>code</code>");
    expect(html).toContain('href="https://tessaryn.com"');
  });

  it("opens only web, mail and phone links outside", () => {
    const box = document.createElement("div");
    box.innerHTML = '<a href="https://a.example"><b>x</b></a><a href="file:///etc/passwd">f</a>';
    expect(externalHref(box.querySelector("b"))).toBe("https://a.example");
    expect(externalHref(box.querySelectorAll("a")[1] ?? null)).toBeNull();
  });
});
