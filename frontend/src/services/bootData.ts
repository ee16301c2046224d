// What the native side serves inside the shell window's document, so the page's first
// frame needs no bridge round trip: `<script type="application/json" id="tessaran-boot">`.
// A member that is absent was not delivered (another window, a page served without the
// program, a snapshot file that could not be read): the page asks over the bridge.

export const BOOT_DATA_ELEMENT_ID = "tessaran-boot";

export interface BootData {
  // The answer `load_shell_settings_snapshot` would give: the snapshot, or null for none.
  settingsSnapshot?: { values?: Record<string, unknown> } | null;
}

let taken: BootData | undefined;

function parse(text: string): BootData {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return {};
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return {};
  const out: BootData = {};
  const snapshot = (value as { settingsSnapshot?: unknown }).settingsSnapshot;
  if (snapshot === null || (typeof snapshot === "object" && !Array.isArray(snapshot))) {
    out.settingsSnapshot = snapshot as BootData["settingsSnapshot"];
  }
  return out;
}

// Read once and taken out of the document; later calls give the same data.
export function bootData(doc: Document | undefined = typeof document === "undefined" ? undefined : document): BootData {
  if (taken) return taken;
  const element = doc?.getElementById(BOOT_DATA_ELEMENT_ID);
  if (!element) return {};
  taken = parse(element.textContent ?? "");
  element.remove();
  return taken;
}

// Tests only: forgets what was read.
export function resetBootDataForTest(): void {
  taken = undefined;
}
