// Page time and bridge calls per tab switch with 5 and 25 tabs. The bridge calls per
// switch must not grow with the tab count: only the two webviews involved are touched.

import { bench, describe } from "vitest";
import { createMockBridge, installMockBridge } from "../src/framework/mock";
import { StorageKey } from "../src/services/storage";
import { ShellController } from "../src/shell/controller";

const ORIGIN = "https://www.tessaran.com";
const ok = () => null;

async function setup(count: number) {
  const tabs = Array.from({ length: count - 5 }, (_, i) => ({
    id: `tab-${i}-bench`, url: `${ORIGIN}/app/page-${i}`, title: `Page ${i}`, documentTitle: `Page ${i}`,
    projectName: null, projectColor: null, projectReference: null, folderReference: null,
  }));
  localStorage.clear();
  localStorage.setItem(StorageKey.tabs, JSON.stringify({ version: 1, tabs, activeTabId: "home" }));
  localStorage.setItem(StorageKey.preloadTabs, "false");
  const bridge = createMockBridge({
    create_tab_webview: ok, take_pending_job_result_opens: () => [], set_managed_webview_bounds: ok,
    "plugin:webview|webview_show": ok, "plugin:webview|webview_hide": ok, "plugin:webview|set_webview_focus": ok,
    tab_webview_can_go_back: () => false, log_shell_debug: ok,
  });
  installMockBridge(bridge);
  const controller = new ShellController({
    log: () => undefined, report: () => undefined, capture: () => undefined,
    metrics: () => ({ innerWidth: 1280, innerHeight: 800, devicePixelRatio: 1, ownFrame: true }),
  });
  await controller.start();
  // Every tab resident and loaded, as after a long session.
  for (const tab of controller.strip().tabs) {
    controller.activateTab(tab.id);
    await new Promise((resolve) => setTimeout(resolve, 0));
    bridge.deliver("tessaran://tab-load", { tabId: tab.id, url: tab.url, loaded: true, painted: true });
  }
  await new Promise((resolve) => setTimeout(resolve, 0));
  const ids = controller.strip().tabs.map((tab) => tab.id);
  return { controller, bridge, ids };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// Bridge calls per switch, counted over settled switches (every queued operation done).
async function callsPerSwitch(count: number): Promise<{ perSwitch: number; byCommand: Record<string, number> }> {
  const { controller, bridge, ids } = await setup(count);
  const before = bridge.calls.length;
  const switches = 50;
  for (let i = 1; i <= switches; i += 1) {
    controller.activateTab(ids[i % ids.length]!);
    await settle();
  }
  const byCommand: Record<string, number> = {};
  for (const call of bridge.calls.slice(before)) byCommand[call.cmd] = (byCommand[call.cmd] ?? 0) + 1;
  controller.dispose();
  return { perSwitch: (bridge.calls.length - before) / switches, byCommand };
}

for (const count of [5, 25]) {
  describe(`tab switch with ${count} tabs`, async () => {
    const measured = await callsPerSwitch(count);
    console.log(`bench: ${count} tabs: ${measured.perSwitch.toFixed(2)} bridge calls per switch ${JSON.stringify(measured.byCommand)}`);
    const { controller, bridge, ids } = await setup(count);
    let index = 0;
    bench(
      `switch (${count} tabs)`,
      async () => {
        index = (index + 1) % ids.length;
        controller.activateTab(ids[index]!);
        await settle();
      },
      { setup: () => void installMockBridge(bridge) },
    );
  });
}
