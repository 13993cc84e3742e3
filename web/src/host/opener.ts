// Opens an address (a web link, mail, a file) in the person's default application. The
// ports command comes first; a false answer or a failure falls back to the host's opener,
// then to a browser pop-up. Answers whether one of them took it; failures are logged,
// never thrown, so callers decide what to show.
import { errorText, invoke } from "./ipc";

export async function openExternal(url: string): Promise<boolean> {
  try {
    if (await invoke("ports_open_external", { url })) return true;
  } catch (e) {
    console.error(`[host] ports_open_external failed: ${errorText(e)}`);
  }
  try {
    await invoke("host_opener_open_url", { url });
    return true;
  } catch (e) {
    console.error(`[host] host_opener_open_url failed: ${errorText(e)}`);
  }
  try {
    return window.open(url, "_blank", "noopener") !== null;
  } catch (e) {
    console.error(`[host] opening a pop-up failed: ${errorText(e)}`);
    return false;
  }
}
