// The agent chat screen: chats on the left, the open chat with its composer, and the
// chat's settings on the right when asked for.
import { MessageSquarePlus, Pencil, Send, Settings2, Square, Trash2 } from "lucide-preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

import { errorText } from "../../host/ipc";
import { busInfo, refreshBusInfo } from "../../shell/bus-info";
import { confirm, prompt } from "../../shell/dialogs";
import { navigate } from "../../shell/navigation";
import { toast } from "../../shell/toast";
import type { ChatRow } from "../../store/db";
import { Button, EmptyState, ErrorState, IconButton, Spinner } from "../../ui";
import "./agent.css";
import { ChatSettings } from "./ChatSettings";
import {
  chats,
  chatsError,
  chatsLoaded,
  createChat,
  deleteChat,
  loadChats,
  messages,
  openChat,
  refreshGatewayPort,
  renameChat,
  send,
  stop,
} from "./controller";
import { drafts, isRunning, openChatId, setDraft, turns } from "./state";
import { warmUpMarkdown } from "./markdown";
import { ChatMessage } from "./Turn";

async function newChat() {
  try {
    const c = await createChat();
    await openChat(c.id);
    document.querySelector<HTMLTextAreaElement>(".composer textarea")?.focus();
  } catch (e) {
    toast.error(`Could not create a chat: ${errorText(e)}`);
  }
}

async function askRename(chat: ChatRow) {
  const title = await prompt({ title: "Rename chat", label: "Name", value: chat.title, confirmLabel: "Rename" });
  if (title !== null) await renameChat(chat.id, title).catch((e: unknown) => toast.error(errorText(e)));
}

async function askDelete(chat: ChatRow) {
  const ok = await confirm({ title: `Delete '${chat.title}'?`, body: "Its messages are deleted too.", confirmLabel: "Delete", destructive: true });
  if (ok) await deleteChat(chat.id).catch((e: unknown) => toast.error(`Could not delete the chat: ${errorText(e)}`));
}

function ChatList() {
  const list = chats.value;
  const open = openChatId.value;
  const onKey = (e: KeyboardEvent, chat: ChatRow) => {
    if (e.key === "F2") {
      e.preventDefault();
      void askRename(chat);
    } else if (e.key === "Delete") {
      e.preventDefault();
      void askDelete(chat);
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const items = [...document.querySelectorAll<HTMLButtonElement>(".chat-list .chat-open")];
      const i = items.indexOf(e.currentTarget as HTMLButtonElement);
      items[e.key === "ArrowDown" ? Math.min(items.length - 1, i + 1) : Math.max(0, i - 1)]?.focus();
    }
  };
  return (
    <nav class="chat-list" aria-label="Chats">
      <div class="chat-list-head">
        <h2>Chats</h2>
        <IconButton label="New chat" onClick={() => void newChat()}>
          <MessageSquarePlus size={16} />
        </IconButton>
      </div>
      {list.length === 0 ? (
        <p class="secondary chat-list-empty">No chats yet. Start one with New chat.</p>
      ) : (
        <ul>
          {list.map((c) => (
            <li key={c.id} class={c.id === open ? "selected" : ""}>
              <button
                type="button"
                class="chat-open"
                aria-current={c.id === open ? "true" : undefined}
                onClick={() => void openChat(c.id)}
                onKeyDown={(e) => onKey(e, c)}
                data-chat-id={c.id}
              >
                <span class="chat-title">{c.title}</span>
                {isRunning(c.id) ? <span class="running-dot" title="Running" aria-label="running" /> : null}
              </button>
              <IconButton small label={`Rename '${c.title}'`} shortcut="F2" onClick={() => void askRename(c)}>
                <Pencil size={14} />
              </IconButton>
              <IconButton small label={`Delete '${c.title}'`} shortcut="Delete" onClick={() => void askDelete(c)}>
                <Trash2 size={14} />
              </IconButton>
            </li>
          ))}
        </ul>
      )}
    </nav>
  );
}

// The kept messages and the running turn in one keyed list: a turn has the key of the
// message it becomes, so its elements stay when it ends.
function Messages({ chatId }: { chatId: string }) {
  const list = messages.value[chatId];
  const turn = turns.value[chatId];
  if (!list) return <Spinner label="Loading messages" />;
  // One array: keys are matched among the children of one array only.
  const shown = list.map((m) => <ChatMessage key={m.id} m={m} />);
  if (turn && !list.some((m) => m.id === turn.messageId)) shown.push(<ChatMessage key={turn.messageId} live={{ turn, chatId }} />);
  return <>{shown}</>;
}

// Keeps the view at the bottom while new text arrives, unless the user scrolled up.
function useStickToBottom(ref: { current: HTMLElement | null }) {
  const stick = useRef(true);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const onScroll = () => {
      stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 48;
    };
    const observer = new MutationObserver(() => {
      if (stick.current) el.scrollTop = el.scrollHeight;
    });
    observer.observe(el, { childList: true, subtree: true, characterData: true });
    el.addEventListener("scroll", onScroll, { passive: true });
    el.scrollTop = el.scrollHeight;
    return () => {
      observer.disconnect();
      el.removeEventListener("scroll", onScroll);
    };
  }, [ref]);
}

function Composer({ chat }: { chat: ChatRow }) {
  const text = drafts.value[chat.id] ?? "";
  const running = isRunning(chat.id);
  const submit = () => {
    if (running || text.trim() === "") return;
    send(chat.id, text).catch((e: unknown) => toast.error(errorText(e)));
  };
  return (
    <form
      class="composer"
      onSubmit={(e) => {
        e.preventDefault();
        submit();
      }}
    >
      <label class="sr-only" for="agent-composer">
        Message
      </label>
      <textarea
        id="agent-composer"
        class="input"
        rows={3}
        placeholder="Message the agent (Enter sends, Shift+Enter for a new line)"
        value={text}
        onInput={(e) => setDraft(chat.id, e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
            e.preventDefault();
            submit();
          }
        }}
      />
      {running ? (
        <Button
          variant="destructive"
          onClick={() => {
            // The button goes when the run ends: the composer keeps the focus instead.
            document.getElementById("agent-composer")?.focus();
            void stop(chat.id);
          }}
          aria-label="Stop"
          data-action="stop"
        >
          <Square size={16} aria-hidden="true" /> Stop
        </Button>
      ) : (
        <Button variant="primary" type="submit" disabled={text.trim() === ""} data-action="send">
          <Send size={16} aria-hidden="true" /> Send
        </Button>
      )}
    </form>
  );
}

// Escape stops the chat's running turn, from the chat itself or from nowhere in
// particular (the page body); a dialog, menu or field elsewhere keeps its own Escape.
function useEscapeStops(chatId: string, main: { current: HTMLElement | null }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || !isRunning(chatId)) return;
      const target = e.target instanceof Node ? e.target : null;
      if (target !== document.body && !(target && main.current?.contains(target))) return;
      e.preventDefault();
      void stop(chatId);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [chatId, main]);
}

function ChatView({ chat }: { chat: ChatRow }) {
  const [settingsOpen, setSettingsOpen] = useState(false);
  const scroller = useRef<HTMLDivElement>(null);
  const main = useRef<HTMLElement>(null);
  useStickToBottom(scroller);
  useEscapeStops(chat.id, main);
  const uiControl = busInfo.value?.ui_control_enabled;
  return (
    <div class="chat-view">
      <section class="chat-main" ref={main} aria-label={`Chat ${chat.title}`}>
        <header class="chat-head">
          <h2 class="chat-name">{chat.title}</h2>
          <span class="badge mono">{chat.model || "default model"}</span>
          <span class="spacer" />
          {uiControl !== undefined ? (
            <button type="button" class={`badge ui-control ${uiControl ? "on" : ""}`} onClick={() => navigate("/settings")} title="Change in Settings">
              UI control {uiControl ? "on" : "off"}
            </button>
          ) : null}
          <IconButton label="Chat settings" aria-expanded={settingsOpen ? "true" : "false"} onClick={() => setSettingsOpen(!settingsOpen)}>
            <Settings2 size={16} />
          </IconButton>
        </header>
        <div class="messages" ref={scroller} role="log" aria-label="Messages">
          <Messages chatId={chat.id} />
        </div>
        <Composer chat={chat} />
      </section>
      {settingsOpen ? <ChatSettings chat={chat} onClose={() => setSettingsOpen(false)} /> : null}
    </div>
  );
}

export default function AgentScreen() {
  useEffect(() => {
    if (!chatsLoaded.value) void loadChats().then(() => {
      if (!openChatId.value && chats.value[0]) void openChat(chats.value[0].id);
    });
    void refreshBusInfo();
    void refreshGatewayPort();
    warmUpMarkdown();
  }, []);
  const open = chats.value.find((c) => c.id === openChatId.value) ?? null;
  let main;
  if (chatsError.value) {
    main = <ErrorState title="The chats could not be read" error={chatsError.value} onRetry={() => void loadChats()} />;
  } else if (!chatsLoaded.value) {
    main = <Spinner label="Loading chats" />;
  } else if (!open) {
    main = (
      <EmptyState title="No chat open" action={<Button variant="primary" onClick={() => void newChat()}>New chat</Button>}>
        Start a chat with the local agent; it can read and drive this window when UI control is on.
      </EmptyState>
    );
  } else {
    main = <ChatView key={open.id} chat={open} />;
  }
  return (
    <div class="screen agent">
      <div class="agent-body">
        <ChatList />
        {main}
      </div>
    </div>
  );
}
