import { useEffect, useState } from "react";
import { allWebviewLabels, webviewByLabel } from "../../framework/plugins";
import type { CommandName } from "../../framework/commands.generated";
import { emitTo, invoke, isRuntime, listen } from "../../framework/transport";
import { ChecklistDock, DOCK_ACTION_EVENT, OVERLAY_LABEL, type DockSetup } from "../../shell/checklistDock";
import type { ShellController } from "../../shell/controller";
import { captureAnalytics, report } from "../../services/crash";
import { readPreferences } from "../../services/storage";
import { notifyAllState, parseNotificationPreferences } from "../preferences/notifications";

export const ONBOARDING_PROGRESS = "tessaran://onboarding-progress";
export const PREFERENCES_WINDOW_CLOSED = "tessaran://preferences-window-closed";

async function readSetup(): Promise<DockSetup> {
  const [folder, sync, notifications] = await Promise.allSettled([invoke("get_download_directory"), invoke("sync_get_state"), invoke("get_notification_preferences")]);
  const directory = folder.status === "fulfilled" ? folder.value : null;
  if (sync.status === "rejected") throw new Error("the sync state could not be read");
  const state = sync.value;
  const prefs = notifications.status === "fulfilled" ? parseNotificationPreferences(notifications.value) : null;
  const latest = state.links.at(-1);
  return {
    downloadsChosen: directory?.chosenPath != null,
    downloadsPath: directory?.path ?? null,
    syncEnabled: state.flagEnabled,
    syncLinks: state.links.length,
    latestLink: latest ? { projectName: latest.projectName, localPath: latest.localPath } : null,
    notificationsOn: prefs !== null && notifyAllState(prefs) !== "none",
  };
}

function systemTheme(): "light" | "dark" {
  const theme = readPreferences().theme;
  if (theme === "light" || theme === "dark") return theme;
  return window.matchMedia?.("(prefers-color-scheme: light)").matches ? "light" : "dark";
}

// The checklist dock of the shell window; the returned callback tells it the tour was answered.
export function useChecklistDock(controller: ShellController, log: (line: string) => void): ChecklistDock | null {
  const [dock, setDock] = useState<ChecklistDock | null>(null);
  useEffect(() => {
    if (!isRuntime()) return;
    const next = new ChecklistDock({
      call: (command, args) => invoke(command as CommandName, args as never),
      emitToOverlay: (event, payload) => emitTo(OVERLAY_LABEL, event, payload),
      place: async (bounds) => {
        // The overlay is placed only once it exists (it is made hidden); there is nothing
        // to hide before.
        if (!controller.coordinator.has(OVERLAY_LABEL)) {
          if (bounds === null) return;
          controller.coordinator.register(OVERLAY_LABEL, "hidden");
        }
        const area = bounds ?? controller.contentArea() ?? { x: 0, y: 0, width: 1, height: 1, devicePixelRatio: 1 };
        await controller.coordinator.request(OVERLAY_LABEL, { visible: bounds !== null, focus: false, bounds: area, park: false });
        if (controller.coordinator.lifecycle(OVERLAY_LABEL) === "failed") throw new Error("The managed webview is not available");
      },
      overlayExists: async () => (await allWebviewLabels()).includes(OVERLAY_LABEL),
      contentArea: () => controller.contentArea(),
      readSetup,
      theme: systemTheme,
      focusActiveTab: () => void webviewByLabel(controller.strip().activeTabId).setFocus().catch(() => undefined),
      capture: (event, properties) => captureAnalytics(event, properties),
      report: (operation, error, context) => report(operation, error, context?.level === "warning" ? "warning" : "error", context),
      log,
      visible: () => document.visibilityState === "visible",
    });
    const offs = [
      listen(DOCK_ACTION_EVENT, ({ payload }) => next.onAction(payload)),
      listen(ONBOARDING_PROGRESS, ({ payload }) => next.onProgress((payload as { item?: unknown } | null)?.item)),
      listen(PREFERENCES_WINDOW_CLOSED, () => next.onWindowChanged()),
    ];
    const offShown = controller.coordinator.onShown((label) => next.onWebviewShown(label));
    const onFocus = () => next.onWindowChanged();
    window.addEventListener("focus", onFocus);
    const onResize = () => next.onResized();
    window.addEventListener("resize", onResize);
    void next.start();
    void Promise.resolve().then(() => setDock(next));
    return () => {
      next.dispose();
      offShown();
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("resize", onResize);
      for (const off of offs) void off.then((stop) => stop());
      void controller.coordinator.request(OVERLAY_LABEL, { visible: false, focus: false, bounds: controller.contentArea() ?? { x: 0, y: 0, width: 1, height: 1, devicePixelRatio: 1 }, park: false });
      controller.coordinator.forget(OVERLAY_LABEL);
    };
  }, [controller, log]);
  return dock;
}
