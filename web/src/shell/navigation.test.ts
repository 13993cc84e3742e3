import { z } from "zod";
import { beforeAll, describe, expect, it } from "vitest";
import { answerBridgeRequest } from "../bus/bridge-answerer";
import { registerShellCommands } from "./commands";
import { currentRoute } from "./navigation";

z.config({ jitless: true });

beforeAll(() => {
  registerShellCommands();
  // A screen that decodes the parts of its route, as the records screen does.
  currentRoute.subscribe((r) => r.split("/").forEach((part) => decodeURIComponent(part)));
});

const navigate = (route: string) =>
  answerBridgeRequest({ request_id: "n1", kind: "execute", domain: "desktop", action: "navigate", payload: { route } });

describe("desktop:navigate", () => {
  it("goes to a route whose escapes decode", async () => {
    const r = await navigate("/records/contacts/J%C3%BCrgen");
    expect(r).toMatchObject({ ok: true, statusCode: 200, data: { route: "/records/contacts/J%C3%BCrgen" } });
    expect(window.location.hash).toBe("#/records/contacts/J%C3%BCrgen");
  });

  it.each([["/records/contacts/%E0%A4%A"], ["/records/%zz"], ["/vault/%C3%28"], ["/a/%"], ["/settings/%ED%A0%80"]])(
    "answers 400 for %s and keeps the route",
    async (route) => {
      await navigate("/settings");
      const r = await navigate(route);
      expect(r).toEqual({ requestId: "n1", ok: false, statusCode: 400, error: `Route '${route}' has a % escape that is not UTF-8` });
      expect(currentRoute.value).toBe("/settings");
      expect(window.location.hash).toBe("#/settings");
    },
  );
});
