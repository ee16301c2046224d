// The webviews the shell window's page manages: product tabs and the checklist overlay.
// A page that starts again (a reload after a render error, a sign-in after the session
// ended) finds the previous page's still in the window; they are hidden, then closed, so
// the new strip can make its own under the same labels.

import { allWebviewLabels, webviewByLabel } from "../framework/plugins";
import { errorText } from "../framework/transport";
import { OVERLAY_LABEL } from "./checklistDock";
import { FIXED_IDS } from "./tabs";

export function isManagedWebviewLabel(label: string): boolean {
  return label.startsWith("tab-") || FIXED_IDS.includes(label) || label === OVERLAY_LABEL;
}

// Resolves when every managed webview was hidden and closed; a webview that refuses is
// logged and the others still go.
export async function closeManagedWebviews(log: (line: string) => void): Promise<void> {
  const labels = (await allWebviewLabels()).filter(isManagedWebviewLabel);
  await Promise.all(
    labels.map(async (label) => {
      const webview = webviewByLabel(label);
      await webview.hide().catch((error: unknown) => log(`webview.reset[${label}]: hide failed: ${errorText(error)}`));
      await webview.close().catch((error: unknown) => log(`webview.reset[${label}]: close failed: ${errorText(error)}`));
    }),
  );
}
