// Settings of one chat: provider, model, agent, reasoning effort, system prompt, working
// directory and which key the runtime receives. Changes are kept as they are typed.
import { FolderOpen, X } from "lucide-preact";
import { useEffect, useRef, useState } from "preact/hooks";

import { errorText, invoke } from "../../host/ipc";
import { busInfo, setUiControl } from "../../shell/bus-info";
import { toast } from "../../shell/toast";
import type { ChatRow } from "../../store/db";
import { IconButton, Select, Switch, TextField } from "../../ui";
import { hasSessionKey, PROVIDERS, setSessionKey, updateChat } from "./controller";
import { DEFAULT_MODEL } from "../../runtime";

const EFFORTS = [
  { value: "", label: "Default" },
  { value: "low", label: "Low" },
  { value: "medium", label: "Medium" },
  { value: "high", label: "High" },
];
const KEY_SOURCES = [
  { value: "gateway", label: "Gateway key (from Settings)" },
  { value: "none", label: "No key" },
  { value: "custom", label: "A key for this chat (kept until the app closes)" },
];

type Editable = Pick<ChatRow, "provider" | "model" | "agent_id" | "reasoning_effort" | "system_prompt" | "workdir" | "key_source">;

export function ChatSettings({ chat, onClose }: { chat: ChatRow; onClose: () => void }) {
  const [draft, setDraftState] = useState<Editable>(() => ({ ...chat }));
  const [customKey, setCustomKey] = useState("");
  const pending = useRef<Partial<Editable>>({});
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const flush = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    const change = pending.current;
    pending.current = {};
    if (Object.keys(change).length > 0) updateChat(chat.id, change).catch((e: unknown) => toast.error(`Could not save the chat settings: ${errorText(e)}`));
  };
  useEffect(() => () => flush(), []);

  const set = <K extends keyof Editable>(key: K, value: Editable[K]) => {
    setDraftState((d) => ({ ...d, [key]: value }));
    pending.current = { ...pending.current, [key]: value };
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(flush, 300);
  };

  const browse = async () => {
    try {
      const picked = await invoke("host_dialog_open", { title: "Working directory", directory: true, multiple: false });
      const first = Array.isArray(picked) ? picked[0] : null;
      if (typeof first === "string") set("workdir", first);
    } catch (e) {
      toast.error(`The folder dialog is not available: ${errorText(e)}`);
    }
  };

  const ui = busInfo.value;
  return (
    <aside class="chat-settings" aria-label="Chat settings">
      <div class="chat-settings-head">
        <h2>Chat settings</h2>
        <IconButton label="Close chat settings" onClick={onClose}>
          <X size={16} />
        </IconButton>
      </div>
      <Select label="Provider" value={draft.provider} options={PROVIDERS} onValue={(v) => set("provider", v)} />
      <TextField label="Model" value={draft.model} placeholder={DEFAULT_MODEL} onValue={(v) => set("model", v)} hint="Empty, orchestrator and aia_ models use the default model." />
      <TextField label="Agent id" value={draft.agent_id} onValue={(v) => set("agent_id", v)} />
      <Select label="Reasoning effort" value={draft.reasoning_effort} options={EFFORTS} onValue={(v) => set("reasoning_effort", v)} />
      <TextField label="System prompt" multiline value={draft.system_prompt} onValue={(v) => set("system_prompt", v)} />
      <div class="workdir-row">
        <TextField label="Working directory" class="input mono" value={draft.workdir} placeholder="The active vault" onValue={(v) => set("workdir", v)} />
        <IconButton label="Choose a folder" onClick={() => void browse()}>
          <FolderOpen size={16} />
        </IconButton>
      </div>
      <Select label="Agent API key" value={draft.key_source} options={KEY_SOURCES} onValue={(v) => set("key_source", v as ChatRow["key_source"])} />
      {draft.key_source === "custom" ? (
        <TextField
          label={hasSessionKey(chat.id) ? "Key for this chat (set; type to replace)" : "Key for this chat"}
          type="password"
         
          value={customKey}
          onValue={(v) => {
            setCustomKey(v);
            setSessionKey(chat.id, v);
          }}
        />
      ) : null}
      {ui ? (
        <Switch
          label="Let the agent control the interface"
          checked={ui.ui_control_enabled}
          onChange={(on) => setUiControl(on).catch((e: unknown) => toast.error(errorText(e), { command: "command_bus_set_enabled", args: { enabled: on } }))}
        />
      ) : null}
    </aside>
  );
}
