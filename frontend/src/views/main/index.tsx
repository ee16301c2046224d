import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, isRuntime, listen } from "../../framework/transport";
import { captureAnalytics, report, resetAnalytics } from "../../services/crash";
import { isMacPlatform, readItem, removeItem, StorageKey, writeItem } from "../../services/storage";
import { bootstrapSession, SPLASH_MIN_MS, startSignIn, type BootstrapOutcome, type SignInFlow } from "../../shell/session";
import { closeManagedWebviews } from "../../shell/leftoverWebviews";
import { homeUrl } from "../../shell/tabs";
import type { ViewProps } from "../types";
import { buttonClass, quietButtonClass } from "./Dialog";
import { dragWindow } from "./dragRegion";
import { log, reportAndLog, WindowControls } from "./chrome";

// The tabs are not on the first screen: their module loads after the first frame.
const loadTabsShell = () => import("./TabsShell");
const TabsShell = lazy(loadTabsShell);

// `carried`: the strip of the session that ended earlier in this page, if any.
// `unconfirmed`: entered on the previous-session hint, the session not verified.
type Phase = { name: "deciding" } | { name: "signed-out" } | { name: "tabs"; home: string; carried: string | null; unconfirmed: boolean };

// The session check of the page's start, begun with the module (`prepare`).
interface SessionDecision {
  done: Promise<BootstrapOutcome | undefined>;
}

function decideSession(): SessionDecision {
  const done = bootstrapSession({
    resetWebviews: () => closeManagedWebviews(log),
    verify: () => invoke("verify_tessaran_session", { nativeUserAgent: navigator.userAgent }),
    hadSession: () => readItem(StorageKey.hadSession) === "true",
    log,
    report: (operation, error) => reportAndLog(operation, error),
    now: () => Date.now(),
  }).then(
    (outcome) => {
      log(`startup: session-decided epoch_ms=${Date.now()} signed_in=${String(outcome.signedIn)}`);
      return outcome;
    },
    (error: unknown) => {
      report("session.bootstrap", error);
      return undefined;
    },
  );
  return { done };
}

let started: SessionDecision | null = null;

// Called by the document as the module arrives, before its first render: the session check
// runs beside the page's other start-up work. The first render does not wait for it.
export function prepare(): Promise<unknown> {
  if (isRuntime()) started ??= decideSession();
  return Promise.resolve();
}

// The first screen, the one the document already drew (index.html): the splash while an
// earlier session is checked, else the sign-in screen, which a session the check finds replaces.
function firstPhase(): Phase {
  if (!isRuntime()) return { name: "tabs", home: homeUrl(), carried: null, unconfirmed: false };
  return readItem(StorageKey.hadSession) === "true" ? { name: "deciding" } : { name: "signed-out" };
}

function screenFor(outcome: BootstrapOutcome): Phase {
  return outcome.signedIn ? { name: "tabs", home: homeUrl(), carried: null, unconfirmed: outcome.fallback } : { name: "signed-out" };
}

export default function MainView(_props: ViewProps) {
  // The check the document started, if any; a later mount of this view makes its own.
  const [early] = useState(() => started);
  const [phase, setPhase] = useState<Phase>(firstPhase);
  const decidedAtFirstFrame = useRef(phase.name !== "deciding");
  // The first screen still stands: no sign-in or expiry has moved the page on since.
  const firstScreenStands = useRef(true);
  // The tabs of an ended session are closed before a new strip makes its own.
  const reset = useRef<Promise<void>>(Promise.resolve());
  // The strip outlives a session: sign-out wipes its stored copy (and the native side all
  // local storage), and the next sign-in in this page takes it from here.
  const carried = useRef<string | null>(null);

  // Loaded once the first frame is out, so the tabs do not wait for their module later.
  useEffect(() => {
    const frame = requestAnimationFrame(() => setTimeout(() => void loadTabsShell().catch(() => undefined)));
    return () => cancelAnimationFrame(frame);
  }, []);

  useEffect(() => {
    if (!isRuntime()) return;
    let live = true;
    const shown = Date.now();
    captureAnalytics("desktop_app_started", {});
    const decision = early ?? decideSession();
    if (started === early) started = null;
    void decision.done.then((outcome) => {
      if (!outcome) return;
      if (outcome.fallback) captureAnalytics("desktop_session_verification_fallback_used");
      // A splash, once shown, stays its minimum; a screen decided before the first frame had none.
      const wait = decidedAtFirstFrame.current ? 0 : Math.max(0, SPLASH_MIN_MS - (Date.now() - shown));
      setTimeout(() => {
        if (!live) return;
        if (outcome.signedIn) markSignedIn();
        else {
          // A confirmed signed-out user has no session to fall back on later.
          removeItem(StorageKey.hadSession);
          signedOutCleanup();
        }
        // A sign-in screen drawn before the check answered gives way to a session it found.
        setPhase((current) =>
          current.name === "deciding" || (firstScreenStands.current && outcome.signedIn) ? screenFor(outcome) : current,
        );
      }, wait);
    });
    return () => {
      live = false;
    };
  }, [early]);

  // The first screen past the splash, for the start-up timeline.
  const firstScreenLogged = useRef(false);
  useEffect(() => {
    if (!isRuntime() || firstScreenLogged.current || phase.name === "deciding") return;
    firstScreenLogged.current = true;
    log(`startup: first-screen epoch_ms=${Date.now()} screen=${phase.name}`);
  }, [phase.name]);

  const enterTabs = (home: string) => {
    firstScreenStands.current = false;
    markSignedIn();
    void reset.current.then(() => {
      const strip = carried.current;
      carried.current = null;
      setPhase({ name: "tabs", home, carried: strip, unconfirmed: false });
    });
  };

  const expire = (strip: string) => {
    firstScreenStands.current = false;
    carried.current = strip;
    removeItem(StorageKey.hadSession);
    signedOutCleanup();
    captureAnalytics("desktop_auth_flow", { stage: "session-expired" });
    setPhase({ name: "signed-out" });
    if (isRuntime()) {
      // A sign-in still waiting for its callback ends with the session.
      invoke("stop_auth_callback").catch(() => undefined);
      reset.current = closeManagedWebviews(log).catch((error: unknown) => reportAndLog("session.bootstrap", error));
    }
  };

  if (phase.name === "deciding") return <Splash />;
  if (phase.name === "signed-out") return <SignInScreen onSignedIn={enterTabs} />;
  return (
    <Suspense fallback={<Splash />}>
      <TabsShell key={phase.home} home={phase.home} carried={phase.carried} unconfirmed={phase.unconfirmed} onSessionExpired={expire} />
    </Suspense>
  );
}

function markSignedIn(): void {
  writeItem(StorageKey.hadSession, "true");
  if (isRuntime()) invoke("sync_intents_credentials").catch((error: unknown) => log(`[shell] session step "sync-intents-credentials" failed: ${String(error)}`));
}

// Each clean-up step runs on its own; one failing never stops the others.
function signedOutCleanup(): void {
  const steps: Array<[string, () => unknown]> = [
    ["clear-tab-strip", () => removeItem(StorageKey.tabs)],
    ["clear-recent-downloads", () => removeItem(StorageKey.recentDownloads)],
    ["refresh-recent-downloads-menu", () => isRuntime() && invoke("set_recent_downloads_menu", { items: [] })],
    ["reset-analytics", () => resetAnalytics()],
    ["clear-intents-credentials", () => isRuntime() && invoke("clear_intents_credentials")],
  ];
  for (const [step, run] of steps) {
    try {
      Promise.resolve(run()).catch((error: unknown) => log(`[shell] session step "${step}" failed: ${String(error)}`));
    } catch (error) {
      log(`[shell] session step "${step}" failed: ${String(error)}`);
    }
  }
}

// Before the tabs the window still needs its frame: a bar to move it by and its controls.
function FrameBar() {
  return (
    <header onMouseDown={(event) => dragWindow(event, log)} className="absolute inset-x-0 top-0 flex h-[52px] items-center justify-end gap-1 px-2">
      {!isMacPlatform() && <WindowControls />}
    </header>
  );
}

function Splash() {
  const { t } = useTranslation("app");
  // The spinner comes a frame after the window's first: its animated layer costs the engine
  // a good part of a first frame where it draws in software.
  const [spinning, setSpinning] = useState(false);
  useEffect(() => {
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => setSpinning(true));
    });
    return () => cancelAnimationFrame(frame);
  }, []);
  return (
    <main data-view="main" aria-busy="true" className="relative flex h-full items-center justify-center bg-neutral-950 text-neutral-400">
      <FrameBar />
      <span className="sr-only">{t("loader.loading")}</span>
      {spinning && <span aria-hidden="true" className="h-6 w-6 animate-spin rounded-full border-2 border-neutral-600 border-t-white" />}
    </main>
  );
}

function SignInScreen({ onSignedIn }: { onSignedIn: (home: string) => void }) {
  const { t } = useTranslation("app");
  const [flow, setFlow] = useState<SignInFlow | null>(null);
  const [failed, setFailed] = useState(false);
  // The sign-in page's address when the browser could not be opened with it.
  const [link, setLink] = useState<string | null>(null);

  useEffect(() => () => flow?.cancel(), [flow]);
  useEffect(() => {
    if (!flow) return;
    const goOffline = () => flow.offline();
    window.addEventListener("offline", goOffline);
    return () => window.removeEventListener("offline", goOffline);
  }, [flow]);

  const begin = () => {
    setFailed(false);
    setLink(null);
    const next = startSignIn({
      startCallback: (state) => invoke("start_auth_callback", { expectedState: state }),
      stopCallback: () => invoke("stop_auth_callback"),
      openExternal: (url) => invoke("open_external_url", { url }),
      onCallback: (handler) => listen<unknown>("tessaran://auth-callback", (event) => handler(event.payload)),
      log,
      capture: captureAnalytics,
      browserUnavailable: setLink,
    });
    setFlow(next);
    next.result.then((outcome) => {
      setFlow(null);
      setLink(null);
      if (outcome.outcome === "succeeded") onSignedIn(outcome.homeUrl);
      else if (outcome.outcome !== "cancelled") setFailed(true);
    });
  };

  return (
    <main data-view="main" className="relative flex h-full flex-col items-center justify-center gap-6 bg-neutral-950 text-neutral-100">
      <FrameBar />
      <h1 className="text-2xl font-semibold">{t("signIn.title")}</h1>
      {flow ? (
        <>
          {link ? <SignInLink url={link} /> : <p role="status">{t("signIn.waiting")}</p>}
          <button type="button" className={quietButtonClass} onClick={() => flow.cancel()}>
            {t("signIn.cancel")}
          </button>
        </>
      ) : (
        <button type="button" className={buttonClass} onClick={begin} disabled={!isRuntime()}>
          {t("signIn.login")}
        </button>
      )}
      {failed && <p role="alert" className="text-sm text-red-300">{t("signIn.failed")}</p>}
    </main>
  );
}

// Shown when the browser could not be opened: the link to open in a browser by hand; the
// sign-in still finishes through the callback.
function SignInLink({ url }: { url: string }) {
  const { t } = useTranslation("app");
  const [copied, setCopied] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const copy = () => {
    const fallback = () => {
      field.current?.select();
      if (document.execCommand?.("copy")) setCopied(true);
    };
    if (navigator.clipboard?.writeText) navigator.clipboard.writeText(url).then(() => setCopied(true), fallback);
    else fallback();
  };
  return (
    <div role="alert" className="flex w-full max-w-md flex-col items-center gap-3 px-4 text-center">
      <p className="text-sm text-neutral-200">{t("signIn.browserFailed")}</p>
      <div className="flex w-full gap-2">
        <input
          ref={field}
          readOnly
          aria-label={t("signIn.link")}
          value={url}
          onFocus={(event) => event.currentTarget.select()}
          className="min-w-0 flex-1 rounded-md bg-neutral-800 px-2 py-1 text-xs text-neutral-200"
        />
        <button type="button" className={buttonClass} onClick={copy}>
          {copied ? t("signIn.copied") : t("signIn.copyLink")}
        </button>
      </div>
    </div>
  );
}
