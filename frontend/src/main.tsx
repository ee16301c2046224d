import { setNonce } from "get-nonce";
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import "./styles.css";
import { RootErrorBoundary } from "./ErrorBoundary";
import { currentWindow } from "./framework/plugins";
import { isRuntime } from "./framework/transport";
import { startTranslations } from "./i18n";
import { buildSettings } from "./buildSettings";
import { createAnalytics } from "./services/analytics";
import { createAnalyticsClient } from "./services/analyticsClient";
import { report, setAnalyticsHook, setAnalyticsIdentity, setAnalyticsResetHook, setCrashSink, startCrashReporting } from "./services/crash";
import { createEnvelopeSink } from "./services/crashTransport";
import { createLogger } from "./services/log";
import { seedSnapshot, startSnapshotSync } from "./services/settingsSnapshot";
import { startWindowFrame } from "./services/windowFrame";
import { resolveView } from "./views";
import { VIEW_MODULES } from "./views/lazy";
import { ViewRoot } from "./views/ViewRoot";

async function start(): Promise<void> {
  // A dialog's scroll lock adds a style element at run time: it carries the document's style
  // nonce, which the shell's policy allows (the browser hides the attribute, not the property).
  const styleNonce = document.querySelector<HTMLStyleElement>("style[nonce]")?.nonce;
  if (styleNonce) setNonce(styleNonce);
  const view = resolveView(window.location.search);
  const runtime = isRuntime();
  const { log } = createLogger(view);
  // The page's module loads while the settings and translations are prepared.
  const loading = VIEW_MODULES[view]();
  const page = loading.then(
    (module) => module.default,
    () => undefined,
  );
  // What the view's first frame needs from the native side starts with the module, beside
  // the settings and translations below.
  const prepared = loading.then(
    (module) => module.prepare?.(),
    () => undefined,
  );

  if (view === "main" && runtime) {
    log(`startup: frontend-executed epoch_ms=${Date.now()}`);
    requestAnimationFrame(() => requestAnimationFrame(() => log(`startup: frontend-first-paint epoch_ms=${Date.now()}`)));
    window.addEventListener("load", () => log(`startup: page-loaded epoch_ms=${Date.now()}`), { once: true });
  }

  if (view === "main" && runtime) {
    const outcome = await seedSnapshot();
    log(`settings-snapshot: ${outcome}`);
    if (outcome !== "unavailable") startSnapshotSync();
  }

  if (runtime) {
    startCrashReporting(view);
    setCrashSink(createEnvelopeSink({ dsn: buildSettings.crashDsn }));
  }
  if (view !== "desktop-overlay") {
    // Without a project key in the build only the audit and marketing mirrors run.
    const client = createAnalyticsClient({ projectKey: buildSettings.analyticsProjectKey, host: buildSettings.analyticsHost });
    if (client) window.addEventListener("pagehide", () => client.flush(true));
    const analytics = createAnalytics(view, client);
    setAnalyticsHook(analytics.capture);
    setAnalyticsResetHook(analytics.reset);
    setAnalyticsIdentity(analytics);
    if (view === "about" || view === "feedback") analytics.capture("desktop_window_opened", { view });
    if (view === "preferences" && runtime) {
      let sent = false;
      const once = () => {
        if (sent) return;
        sent = true;
        analytics.capture("desktop_window_opened", { view });
      };
      window.addEventListener("focus", once, { once: true });
      document.addEventListener("visibilitychange", () => document.visibilityState === "visible" && once());
      currentWindow()
        .isVisible()
        .then((visible) => visible && once())
        .catch(() => undefined);
    }
  }

  const translations = await startTranslations({ view, log });
  window.addEventListener("pagehide", (event) => {
    if (!event.persisted) translations.dispose();
  });

  const frame = view === "main" || view === "desktop-overlay" ? null : startWindowFrame({ log });

  const closeLeftoverTabs = () => {
    if (view !== "main" || !runtime) return;
    import("./shell/leftoverWebviews")
      .then(({ closeManagedWebviews }) => closeManagedWebviews(log))
      .catch((error: unknown) => log(`react.render: closing tab webviews failed: ${String(error)}`));
  };

  // A module that failed to load is loaded again lazily, its failure shown by the boundary.
  const loadedPage = await page;
  await prepared.catch(() => undefined);
  const root = createRoot(document.getElementById("root")!);
  // Rendered before the next frame: the page's first frame already has its content.
  flushSync(() =>
    root.render(
      <StrictMode>
        <I18nextProvider i18n={translations.i18n}>
          <RootErrorBoundary onRenderError={closeLeftoverTabs}>
            <ViewRoot view={view} page={loadedPage} onReady={frame ? frame.contentReady : undefined} />
          </RootErrorBoundary>
        </I18nextProvider>
      </StrictMode>,
    ),
  );
}

start().catch((error: unknown) => {
  report("frontend.start", error);
  console.error("frontend start failed", error);
});
