// Sign-in tokens: whether they are present (never the values in full), set and clear.
import { useEffect, useState } from "preact/hooks";

import type { AuthTokens } from "../../host/commands";
import { errorText, invoke } from "../../host/ipc";
import { confirm } from "../../shell/dialogs";
import { toast } from "../../shell/toast";
import { Button, ErrorState, Spinner, TextField } from "../../ui";

// Enough of a token to tell two apart, never enough to use it.
export function tokenHint(token: string | null | undefined): string {
  if (!token) return "not set";
  return token.length <= 12 ? `set (${token.length} characters)` : `set, ending …${token.slice(-4)}`;
}

export default function TokensSection() {
  const [tokens, setTokens] = useState<AuthTokens | null | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [access, setAccess] = useState("");
  const [refresh, setRefresh] = useState("");

  const load = () =>
    invoke("auth_get_tokens", {}).then(
      (t) => {
        setTokens(t);
        setError(null);
      },
      (e: unknown) => setError(errorText(e)),
    );
  useEffect(() => void load(), []);

  const save = async () => {
    try {
      await invoke("auth_set_tokens", refresh ? { accessToken: access, refreshToken: refresh, access_token: access, refresh_token: refresh } : { accessToken: access, access_token: access });
      setAccess("");
      setRefresh("");
      setEditing(false);
      toast.success("Sign-in tokens saved");
      await load();
    } catch (e) {
      toast.error(errorText(e), { command: "auth_set_tokens" });
    }
  };
  const clear = async () => {
    if (!(await confirm({ title: "Clear the sign-in tokens?", body: "You are signed out of the platform in this app.", confirmLabel: "Clear", destructive: true }))) return;
    try {
      await invoke("auth_clear_tokens", {});
      toast.success("Sign-in tokens cleared");
      await load();
    } catch (e) {
      toast.error(errorText(e), { command: "auth_clear_tokens" });
    }
  };

  if (error) return <ErrorState title="The tokens could not be read" error={error} onRetry={() => void load()} />;
  if (tokens === undefined) return <Spinner label="Reading tokens" />;
  return (
    <>
      <dl class="settings-grid">
        <dt>Access token</dt>
        <dd data-field="access-token">{tokenHint(tokens?.access_token)}</dd>
        <dt>Refresh token</dt>
        <dd data-field="refresh-token">{tokenHint(tokens?.refresh_token)}</dd>
      </dl>
      {editing ? (
        <form
          class="settings-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (access.trim()) void save();
          }}
        >
          <TextField label="Access token" type="password" class="input mono" required value={access} onValue={setAccess} />
          <TextField label="Refresh token" type="password" class="input mono" value={refresh} hint="Leave empty to keep the stored one." onValue={setRefresh} />
          <div class="toolbar">
            <Button type="submit" variant="primary" disabled={!access.trim()}>
              Save tokens
            </Button>
            <Button onClick={() => setEditing(false)}>Cancel</Button>
          </div>
        </form>
      ) : (
        <div class="toolbar">
          <Button onClick={() => setEditing(true)}>Set tokens…</Button>
          <Button variant="destructive" onClick={() => void clear()} disabled={!tokens}>
            Clear
          </Button>
        </div>
      )}
    </>
  );
}
