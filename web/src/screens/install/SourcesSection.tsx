import { useState } from "preact/hooks";

import { setString } from "../../store/keys";
import { toast } from "../../shell/toast";
import { Button, TextField } from "../../ui";
import { DEFAULT_SOURCES } from "./catalog";
import { packageSources, SOURCE_KEYS } from "./model";

// A uv tool source: a package name or a git+https / https address, one word.
function invalid(v: string): string | null {
  const t = v.trim();
  if (t === "") return null;
  if (/\s/.test(t)) return "One address or package name, without spaces";
  if (/^(git\+)?https:\/\/[^\s]+$/.test(t) || /^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(t)) return null;
  return "Use a package name or an https:// (or git+https://) address";
}

export default function SourcesSection() {
  const initial = packageSources();
  const [cli, setCli] = useState(initial.cli);
  const [agent, setAgent] = useState(initial.agent);
  const errors = { cli: invalid(cli), agent: invalid(agent) };
  const save = () => {
    if (errors.cli || errors.agent) return;
    setString(SOURCE_KEYS.cli, cli.trim() === "" || cli.trim() === DEFAULT_SOURCES.cli ? null : cli.trim());
    setString(SOURCE_KEYS.agent, agent.trim() === "" || agent.trim() === DEFAULT_SOURCES.agent ? null : agent.trim());
    toast.success("Install sources saved");
  };
  return (
    <form
      class="settings-form"
      onSubmit={(e) => {
        e.preventDefault();
        save();
      }}
    >
      <TextField label="Tessaryn CLI source" class="input mono" value={cli} error={errors.cli} hint={`Default: ${DEFAULT_SOURCES.cli}`} onValue={setCli} />
      <TextField label="Agent runtime source" class="input mono" value={agent} error={errors.agent} hint={`Default: ${DEFAULT_SOURCES.agent}`} onValue={setAgent} />
      <div class="toolbar">
        <Button type="submit" variant="primary" disabled={!!(errors.cli || errors.agent)}>
          Save
        </Button>
        <Button
          onClick={() => {
            setCli(DEFAULT_SOURCES.cli);
            setAgent(DEFAULT_SOURCES.agent);
          }}
        >
          Use defaults
        </Button>
      </div>
    </form>
  );
}
