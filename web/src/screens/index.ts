// Imports every screen's register.ts (tiny files that register routes and interface
// commands; the screens themselves load lazily). A new screen folder with a
// register.ts is picked up without editing this file.
const modules = import.meta.glob("./*/register.ts", { eager: true });

export const registeredScreenFolders = Object.keys(modules)
  .map((p) => p.split("/")[1] ?? "")
  .sort();
