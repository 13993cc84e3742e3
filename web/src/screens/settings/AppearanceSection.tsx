import { KEYS, getString, setString } from "../../store/keys";
import { type ThemeChoice, setTheme, theme } from "../../shell/theme";
import { Select } from "../../ui";

const choices: { value: ThemeChoice; label: string }[] = [
  { value: "system", label: "Follow the system" },
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
];

export default function AppearanceSection() {
  const density = getString(KEYS.rowDensity) === "compact" ? "compact" : "regular";
  return (
    <>
      <Select label="Theme" name="theme" value={theme.value} options={choices} onValue={(v) => setTheme(v as ThemeChoice)} />
      <Select
        label="Table rows"
        name="density"
        value={density}
        options={[
          { value: "regular", label: "Regular (32 px)" },
          { value: "compact", label: "Compact (28 px)" },
        ]}
        onValue={(v) => {
          setString(KEYS.rowDensity, v === "compact" ? "compact" : null);
          document.documentElement.dataset.density = v;
        }}
      />
    </>
  );
}
