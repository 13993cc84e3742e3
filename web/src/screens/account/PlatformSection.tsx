// The platform API address (stored under tessaryn:api_url; the agent's sync URL is built
// from it) and the operating-system target.
import { useEffect, useState } from "preact/hooks";

import { toast } from "../../shell/toast";
import { getString, KEYS, onKeyChange, setString } from "../../store/keys";
import { Button, Select, TextField } from "../../ui";
import { syncUrl } from "../../runtime";

export function apiUrlError(text: string): string | null {
  const t = text.trim();
  if (t === "") return null;
  try {
    const u = new URL(t);
    if (u.protocol !== "http:" && u.protocol !== "https:") return "Use an http:// or https:// address";
    if (u.username || u.password) return "Leave credentials out of the address";
    return null;
  } catch {
    return "Not an address";
  }
}

const TARGETS = [
  { value: "", label: "Not set (this machine)" },
  { value: "linux", label: "Linux" },
  { value: "macos", label: "macOS" },
  { value: "windows", label: "Windows" },
];

export default function PlatformSection() {
  const [api, setApi] = useState(getString(KEYS.apiUrl) ?? "");
  const [stored, setStored] = useState(getString(KEYS.apiUrl) ?? "");
  const [os, setOs] = useState(getString(KEYS.activeOsTarget) ?? "");
  useEffect(
    () =>
      onKeyChange((key, value) => {
        if (key === KEYS.apiUrl) setStored(value ?? "");
        if (key === KEYS.activeOsTarget) setOs(value ?? "");
      }),
    [],
  );
  const error = apiUrlError(api);
  const save = () => {
    if (error) return;
    const v = api.trim().replace(/\/+$/, "");
    setString(KEYS.apiUrl, v === "" ? null : v);
    setApi(v);
    toast.success(v ? "Platform address saved" : "Platform address cleared");
  };
  return (
    <>
      <form
        class="settings-form inline"
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        <TextField
          label="Platform API address"
          class="input mono"
          placeholder="http://localhost:8010"
          value={api}
          error={error}
          hint={`The agent syncs with ${syncUrl(api.trim() === "" ? null : api)}`}
          onValue={setApi}
        />
        <Button type="submit" variant="primary" disabled={!!error || api.trim().replace(/\/+$/, "") === stored}>
          Save
        </Button>
      </form>
      <Select
        label="Operating-system target"
        value={os}
        options={TARGETS}
        onValue={(v) => {
          setOs(v);
          setString(KEYS.activeOsTarget, v === "" ? null : v);
        }}
      />
    </>
  );
}
