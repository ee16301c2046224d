import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import downloadsHero from "../../assets/onboarding/downloads.webp";
import importHero from "../../assets/onboarding/import.webp";
import shortcutsHero from "../../assets/onboarding/shortcuts.webp";
import syncHero from "../../assets/onboarding/sync.webp";
import welcomeHero from "../../assets/onboarding/welcome.webp";
import { invoke, isRuntime, listen } from "../../framework/transport";
import { acceptedHeroes, parseOnboardingStatus, RETRY_DELAYS_MS, tourSteps, TOUR_SHORTCUTS, type HeroMedia, type StepId } from "../../shell/onboarding";
import { captureAnalytics, messageOf, report } from "../../services/crash";
import { currentPlatform, keyCaps } from "../preferences/panes";
import { DialogBase } from "../DialogBase";
import { buttonClass, quietButtonClass } from "./Dialog";

export const ONBOARDING_HEROES_CHANGED = "tessaran://onboarding-heroes-changed";
const EXIT_MS = 200;

// The embedded placeholders; the welcome video is not shipped, so its poster stands.
const EMBEDDED: Record<StepId, string> = { welcome: welcomeHero, downloads: downloadsHero, sync: syncHero, shortcuts: shortcutsHero, import: importHero };

type Phase = "idle" | "resolving" | "tour" | "closing" | "closed";

const PRIMARY: Record<StepId, "start" | "next" | "finish"> = { welcome: "start", downloads: "next", sync: "next", shortcuts: "next", import: "finish" };

const delay = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// The sync state, asked again after 2, 8 and 30 s; null when it stays unknown.
async function readSyncWithRetry(): Promise<{ enabled: boolean; links: number } | null> {
  for (let attempt = 0; ; attempt++) {
    try {
      const state = await invoke("sync_get_state");
      return { enabled: state.flagEnabled, links: state.links.length };
    } catch {
      // retried below
    }
    if (attempt >= RETRY_DELAYS_MS.length) return null;
    await delay(RETRY_DELAYS_MS[attempt]!);
  }
}

function Hero({ step, heroes }: { step: StepId; heroes: Record<string, HeroMedia> }) {
  const offered = heroes[step];
  const src = offered ? (offered.type === "image" ? offered.url : (offered.posterUrl ?? EMBEDDED[step])) : EMBEDDED[step];
  return <img src={src} alt="" className="aspect-video w-full rounded-lg object-cover" data-hero={step} />;
}

export function OnboardingTour({ eligible, onObscure, onAnswered }: { eligible: boolean; onObscure: (obscured: boolean) => void; onAnswered?: () => void }) {
  const { t } = useTranslation("onboarding");
  const [phase, setPhaseState] = useState<Phase>("idle");
  const [steps, setSteps] = useState<StepId[]>([]);
  const [index, setIndex] = useState(0);
  const [heroes, setHeroes] = useState<Record<string, HeroMedia>>({});
  const [replay, setReplay] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const setup = useRef({ downloads: false, sync: false, skipped: false, completed: false });
  const viewed = useRef(new Set<StepId>());
  const started = useRef(false);
  // The phase as of the last change, for event listeners: set with the state, not in an
  // effect after the render, so an event between the two sees the new phase.
  const phaseNow = useRef<Phase>("idle");
  const setPhase = useCallback((next: Phase) => {
    phaseNow.current = next;
    setPhaseState(next);
  }, []);

  const begin = useCallback(async (isReplay: boolean) => {
    const [folder, sync] = await Promise.all([invoke("get_download_directory").catch(() => null), readSyncWithRetry()]);
    if (sync === null) report("onboarding.sync-unknown", new Error("The sync state could not be read"), "warning");
    setup.current = { downloads: folder?.chosenPath != null, sync: (sync?.links ?? 0) > 0, skipped: false, completed: false };
    viewed.current = new Set();
    setSteps(tourSteps(sync?.enabled === true));
    setIndex(0);
    setMessage(null);
    setReplay(isReplay);
    setPhase("tour");
    invoke("prefetch_onboarding_heroes").catch(() => undefined);
  }, [setPhase]);

  // Eligible once: read the stored status and start unless the tour was answered.
  useEffect(() => {
    if (!eligible || started.current || !isRuntime()) return;
    started.current = true;
    let live = true;
    void Promise.resolve().then(() => live && setPhase("resolving"));
    invoke("get_onboarding_heroes").then(
      (offer) => live && setHeroes(acceptedHeroes(offer)),
      () => undefined,
    );
    invoke("get_onboarding_status").then(
      (value) => {
        if (!live) return;
        const status = parseOnboardingStatus(value);
        if (!status || status.completed) {
          setPhase("closed");
          if (status?.completed) onAnswered?.();
        } else void begin(false);
      },
      (error: unknown) => {
        report("onboarding.read-status", error, "warning");
        if (live) setPhase("closed");
      },
    );
    return () => {
      live = false;
    };
  }, [eligible, begin, onAnswered, setPhase]);

  useEffect(() => {
    if (!isRuntime()) return;
    const offs = [
      listen(ONBOARDING_HEROES_CHANGED, ({ payload }) => setHeroes(acceptedHeroes(payload))),
      listen<string>("tessaran://desktop-action", ({ payload }) => {
        if (payload === "welcome-tour" && phaseNow.current === "closed") void begin(true);
      }),
    ];
    return () => {
      for (const off of offs) void off.then((stop) => stop());
    };
  }, [begin]);

  const open = phase === "tour" || phase === "closing";
  useEffect(() => onObscure(open), [open, onObscure]);

  const step = steps[index];
  useEffect(() => {
    if (phase !== "tour" || !step || viewed.current.has(step)) return;
    viewed.current.add(step);
    captureAnalytics("desktop_onboarding_step_viewed", { step });
  }, [phase, step]);

  const finish = (reason: "completed" | "skipped") => {
    setPhase("closing");
    if (!replay && !setup.current.completed) {
      setup.current.completed = true;
      invoke("complete_onboarding").then(
        () => onAnswered?.(),
        (error: unknown) => report("onboarding.complete", error, "warning"),
      );
    }
    captureAnalytics("desktop_onboarding_finished", { reason, downloads_configured: setup.current.downloads, sync_configured: setup.current.sync });
    setTimeout(() => setPhase("closed"), EXIT_MS);
  };

  if (!open || !step) return null;

  const act = (action: string, outcome = "succeeded", extra: Record<string, unknown> = {}) => captureAnalytics("desktop_onboarding_action", { step, action, outcome, ...extra });
  const primary = PRIMARY[step];
  const onPrimary = () => {
    act(primary);
    setMessage(null);
    if (primary === "finish") finish(setup.current.skipped ? "skipped" : "completed");
    else setIndex(index + 1);
  };
  const onSecondary = () => {
    setMessage(null);
    if (step === "welcome") {
      act("skip");
      setup.current.skipped = true;
      finish("skipped");
    } else {
      act("back");
      setIndex(index - 1);
    }
  };
  const jump = (target: number) => {
    act("jump", "succeeded", { target_step: steps[target] });
    setMessage(null);
    setIndex(target);
  };

  const chooseFolder = () =>
    invoke("pick_download_directory").then(
      (picked) => {
        if (!picked) return act("choose-folder", "cancelled");
        return invoke("set_download_directory", { path: picked }).then(() => {
          setup.current.downloads = true;
          act("choose-folder");
        });
      },
      (error: unknown) => {
        report("onboarding.download-folder", error, "warning");
        setMessage(t("tour.downloads.failed"));
        act("choose-folder", "failed");
      },
    );
  const openSync = () =>
    invoke("sync_open_window", {}).then(
      () => act("open-sync"),
      (error: unknown) => {
        report("onboarding.open-sync", new Error(messageOf(error)), "warning");
        setMessage(t("tour.sync.openFailed"));
        act("open-sync", "failed");
      },
    );

  const skip = () => {
    act("skip");
    setup.current.skipped = true;
    finish("skipped");
  };

  const platform = currentPlatform();
  const capName = (cap: string) => ({ control: "Ctrl", command: "⌘", shift: "Shift", alt: "Alt" })[cap] ?? cap;

  return (
    // Focus goes to the step's main button, Tab stays inside and comes back when the tour closes.
    <DialogBase
      label={t("tour.label")}
      onEscape={skip}
      describedBy="onboarding-step-body"
      initialFocus={(content) => content.querySelector<HTMLElement>("[data-primary]")}
      contentAttributes={{ "data-tour-step": step }}
      overlayClassName={`fixed inset-x-0 top-[52px] bottom-0 z-50 flex items-center justify-center bg-black/70 transition-opacity ${phase === "closing" ? "opacity-0" : "opacity-100"}`}
      className="flex w-full max-w-lg flex-col gap-4 rounded-xl bg-neutral-900 p-6 text-neutral-100 shadow-xl outline-none"
    >
      <Hero step={step} heroes={heroes} />
      <h2 className="text-xl font-semibold">{t(`tour.${step}.title`)}</h2>
      <p id="onboarding-step-body" className="text-sm text-neutral-300">
        {t(`tour.${step}.body`)}
      </p>
      {step === "downloads" && (
        <button type="button" className={quietButtonClass} onClick={() => void chooseFolder()}>
          {t("tour.downloads.choose")}
        </button>
      )}
      {step === "sync" && (
        <button type="button" className={quietButtonClass} onClick={() => void openSync()}>
          {t("tour.sync.choose")}
        </button>
      )}
      {step === "shortcuts" && (
        <dl className="grid grid-cols-2 gap-2 text-sm">
          {TOUR_SHORTCUTS.map((row) => (
            <div key={row.key} className="contents">
              <dt>{t(`tour.shortcuts.${row.key}`)}</dt>
              <dd className="text-right">
                {keyCaps(row.accelerator, platform).map((cap, i) => (
                  <kbd key={i} className="ml-1 rounded border border-neutral-700 px-1.5 text-xs">
                    {capName(cap)}
                  </kbd>
                ))}
              </dd>
            </div>
          ))}
        </dl>
      )}
      {message && (
        <p role="alert" className="text-sm text-red-300">
          {message}
        </p>
      )}
      <div className="flex items-center justify-between gap-2">
        <div role="group" aria-label={t("tour.progress")} className="flex gap-1">
          {steps.map((entry, at) => (
            <button
              key={entry}
              type="button"
              aria-label={t("tour.goTo", { step: at + 1, total: steps.length })}
              aria-current={at === index ? "step" : undefined}
              onClick={() => jump(at)}
              className={`h-2 w-2 rounded-full focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-400 ${at === index ? "bg-white" : "bg-neutral-600"}`}
            />
          ))}
        </div>
        <div className="flex gap-2">
          <button type="button" className={quietButtonClass} onClick={onSecondary}>
            {step === "welcome" ? t("tour.skip") : t("tour.back")}
          </button>
          <button type="button" data-primary className={buttonClass} onClick={onPrimary}>
            {t(`tour.${primary}`)}
          </button>
        </div>
      </div>
    </DialogBase>
  );
}
