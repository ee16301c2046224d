// One sync state update with 10, 100 and 500 links: the native push delivered through the
// bridge until the Sync pane (Preferences) and the top bar's sync button have rendered it,
// side by side with the raw work on the same payload (decode, parse, overall state).

import { act, render } from "@testing-library/react";
import i18next from "i18next";
import { I18nextProvider, initReactI18next } from "react-i18next";
import { bench, describe } from "vitest";
import { createMockBridge, installMockBridge, type MockBridge } from "../src/framework/mock";
import preferences from "../src/i18n/locales/en_US/preferences.json";
import sync from "../src/i18n/locales/en_US/sync.json";
import { SyncButton } from "../src/views/main/SyncButton";
import { SyncPane } from "../src/views/sync/SyncPane";
import { overallState, parseSyncState, type SyncLink, type SyncState } from "../src/views/sync/syncModel";
import { SYNC_STATE_CHANGED } from "../src/views/sync/useSyncState";

const link = (index: number, round: number): SyncLink => ({
  folderReference: `folder-${index}`,
  folderName: `Folder ${index}`,
  projectReference: `project-${index % 7}`,
  projectName: `Project ${index % 7}`,
  localPath: `/home/ana/Tessaran/Project ${index % 7}/Folder ${index}`,
  health: index === 0 && round % 2 === 1 ? "syncing" : "up-to-date",
  pending: index === 0 ? round % 5 : 0,
  failed: 0,
  syncedBytes: 2e9 + index,
  volumeFreeBytes: 1e11,
});

// Each round changes the first link, as a transfer in progress does.
const stateOf = (count: number, round: number): SyncState => ({
  flagEnabled: true,
  uploadsEnabled: false,
  links: Array.from({ length: count }, (_, index) => link(index, round)),
  mirroredFolderReferences: [],
  mirroredFolderOwners: {},
});

async function translations() {
  const instance = i18next.createInstance().use(initReactI18next);
  await instance.init({ lng: "en", ns: ["preferences", "sync"], defaultNS: "preferences", resources: { en: { preferences, sync } }, interpolation: { escapeValue: false } });
  return instance;
}

async function mounted(count: number, which: "pane" | "button"): Promise<MockBridge> {
  const bridge = createMockBridge({
    log_shell_debug: () => null,
    sync_get_state: () => stateOf(count, 0),
    sync_get_activity: () => [],
    sync_take_pending_add_folder: () => null,
    sync_local_folder_size: () => ({ bytes: 2e9 }),
  });
  installMockBridge(bridge);
  const i18n = await translations();
  await act(async () => {
    render(<I18nextProvider i18n={i18n}>{which === "pane" ? <SyncPane onLoaded={() => undefined} /> : <SyncButton className="" />}</I18nextProvider>);
  });
  // Settled: every row drawn (the pane) or the state shown (the button).
  for (let tries = 0; tries < 200; tries += 1) {
    const rows = document.querySelectorAll(`[data-link^="folder-"]`).length;
    if (which === "pane" ? rows >= count : document.querySelector("[data-sync-state]") !== null) break;
    await act(() => new Promise((resolve) => setTimeout(resolve, 10)));
  }
  return bridge;
}

for (const count of [10, 100, 500]) {
  describe(`one sync state update with ${count} links`, async () => {
    const payloads = [stateOf(count, 1), stateOf(count, 2)];
    let round = 0;
    bench(`raw: decode, parse and overall state (${count} links)`, () => {
      round += 1;
      const parsed = parseSyncState(JSON.parse(JSON.stringify({ event: SYNC_STATE_CHANGED, payload: payloads[round % 2] })).payload);
      overallState(parsed!.links);
    });

    const pane = await mounted(count, "pane");
    bench(
      `Sync pane (${count} links)`,
      async () => {
        round += 1;
        await act(async () => pane.deliver(SYNC_STATE_CHANGED, payloads[round % 2]));
      },
      { setup: () => void installMockBridge(pane) },
    );

    const button = await mounted(count, "button");
    bench(
      `sync button (${count} links)`,
      async () => {
        round += 1;
        await act(async () => button.deliver(SYNC_STATE_CHANGED, payloads[round % 2]));
      },
      { setup: () => void installMockBridge(button) },
    );
  });
}
