import { useCallback, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { deepLinks, processControl } from "../../framework/plugins";
import { buildSettings } from "../../buildSettings";
import { invoke, isRuntime, listen } from "../../framework/transport";
import { captureAnalytics, featureFlag, identifyAnalytics, onFeatureFlags, report } from "../../services/crash";
import { isMacPlatform, readPreferences, StorageKey, writeItem } from "../../services/storage";
import { ShellController } from "../../shell/controller";
import { ConnectivityMonitor, probeOnline, type Connectivity } from "../../shell/connectivity";
import { systemClock } from "../../shell/health";
import { productOrigin } from "../../shell/productUrl";
import { classifyDeepLink } from "../../shell/deepLinks";
import { SyncButton } from "./SyncButton";
import { OnboardingTour } from "./OnboardingTour";
import { useChecklistDock } from "./useChecklistDock";
import { UpdatePrompt } from "./UpdatePrompt";
import { Dialog, buttonClass, quietButtonClass, DialogTitle } from "./Dialog";
import { dragWindow } from "./dragRegion";
import { Icon } from "./Icon";
import { DownloadToast } from "./DownloadToast";
import { LocalMediaChooser } from "./LocalMedia";
import { Prompts } from "./Prompts";
import { TabStrip } from "./TabStrip";
import { useShellServices } from "./useShellServices";
import { iconButton, log, reportAndLog, WindowControls } from "./chrome";

// The tabs of a signed-in session: a chunk of its own, loaded after the first frame (the
// first screen is the splash or the sign-in).
export default function TabsShell({
  home,
  carried,
  unconfirmed = false,
  onSessionExpired,
}: {
  home: string;
  carried: string | null;
  unconfirmed?: boolean;
  onSessionExpired: (strip: string) => void;
}) {
  const { t } = useTranslation("app");
  const [serverError, setServerError] = useState<number | null>(null);
  const [relaunch, setRelaunch] = useState(false);
  const [escapeNotice, setEscapeNotice] = useState(false);

  const controller = useMemo(
    () =>
      new ShellController(
        {
          log,
          report: reportAndLog,
          capture: (event, properties) => captureAnalytics(event, properties ?? {}),
          identify: identifyAnalytics,
          sessionUnconfirmed: unconfirmed,
        },
        home,
        carried,
      ),
    [home, carried, unconfirmed],
  );
  useShellServices(controller, log);
  const view = useSyncExternalStore(
    (listener) => controller.subscribe(listener),
    controller.getView,
  );

  useEffect(() => {
    controller.setViewHandlers({ sessionExpired: () => onSessionExpired(controller.carriedStrip()), serverError: setServerError, relaunch: () => setRelaunch(true), escapeNotice: () => setEscapeNotice(true) });
  }, [controller, onSessionExpired]);

  useEffect(() => {
    controller.start().catch((error: unknown) => report("webview.create", error));
    if (isRuntime()) void controller.fetchAccount();
    return () => controller.dispose();
  }, [controller]);

  const connectivity = useConnectivity(controller);
  const [linkBanner, setLinkBanner] = useState<string | null>(null);
  const closeBanner = useCallback(() => setLinkBanner(null), []);
  useDeepLinks(controller, setLinkBanner);
  const [prompted, setPrompted] = useState(false);
  const [choosing, setChoosing] = useState(false);
  const [updatePrompt, setUpdatePrompt] = useState(false);
  const [touring, setTouring] = useState(false);
  const dock = useChecklistDock(controller, log);
  const onTourAnswered = useCallback(() => dock?.onTourAnswered(), [dock]);
  const obscured = serverError !== null || relaunch || connectivity !== "online" || prompted || choosing || updatePrompt || touring || escapeNotice;
  useEffect(() => controller.setObscured(obscured), [controller, obscured]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const mod = event.ctrlKey || event.metaKey;
      if (mod && event.shiftKey && !event.altKey && /^[a-z]$/i.test(event.key)) {
        if (controller.isProductShortcut(event.key)) {
          event.preventDefault();
          controller.productShortcut(event.key);
        }
      } else if (mod && !event.altKey && ["z", "y", "a"].includes(event.key.toLowerCase()) && !isEditable(document.activeElement)) {
        // Undo, redo and select-all belong to the product page unless a shell field has focus.
        event.preventDefault();
        const key = event.key.toLowerCase();
        controller.onDesktopAction(key === "a" ? "edit-select-all" : key === "y" || event.shiftKey ? "edit-redo" : "edit-undo");
      } else if (event.ctrlKey && event.key === "Tab") {
        event.preventDefault();
        controller.activateTab(cycleTarget(controller, event.shiftKey ? -1 : 1));
      } else if ((mod && event.key.toLowerCase() === "r") || event.key === "F5") {
        event.preventDefault();
        if (event.shiftKey) setRelaunch(true);
        else void controller.reloadTab(controller.strip().activeTabId);
      }
    };
    const onBlur = () => controller.hideNumbers();
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onKeyDown);
      window.removeEventListener("blur", onBlur);
    };
  }, [controller]);

  const feedbackButton = useSyncExternalStore(onFeatureFlags, () => featureFlag("desktop-feedback-button-enabled") === true);

  const active = view.strip.activeTabId;
  const loaded = view.loaded.has(active);
  const failed = view.failed.has(active);
  const ownFrame = !isMacPlatform();

  return (
    <main data-view="main" className="flex h-full flex-col bg-neutral-950 text-neutral-100">
      <header onMouseDown={(event) => dragWindow(event, log)} className="pointer-events-auto flex h-[52px] shrink-0 items-center gap-2 px-2">
        <TabStrip
          controller={controller}
          view={view}
          tools={
            <div className="flex shrink-0 items-center gap-1">
              <button type="button" aria-label={t("tabs.search")} className={iconButton} onClick={() => controller.toggleChrome("toggle_tessaran_spotlight")}>
                <Icon name="search" />
              </button>
              <button type="button" aria-label={t("tabs.back")} className={iconButton} disabled={!view.canGoBack} onClick={() => void controller.goBack()}>
                <Icon name="back" />
              </button>
              <button type="button" aria-label={t("tabs.reload")} className={iconButton} onClick={() => void controller.reloadTab(active)}>
                <Icon name="reload" />
              </button>
            </div>
          }
        />
        {/* At a narrow width the tabs give way first, then these tools; the window controls never. */}
        <div className="flex min-w-0 items-center gap-1">
          <div data-part="top-bar-tools" className="flex min-w-0 items-center gap-1 overflow-x-auto py-1 [scrollbar-width:none]">
            {feedbackButton && (
              <button type="button" aria-label={t("topBar.feedback")} className={`${iconButton} flex items-center gap-1`} onClick={() => controller.openFeedback()}>
                <Icon name="feedback" />
                <span className="hidden text-xs lg:inline">{t("topBar.feedback")}</span>
              </button>
            )}
            <SyncButton className={iconButton} />
            <button type="button" aria-label={t("topBar.notifications")} className={iconButton} onClick={() => controller.toggleChrome("toggle_tessaran_notifications")}>
              <Icon name="bell" />
            </button>
            <button type="button" aria-label={t("topBar.assistant")} className={iconButton} onClick={() => controller.toggleChrome("toggle_tessaran_agent")}>
              <Icon name="sparkle" />
            </button>
            <button
              type="button"
              aria-label={t("topBar.account")}
              className={`${iconButton} flex items-center gap-2 ${view.account.settled ? "" : "invisible"}`}
              onClick={() => controller.toggleChrome("toggle_tessaran_user_menu")}
            >
              {view.account.totalCredits !== null && view.account.creditsSpend !== null && (
                <span className="text-xs tabular-nums text-neutral-400">{Math.max(0, view.account.totalCredits - view.account.creditsSpend)}</span>
              )}
              {view.account.avatarDataUrl ? <img src={view.account.avatarDataUrl} alt="" className="h-5 w-5 rounded-full" /> : <Icon name="user" />}
            </button>
          </div>
          {ownFrame && (
            <div data-part="window-controls" className="flex shrink-0 items-center gap-1">
              <WindowControls />
            </div>
          )}
        </div>
      </header>
      <section aria-label={t("tabs.strip")} className="relative flex-1">
        {!loaded && !failed && (
          <div role="status" className="absolute inset-0 flex flex-col items-center justify-center gap-4 text-neutral-400">
            <span className="sr-only">{t("loader.loading")}</span>
            <span aria-hidden="true" className="h-6 w-6 animate-spin rounded-full border-2 border-neutral-600 border-t-white" />
            {view.stuckTabId === active && (
              <button type="button" className={buttonClass} onClick={() => controller.reloadStuck(active)}>
                {t("loader.reload")}
              </button>
            )}
          </div>
        )}
        {failed && (
          <div role="alert" className="absolute inset-0 flex flex-col items-center justify-center gap-4">
            <p>{t("loader.failed")}</p>
            {view.loadErrors.has(active) && <p className="max-w-md px-4 text-center text-sm text-neutral-400">{view.loadErrors.get(active)}</p>}
            <button type="button" className={buttonClass} onClick={() => controller.retryFailed(active)}>
              {t("loader.retry")}
            </button>
          </div>
        )}
      </section>
      <Prompts onObscure={setPrompted} log={log} />
      <UpdatePrompt onObscure={setUpdatePrompt} />
      <OnboardingTour eligible={view.loaded.size > 0 && connectivity === "online" && serverError === null} onObscure={setTouring} onAnswered={onTourAnswered} />
      <DownloadToast />
      <LocalMediaChooser controller={controller} productLoaded={view.loaded.size > 0} onObscure={setChoosing} log={log} />
      {linkBanner && <DeepLinkBanner url={linkBanner} onClose={closeBanner} />}
      {connectivity !== "online" && (
        <Dialog>
          <DialogTitle className="text-lg font-semibold">{t("offline.title")}</DialogTitle>
          {connectivity === "checking" && <p role="status" className="text-sm text-neutral-400">{t("offline.checking")}</p>}
        </Dialog>
      )}
      {serverError !== null && (
        <ServerErrorOverlay
          status={serverError}
          onRetry={() => {
            setServerError(null);
            void controller.reloadTab(active, { force: true });
          }}
        />
      )}
      {escapeNotice && (
        <Dialog onEscape={() => setEscapeNotice(false)}>
          <DialogTitle className="text-lg font-semibold">{t("escapeNotice.title")}</DialogTitle>
          <p className="text-sm text-neutral-300">{t("escapeNotice.body")}</p>
          <div className="flex gap-2">
            <button
              type="button"
              className={quietButtonClass}
              onClick={() => {
                writeItem(StorageKey.websiteEscapeNoticeDismissed, "true");
                setEscapeNotice(false);
              }}
            >
              {t("escapeNotice.dontShow")}
            </button>
            <button type="button" className={buttonClass} onClick={() => setEscapeNotice(false)}>
              {t("escapeNotice.ok")}
            </button>
          </div>
        </Dialog>
      )}
      {relaunch && (
        <Dialog onEscape={() => setRelaunch(false)}>
          <DialogTitle className="text-lg font-semibold">{t("relaunch.title")}</DialogTitle>
          <div className="flex gap-2">
            <button type="button" className={quietButtonClass} onClick={() => setRelaunch(false)}>
              {t("relaunch.cancel")}
            </button>
            <button
              type="button"
              className={buttonClass}
              onClick={() => {
                captureAnalytics("desktop_relaunch_shortcut_used");
                processControl.restart().catch((error: unknown) => report("updater.relaunch", error));
              }}
            >
              {t("relaunch.confirm")}
            </button>
          </div>
        </Dialog>
      )}
    </main>
  );
}

function useDeepLinks(controller: ShellController, showBanner: (url: string) => void): void {
  useEffect(() => {
    if (!isRuntime()) return;
    let live = true;
    let unlisten: (() => void) | null = null;
    const handle = (links: string[], delivery: "cold" | "warm") => {
      for (const link of links) {
        const action = classifyDeepLink(link, readPreferences().openLinksInApp);
        captureAnalytics("desktop_deep_link_received", { delivery, action: action.kind });
        if (action.kind === "reload-widgets") invoke("reload_widgets", { kind: action.widgets }).catch((error: unknown) => reportAndLog("deep-link.listen", error));
        else if (action.kind === "external") invoke("open_external_url", { url: action.url }).catch((error: unknown) => reportAndLog("deep-link.listen", error));
        else if (action.kind === "open-in-app") {
          controller.requestOpen(action.url, "deep-link", { delivery: delivery === "cold" ? "pending" : "event", forceNewTab: false });
          showBanner(action.url);
          captureAnalytics("desktop_deep_link_opened", { delivery });
        }
      }
    };
    deepLinks
      .current()
      .then((links) => live && handle(links ?? [], "cold"))
      .catch((error: unknown) => reportAndLog("deep-link.listen", error));
    deepLinks
      .onOpenUrl((links) => handle(links, "warm"))
      .then((off) => (live ? (unlisten = off) : off()))
      .catch((error: unknown) => reportAndLog("deep-link.listen", error));
    return () => {
      live = false;
      unlisten?.();
    };
  }, [controller, showBanner]);
}

// Shown for 10 s after a link opened in the app; hovering pauses the countdown.
function DeepLinkBanner({ url, onClose }: { url: string; onClose: () => void }) {
  const { t } = useTranslation("app");
  const [hovered, setHovered] = useState(false);
  useEffect(() => {
    if (hovered) return;
    const timer = setTimeout(onClose, 10_000);
    return () => clearTimeout(timer);
  }, [hovered, onClose, url]);
  return (
    <div
      role="status"
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => setHovered(false)}
      className="fixed bottom-4 left-1/2 z-30 flex -translate-x-1/2 items-center gap-2 rounded-lg bg-neutral-800 px-4 py-2 text-sm text-neutral-100 shadow-lg"
    >
      <button
        type="button"
        className={quietButtonClass}
        onClick={() => {
          invoke("open_external_url", { url }).catch((error: unknown) => reportAndLog("deep-link.listen", error));
          onClose();
        }}
      >
        {t("deepLink.openInBrowser")}
      </button>
      <button type="button" aria-label={t("deepLink.dismiss")} className={quietButtonClass} onClick={onClose}>
        <Icon name="close" className="h-3 w-3" />
      </button>
    </div>
  );
}

function useConnectivity(controller: ShellController): Connectivity {
  const [state, setState] = useState<Connectivity>("online");
  useEffect(() => {
    if (!isRuntime()) return;
    const monitor = new ConnectivityMonitor({
      clock: systemClock,
      probe: () => probeProduct(),
      navigatorOnline: () => navigator.onLine,
      publish: (next, recoveries) => {
        setState(next);
        if (next === "online" && recoveries > 0) void controller.health.sweep("connectivity-recovered");
        captureAnalytics("desktop_connectivity_changed", { state: next });
      },
      log,
      report: (message) => reportAndLog("connectivity.probe", new Error(message)),
    });
    const suspect = () => monitor.suspect();
    window.addEventListener("offline", suspect);
    let unlisten: (() => void) | null = null;
    let live = true;
    listen<string>("tessaran://network-status", ({ payload }) => {
      if (payload === "suspect") monitor.suspect();
      else if (payload === "online") monitor.nativeOnline();
    })
      .then((off) => (live ? (unlisten = off) : off()))
      .catch(() => undefined);
    return () => {
      live = false;
      window.removeEventListener("offline", suspect);
      unlisten?.();
    };
  }, [controller]);
  return state;
}

function probeProduct(): Promise<boolean> {
  return probeOnline([`${productOrigin()}/favicon.ico`, buildSettings.updateEndpoint]);
}

function isEditable(element: Element | null): boolean {
  return element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement || (element instanceof HTMLElement && element.isContentEditable);
}

function cycleTarget(controller: ShellController, direction: 1 | -1): string {
  const { tabs, activeTabId } = controller.strip();
  const index = tabs.findIndex((tab) => tab.id === activeTabId);
  return tabs[(index + direction + tabs.length) % tabs.length]!.id;
}

const RETRY_SECONDS = 10;

function ServerErrorOverlay({ status, onRetry }: { status: number; onRetry: () => void }) {
  const { t } = useTranslation("app");
  const [seconds, setSeconds] = useState(RETRY_SECONDS);
  const busy = status === 429;
  useEffect(() => {
    if (!busy) return;
    if (seconds <= 0) {
      onRetry();
      return;
    }
    const timer = setTimeout(() => setSeconds((value) => value - 1), 1000);
    return () => clearTimeout(timer);
  }, [busy, seconds, onRetry]);
  const title = busy ? t("serverError.busyTitle") : t("serverError.errorTitle");
  return (
    <Dialog>
      <DialogTitle className="text-lg font-semibold">{title}</DialogTitle>
      {busy && <p className="text-sm text-neutral-400">{t("serverError.retryIn", { seconds })}</p>}
      <button type="button" className={buttonClass} onClick={onRetry}>
        {t("serverError.retry")}
      </button>
    </Dialog>
  );
}

