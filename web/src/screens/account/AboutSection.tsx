import { useEffect, useState } from "preact/hooks";

import type { AppInfo } from "../../host/commands";
import { invoke } from "../../host/ipc";

// The interface's own version: the application's, which the build writes in (vite.config.ts).
const INTERFACE_VERSION: string = import.meta.env.TESSARYN_VERSION ?? "";

export default function AboutSection() {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    invoke("host_app_get_info", {}).then(setInfo, () => setFailed(true));
  }, []);
  return (
    <dl class="settings-grid">
      <dt>Application</dt>
      <dd>{info?.name ?? "Tessaryn"}</dd>
      <dt>Version</dt>
      <dd class="mono" data-field="version">
        {info?.version ?? (failed ? INTERFACE_VERSION || "unknown" : "…")}
      </dd>
      {info ? (
        <>
          <dt>Identifier</dt>
          <dd class="mono">{info.identifier}</dd>
        </>
      ) : null}
    </dl>
  );
}
