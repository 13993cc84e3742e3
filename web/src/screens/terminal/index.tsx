// The terminal workspace: tabs of shell sessions over xterm.js.
import { ChevronDown, ChevronUp, ExternalLink, Plus, Search, Square, X } from "lucide-preact";
import { useEffect, useRef, useState } from "preact/hooks";

import { confirm } from "../../shell/dialogs";
import { openInNewWindow } from "../../shell/navigation";
import { toast } from "../../shell/toast";
import { errorText } from "../../host/ipc";
import { IconButton } from "../../ui";
import { terminalManager, type PaneCommand, type TerminalView } from "./manager";
import { resultText } from "./screen";
import { activeSessionId, liveCount, tabTitle, tabs } from "./state";
import { onThemeChange, searchDecorations } from "./theme";
import "./terminal.css";

function SearchBar({ view, onClose }: { view: TerminalView; onClose: () => void }) {
  const [query, setQuery] = useState("");
  const [results, setResults] = useState<{ index: number; count: number } | null>(null);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const current = useRef("");
  current.current = query;
  useEffect(() => {
    const sub = view.search.onDidChangeResults((r) => setResults({ index: r.resultIndex, count: r.resultCount }));
    // The highlights are drawn in the theme's colours: draw them again when it changes.
    const stop = onThemeChange(() => {
      if (!current.current) return;
      view.search.clearDecorations(); // the search keeps its highlights while the term is the same
      find(current.current, false, true);
    });
    return () => {
      sub.dispose();
      stop();
    };
  }, [view]);
  const find = (text: string, backwards: boolean, incremental = false) => {
    if (!text) {
      view.search.clearDecorations();
      setResults(null);
      return;
    }
    const options = { decorations: searchDecorations(), incremental };
    const found = backwards ? view.search.findPrevious(text, options) : view.search.findNext(text, options);
    if (!found) setResults({ index: -1, count: 0 });
  };
  const missing = results !== null && results.count === 0;
  return (
    <div class="terminal-search" role="search">
      <input
        ref={input}
        class={missing ? "missing" : ""}
        aria-label="Find in terminal"
        aria-describedby="terminal-search-count"
        placeholder="Find in scroll-back"
        value={query}
        onInput={(e) => {
          const text = e.currentTarget.value;
          setQuery(text);
          find(text, false, true);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            find(query, e.shiftKey);
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            onClose();
          }
        }}
      />
      <span id="terminal-search-count" class="terminal-search-count" aria-live="polite">
        {resultText(results)}
      </span>
      <IconButton small label="Previous match" shortcut="Shift+Enter" disabled={!results?.count} onClick={() => find(query, true)}>
        <ChevronUp size={16} />
      </IconButton>
      <IconButton small label="Next match" shortcut="Enter" disabled={!results?.count} onClick={() => find(query, false)}>
        <ChevronDown size={16} />
      </IconButton>
      <IconButton small label="Close search" shortcut="Escape" onClick={onClose}>
        <X size={16} />
      </IconButton>
    </div>
  );
}

function TabLabel({ sessionId, name, exited }: { sessionId: string; name: string; exited: boolean }) {
  const [editing, setEditing] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (editing) input.current?.select();
  }, [editing]);
  if (editing) {
    const finish = (save: boolean) => {
      const value = input.current?.value ?? name;
      setEditing(false);
      if (save && value.trim() && value.trim() !== name) void terminalManager().rename(sessionId, value);
      terminalManager().views.get(sessionId)?.focus();
    };
    return (
      <input
        ref={input}
        class="terminal-tab-rename"
        aria-label="Session name"
        defaultValue={name}
        onBlur={() => finish(true)}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === "Enter") finish(true);
          else if (e.key === "Escape") finish(false);
        }}
      />
    );
  }
  return (
    <button
      type="button"
      role="tab"
      id={`terminal-tab-${sessionId}`}
      aria-selected={activeSessionId.value === sessionId}
      aria-controls="terminal-panel"
      class="terminal-tab-label"
      title={`${name}${exited ? " (exited)" : ""} - double-click or F2 to rename, Delete to close`}
      onClick={() => {
        activeSessionId.value = sessionId;
      }}
      onDblClick={() => setEditing(true)}
      onKeyDown={(e) => {
        if (e.key === "F2") {
          e.preventDefault();
          setEditing(true);
        } else if (e.key === "Delete") {
          e.preventDefault();
          void terminalManager().close(sessionId);
        }
      }}
    >
      <span class={exited ? "terminal-dot exited" : "terminal-dot"} aria-hidden="true" />
      <span class="terminal-tab-name">{name}</span>
      {exited ? <span class="terminal-tab-exited">exited</span> : null}
      {/* Mouse affordance; the keyboard closes a tab with Delete (or Ctrl+Shift+W). */}
      <span
        class="terminal-tab-close"
        aria-hidden="true"
        title="Close"
        onClick={(e) => {
          e.stopPropagation();
          void terminalManager().close(sessionId);
        }}
      >
        <X size={14} />
      </span>
    </button>
  );
}

export default function TerminalScreen() {
  const manager = terminalManager();
  const container = useRef<HTMLDivElement>(null);
  const [searching, setSearching] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);
  const active = activeSessionId.value;
  const list = tabs.value;
  const sessionIds = list.map((t) => t.sessionId).join(" ");

  const newSession = async () => {
    setStartError(null);
    try {
      await manager.createSession();
    } catch (e) {
      setStartError(errorText(e));
      toast.error(`Could not start a shell: ${errorText(e)}`, { command: "terminal_create_session" });
    }
  };

  // Opening the screen with no session starts one.
  useEffect(() => {
    if (tabs.value.length === 0 && !manager.creating) void newSession();
  }, []);

  useEffect(() => {
    manager.paneHandler = (view: TerminalView, command: PaneCommand) => {
      const ids = tabs.value.map((t) => t.sessionId);
      const i = ids.indexOf(view.sessionId);
      switch (command) {
        case "find":
          setSearching(true);
          break;
        case "new-session":
          void newSession();
          break;
        case "close-session":
          void manager.close(view.sessionId);
          break;
        case "next-session":
          if (ids.length) activeSessionId.value = ids[(i + 1) % ids.length]!;
          break;
        case "previous-session":
          if (ids.length) activeSessionId.value = ids[(i - 1 + ids.length) % ids.length]!;
          break;
      }
    };
    return () => {
      manager.paneHandler = null;
    };
  }, [manager]);

  // Keep every emulator's element in the pane; only the active one is shown.
  useEffect(() => {
    const host = container.current;
    if (!host) return;
    for (const view of manager.views.values()) {
      if (view.element.parentElement !== host) host.appendChild(view.element);
      view.element.hidden = view.sessionId !== active;
    }
    const view = active ? manager.views.get(active) : undefined;
    if (view) {
      view.attach();
      view.focus();
    }
    // Only when the sessions or the active one change: a new title must not take the
    // focus from wherever the user is (the rename field, the find bar).
  }, [active, sessionIds, manager]);

  // Refit the visible terminal when the pane changes size (debounced; the terminal
  // sends terminal_resize only when its columns or rows change).
  useEffect(() => {
    const host = container.current;
    if (!host) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const observer = new ResizeObserver(() => {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        const id = activeSessionId.value;
        if (id) manager.views.get(id)?.fit();
      }, 30);
    });
    observer.observe(host);
    return () => {
      observer.disconnect();
      if (timer !== null) clearTimeout(timer);
    };
  }, [manager]);

  const activeView = active ? manager.views.get(active) : undefined;

  const killAll = async (allWindows: boolean) => {
    const ok = await confirm({
      title: allWindows ? "End every terminal in every window?" : `End ${liveCount.value} terminal${liveCount.value === 1 ? "" : "s"} in this window?`,
      body: "Programs running in them are stopped.",
      confirmLabel: "End sessions",
      destructive: true,
    });
    if (ok) await manager.killAll(allWindows);
  };

  return (
    <section class="terminal-screen" aria-label="Terminal">
      <div class="terminal-toolbar">
        <div class="terminal-tabs" role="tablist" aria-label="Terminal sessions">
          {list.map((t) => (
            <div key={t.sessionId} role="presentation" class={t.sessionId === active ? "terminal-tab active" : "terminal-tab"}>
              <TabLabel sessionId={t.sessionId} name={tabTitle(t)} exited={t.exited} />
            </div>
          ))}
        </div>
        <div class="terminal-actions">
          <IconButton label="New terminal" shortcut="Ctrl+Shift+T" onClick={() => void newSession()}>
            <Plus size={16} />
          </IconButton>
          <IconButton label="Find in terminal" shortcut="Ctrl+Shift+F" disabled={!activeView} onClick={() => setSearching(true)}>
            <Search size={16} />
          </IconButton>
          <IconButton
            label="End this session"
            disabled={!activeView || activeView.exited}
            onClick={() => activeView && void manager.kill(activeView.sessionId)}
          >
            <Square size={16} />
          </IconButton>
          <IconButton label="Open a terminal in a new window" onClick={() => void openInNewWindow("/terminal")}>
            <ExternalLink size={16} />
          </IconButton>
          <button type="button" class="btn ghost small" disabled={liveCount.value === 0} onClick={() => void killAll(false)}>
            End all here
          </button>
          <button type="button" class="btn ghost small" onClick={() => void killAll(true)}>
            End all windows
          </button>
        </div>
      </div>
      <div class="terminal-body">
        {searching && activeView ? (
          <SearchBar
            view={activeView}
            onClose={() => {
              setSearching(false);
              activeView.search.clearDecorations();
              activeView.focus();
            }}
          />
        ) : null}
        <div ref={container} id="terminal-panel" class="terminal-panel" role="tabpanel" aria-labelledby={active ? `terminal-tab-${active}` : undefined} />
        {list.length === 0 ? (
          <div class="terminal-empty">
            {startError ? (
              <div class="state-box error" role="alert">
                <div class="state-title">The shell did not start</div>
                <div class="mono">{startError}</div>
                <button type="button" class="btn primary" onClick={() => void newSession()}>
                  Retry
                </button>
              </div>
            ) : manager.creating ? null : (
              <div class="state-box">
                <div class="state-title">No terminal is open</div>
                <button type="button" class="btn primary" onClick={() => void newSession()}>
                  New terminal
                </button>
              </div>
            )}
          </div>
        ) : null}
      </div>
    </section>
  );
}
