// The shell's own interface commands: routes, panels, themes, windows, the state snapshot,
// and the session hand-over from the platform.
import { z } from "zod";
import { invoke } from "../host/ipc";
import { BusError, registerCommand, registerStateContributor, snapshotState } from "../bus/registry";
import { KEYS, setJson } from "../store/keys";
import { dialogs } from "./dialogs";
import { currentRoute, navigate, normaliseRoute, openInNewWindow, routeDecodes } from "./navigation";
import { currentScreen, detailsChosen, detailsSnapshot, panelState, setPanel } from "./panels";
import { screens } from "./screens";
import { setTheme, theme } from "./theme";
import { toasts } from "./toast";

export const panelNames = ["left", "right", "command_palette"] as const;

const sessionSchema = z.object({
  access_token: z.string().min(1),
  refresh_token: z.string().optional().nullable(),
  user: z
    .object({
      id: z.union([z.string(), z.number()]).optional(),
      first_name: z.string().optional().nullable(),
      last_name: z.string().optional().nullable(),
      name: z.string().optional().nullable(),
      email: z.string().optional().nullable(),
    })
    .optional()
    .nullable(),
  organization: z
    .object({ id: z.union([z.string(), z.number()]).optional(), name: z.string().optional().nullable() })
    .optional()
    .nullable(),
});

export function registerShellCommands(): void {
  registerStateContributor("route", () => currentRoute.value);
  registerStateContributor("screen", () => {
    const s = currentScreen.value;
    return s ? { id: s.id, title: s.title, has_details: s.details === true } : null;
  });
  registerStateContributor("panels", () => panelState());
  registerStateContributor("details", () => detailsSnapshot());
  // Toast texts never carry secrets (see toast.ts); their details stay out.
  registerStateContributor("toasts", () => toasts.value.map((t) => ({ kind: t.kind, text: t.text })));
  registerStateContributor("dialogs", () =>
    dialogs.value.map((d) => ({ id: `dialog-${d.id}`, kind: d.kind, title: d.title })),
  );

  registerCommand({
    id: "desktop:navigate",
    title: "Go to a route",
    description: "Go to a route of the interface or a record URL, e.g. /records/contacts or /records/contacts/{record_id}.",
    tier: 1,
    surface: "global",
    payload: z.object({ route: z.string().trim().min(1).describe("Route starting with /") }),
    examples: [{ route: "/records/contacts" }, { route: "/settings" }],
    handler: ({ route }) => {
      if (!routeDecodes(normaliseRoute(route))) throw new BusError(400, `Route '${route}' has a % escape that is not UTF-8`);
      navigate(route);
      return { route: currentRoute.value };
    },
  });

  registerCommand({
    id: "desktop:toggle_panel",
    title: "Open or close a panel",
    description: "Open, close or toggle the left panel, the right panel or the command palette.",
    tier: 1,
    surface: "global",
    payload: z.object({ panel: z.enum(panelNames), open: z.boolean().optional() }),
    examples: [{ panel: "right" }, { panel: "command_palette", open: true }],
    handler: ({ panel, open }) => ({ panel, open: setPanel(panel, open) }),
  });

  registerCommand({
    id: "desktop:query_state",
    title: "Read the interface's state",
    description:
      "Read the interface's state: route, screen, panels, details panel, dialogs, toasts, open record forms, the active table, the vault, terminals and the chat.",
    tier: 0,
    surface: "global",
    payload: z.object({}),
    examples: [{}],
    handler: () => snapshotState(),
  });

  registerCommand({
    id: "auth:set_session",
    title: "Sign in",
    description: "Store the session handed over by the platform: tokens in the secret store, the profile in the page.",
    // Signs a person in: never from outside the page.
    tier: 3,
    catalog: false,
    payload: sessionSchema,
    handler: async ({ access_token, refresh_token, user, organization }) => {
      const refresh = refresh_token ?? undefined;
      await invoke(
        "auth_set_tokens",
        refresh === undefined
          ? { accessToken: access_token, access_token }
          : { accessToken: access_token, refreshToken: refresh, access_token, refresh_token: refresh },
      );
      // The profile only; tokens stay in the secret store.
      setJson(KEYS.userContext, { user: user ?? null, organization: organization ?? null });
      return { signed_in: true };
    },
  });

  registerCommand({
    id: "auth:logout",
    title: "Sign out",
    description: "Forget the session: tokens and profile.",
    tier: 3,
    catalog: false,
    payload: z.object({}),
    handler: async () => {
      await invoke("auth_clear_tokens", {});
      setJson(KEYS.userContext, undefined);
      return { signed_in: false };
    },
  });

  registerCommand({
    id: "palette:open",
    title: "Command palette",
    description: "List every action and run one; Ctrl+Shift+P opens it from anywhere, a terminal included",
    tier: 1,
    shortcut: "Ctrl+K",
    section: "View",
    handler: () => void setPanel("command_palette", true),
  });
  registerCommand({
    id: "view:toggle_left_panel",
    title: "Toggle navigation panel",
    description: "Show or hide the navigation panel on the left",
    tier: 1,
    shortcut: "Ctrl+B",
    section: "View",
    handler: () => void setPanel("left"),
  });
  registerCommand({
    id: "view:toggle_right_panel",
    title: "Toggle details panel",
    description: "Show or hide the details panel on the right (remembered for this screen)",
    tier: 1,
    shortcut: "Ctrl+Alt+B",
    section: "View",
    available: () => detailsChosen.value !== null || "This screen has no details panel",
    handler: () => void setPanel("right"),
  });
  registerCommand({
    id: "window:open_current_in_new_window",
    title: "Open in new window",
    description: "Open the current screen in a window of its own",
    tier: 1,
    section: "Window",
    handler: async () => {
      await openInNewWindow(currentRoute.value);
    },
  });
  for (const [choice, title, description] of [
    ["light", "Use the light theme", "Show the interface light"],
    ["dark", "Use the dark theme", "Show the interface dark"],
    ["system", "Follow the system theme", "Show the interface light or dark as the system does"],
  ] as const) {
    registerCommand({
      id: `view:theme_${choice}`,
      title,
      description,
      tier: 1,
      section: "View",
      available: () => theme.value !== choice || `Not available: the ${choice} theme is in use already`,
      handler: () => setTheme(choice),
    });
  }
}

// "Go to {screen}" commands follow the registered screens.
export function registerScreenActions(): void {
  const done = new Set<string>();
  const sync = () => {
    for (const s of screens.value) {
      if (done.has(s.id) || s.nav === false) continue;
      done.add(s.id);
      registerCommand({
        id: `go:${s.id}`,
        title: `Go to ${s.title}`,
        description: `Show the ${s.title} screen`,
        tier: 1,
        section: "Go to",
        handler: () => navigate(s.route),
      });
    }
  };
  sync();
  screens.subscribe(sync);
}

