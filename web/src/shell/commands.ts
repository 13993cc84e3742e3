// The shell's own interface commands and palette actions: routes, panels, running a
// palette action by id, the state snapshot, and the session hand-over from the platform.
import { z } from "zod";
import { invoke } from "../host/ipc";
import { BusError, registerCommand, registerStateContributor, snapshotState } from "../bus/registry";
import { KEYS, setJson } from "../store/keys";
import { actionIds, getAction, isActionAvailable, registerAction } from "./actions";
import { dialogs } from "./dialogs";
import { currentRoute, navigate, openInNewWindow } from "./navigation";
import { panelState, setPanel } from "./panels";
import { screens } from "./screens";
import { setTheme, theme } from "./theme";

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
  registerStateContributor("panels", () => panelState());
  registerStateContributor("dialogs", () =>
    dialogs.value.map((d) => ({ id: `dialog-${d.id}`, kind: d.kind, title: d.title })),
  );

  registerCommand({
    id: "desktop:navigate",
    description: "Go to a route of the interface or a record URL, e.g. /records/contacts or /records/contacts/{record_id}.",
    tier: 1,
    surface: "global",
    payload: z.object({ route: z.string().trim().min(1).describe("Route starting with /") }),
    examples: [{ route: "/records/contacts" }, { route: "/settings" }],
    handler: ({ route }) => {
      navigate(route);
      return { route: currentRoute.value };
    },
  });

  registerCommand({
    id: "desktop:toggle_panel",
    description: "Open, close or toggle the left panel, the right panel or the command palette.",
    tier: 1,
    surface: "global",
    payload: z.object({ panel: z.enum(panelNames), open: z.boolean().optional() }),
    examples: [{ panel: "right" }, { panel: "command_palette", open: true }],
    handler: ({ panel, open }) => ({ panel, open: setPanel(panel, open) }),
  });

  registerCommand({
    id: "desktop:execute",
    description: "Run a command-palette action by its id (commandId).",
    tier: 1,
    surface: "global",
    payload: () => {
      const ids = actionIds();
      const id = ids.length > 0 ? z.enum(ids as [string, ...string[]]) : z.string();
      return z.object({ commandId: id });
    },
    examples: [{ commandId: "view.toggle_right_panel" }, { commandId: "records.new_contact" }],
    handler: async ({ commandId }) => {
      const action = getAction(commandId);
      if (!action) throw new BusError(404, `No action with id '${commandId}'`);
      if (!isActionAvailable(action)) throw new BusError(409, `Action '${commandId}' is not available now`);
      await action.run();
      return { commandId, done: true };
    },
  });

  registerCommand({
    id: "desktop:query_state",
    description: "Read the interface's state: route, panels, dialogs, open record forms and the active table.",
    tier: 0,
    surface: "global",
    payload: z.object({}),
    examples: [{}],
    handler: () => snapshotState(),
  });

  registerCommand({
    id: "auth:set_session",
    describe: false,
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
    describe: false,
    payload: z.object({}),
    handler: async () => {
      await invoke("auth_clear_tokens", {});
      setJson(KEYS.userContext, undefined);
      return { signed_in: false };
    },
  });

  registerAction({
    id: "palette.open",
    title: "Command palette",
    description: "List every action and run one",
    shortcut: "Ctrl+K",
    section: "View",
    run: () => void setPanel("command_palette", true),
  });
  registerAction({
    id: "view.toggle_left_panel",
    title: "Toggle navigation panel",
    shortcut: "Ctrl+B",
    section: "View",
    run: () => void setPanel("left"),
  });
  registerAction({
    id: "view.toggle_right_panel",
    title: "Toggle details panel",
    shortcut: "Ctrl+Alt+B",
    section: "View",
    run: () => void setPanel("right"),
  });
  registerAction({
    id: "window.open_current_in_new_window",
    title: "Open in new window",
    description: "Open the current screen in a window of its own",
    section: "Window",
    run: async () => {
      await openInNewWindow(currentRoute.value);
    },
  });
  registerAction({
    id: "view.theme_light",
    title: "Use the light theme",
    section: "View",
    available: () => theme.value !== "light",
    run: () => setTheme("light"),
  });
  registerAction({
    id: "view.theme_dark",
    title: "Use the dark theme",
    section: "View",
    available: () => theme.value !== "dark",
    run: () => setTheme("dark"),
  });
  registerAction({
    id: "view.theme_system",
    title: "Follow the system theme",
    section: "View",
    available: () => theme.value !== "system",
    run: () => setTheme("system"),
  });
}

// "Go to {screen}" actions follow the registered screens.
export function registerScreenActions(): void {
  const done = new Set<string>();
  const sync = () => {
    for (const s of screens.value) {
      if (done.has(s.id) || s.nav === false) continue;
      done.add(s.id);
      registerAction({
        id: `go.${s.id}`,
        title: `Go to ${s.title}`,
        section: "Go to",
        run: () => navigate(s.route),
      });
    }
  };
  sync();
  screens.subscribe(sync);
}

