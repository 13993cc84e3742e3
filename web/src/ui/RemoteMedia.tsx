// The consent for remote images and media in one note or message: a bar with one
// "Load images from {host}" button per host that the sanitiser held back.
import { ImageOff } from "lucide-preact";
import { useCallback, useEffect, useState } from "preact/hooks";

import { Button } from "./Button";

// The hosts the person allowed for the item named `key`; forgotten when the key changes.
export function useLoadFrom(key: unknown): [ReadonlySet<string>, (host: string) => void] {
  const [state, setState] = useState<{ key: unknown; hosts: ReadonlySet<string> }>({ key, hosts: new Set() });
  useEffect(() => {
    if (state.key !== key) setState({ key, hosts: new Set() });
  }, [key]);
  const allow = useCallback((host: string) => setState((s) => ({ key: s.key, hosts: new Set([...s.hosts, host]) })), []);
  return [state.key === key ? state.hosts : new Set<string>(), allow];
}

export function RemoteMediaBar({ hosts, onLoad }: { hosts: readonly string[]; onLoad: (host: string) => void }) {
  if (hosts.length === 0) return null;
  return (
    <div class="remote-media-bar" role="group" aria-label="Remote images">
      <ImageOff size={16} aria-hidden="true" />
      <span>Images from other sites are not loaded.</span>
      {hosts.map((host) => (
        <Button key={host} small data-load-host={host} onClick={() => onLoad(host)}>
          Load images from {host}
        </Button>
      ))}
    </div>
  );
}
