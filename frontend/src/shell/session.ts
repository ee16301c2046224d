// Session bootstrap and the browser sign-in flow of the shell window.

import { productOrigin, parseUrl } from "./productUrl";
import { homeUrl } from "./tabs";

export const SESSION_LIMIT_MS = 10_000;
export const VERIFY_ATTEMPTS = 3;
export const SIGN_IN_WAIT_MS = 300_000;
export const SPLASH_MIN_MS = 650;

export interface BootstrapDeps {
  // Hides and closes the webviews an earlier page of this window left behind.
  resetWebviews(): Promise<void>;
  verify(): Promise<unknown>;
  hadSession(): boolean;
  log(line: string): void;
  report(operation: string, error: unknown): void;
  now(): number;
}

export interface BootstrapOutcome {
  signedIn: boolean;
  // Entered on the previous-session hint, not on a confirmed session.
  fallback: boolean;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Up to three verifications within ten seconds; a user who had a session keeps the tabs
// when verification never succeeds, a new user sees the sign-in screen.
export function bootstrapSession(deps: BootstrapDeps): Promise<BootstrapOutcome> {
  const started = deps.now();
  deps.log(`startup: session-bootstrap-start epoch_ms=${started}`);
  let limitPassed = false;
  let limitTimer: ReturnType<typeof setTimeout> | undefined;

  const attempts = (async (): Promise<BootstrapOutcome> => {
    const resetStarted = deps.now();
    try {
      await deps.resetWebviews();
    } catch (error) {
      deps.report("session.bootstrap", error);
    }
    deps.log(`startup: managed-webview-reset-finished duration_ms=${deps.now() - resetStarted}`);
    for (let attempt = 1; attempt <= VERIFY_ATTEMPTS; attempt += 1) {
      if (attempt > 1) await sleep(1000 * (attempt - 1));
      if (limitPassed) break;
      const begin = deps.now();
      try {
        const result = await deps.verify();
        deps.log(`startup: verify attempt=${attempt} duration_ms=${deps.now() - begin} result=${String(result)}`);
        if (typeof result === "boolean") return { signedIn: result, fallback: false };
      } catch (error) {
        deps.log(`startup: verify attempt=${attempt} duration_ms=${deps.now() - begin} failed`);
        deps.report("session.verify", error);
      }
    }
    if (deps.hadSession()) {
      deps.log("verification kept failing; continuing on the previous-session hint instead of showing login");
      deps.report("session.bootstrap", new Error("Session verification failed; previous-session hint accepted"));
      return { signedIn: true, fallback: true };
    }
    return { signedIn: false, fallback: false };
  })();

  const limit = new Promise<BootstrapOutcome>((resolve) => {
    limitTimer = setTimeout(() => {
      limitPassed = true;
      deps.report("session.bootstrap", new Error("Startup session resolution timed out"));
      const hint = deps.hadSession();
      if (hint) deps.log("startup: session resolution timed out; entering tabs on the previous-session hint");
      resolve({ signedIn: hint, fallback: hint });
    }, SESSION_LIMIT_MS);
  });
  // The limit only matters while the check is still open.
  return Promise.race([attempts.finally(() => clearTimeout(limitTimer)), limit]);
}

// 32 random bytes as 64 lower-case hexadecimal digits.
export function makeAuthState(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(32));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

export function signInPageUrl(callbackUrl: string, state: string): string {
  const url = new URL(`${productOrigin()}/log-in`);
  url.searchParams.set("client_id", "tessaran_desktop");
  url.searchParams.set("lang", "en");
  url.searchParams.set("redirect_uri", callbackUrl);
  url.searchParams.set("grant_type", "authorization_code");
  url.searchParams.set("state", state);
  return url.toString();
}

export type CallbackResult = { kind: "rejected" } | { kind: "provider-error"; error: string } | { kind: "code"; code: string };

// Only plain http on 127.0.0.1 at /oauth/callback with the whole state equal counts.
export function readCallback(text: unknown, expectedState: string): CallbackResult {
  const url = parseUrl(text);
  if (
    url === null ||
    url.protocol !== "http:" ||
    url.hostname !== "127.0.0.1" ||
    url.pathname !== "/oauth/callback" ||
    url.username !== "" ||
    url.password !== ""
  )
    return { kind: "rejected" };
  const state = url.searchParams.get("state");
  if (state === null || expectedState.length === 0 || state !== expectedState) return { kind: "rejected" };
  const error = url.searchParams.get("error");
  if (error !== null) return { kind: "provider-error", error };
  const code = url.searchParams.get("code");
  if (code === null || code === "") return { kind: "rejected" };
  return { kind: "code", code };
}

// The home tab's first page after a sign-in; it carries the one-time code and is never
// persisted or logged unredacted.
export function oauthLoginUrl(code: string): string {
  const url = new URL(`${productOrigin()}/oauth-login`);
  url.searchParams.set("code", code);
  url.searchParams.set("rememberSession", "1");
  url.searchParams.set("cb_url", homeUrl());
  return url.toString();
}

export type SignInOutcome =
  | { outcome: "succeeded"; homeUrl: string }
  | { outcome: "provider-error" | "timed-out" | "offline" | "cancelled" | "start-failed" };

export interface SignInDeps {
  startCallback(state: string): Promise<unknown>;
  stopCallback(): Promise<unknown>;
  openExternal(url: string): Promise<unknown>;
  // Registers the auth-callback listener; returns its removal.
  onCallback(handler: (url: unknown) => void): Promise<() => void>;
  log(line: string): void;
  capture(event: string, properties: Record<string, unknown>): void;
  // The browser could not be opened: the sign-in page's address, for the user to open
  // in a browser of their own. The flow keeps waiting for the callback.
  browserUnavailable(url: string): void;
  makeState?: () => string;
}

export interface SignInFlow {
  result: Promise<SignInOutcome>;
  cancel(): void;
  offline(): void;
}

// One sign-in attempt: loopback listener, browser, then the callback with our state.
export function startSignIn(deps: SignInDeps): SignInFlow {
  let finish: (outcome: SignInOutcome) => void = () => undefined;
  let done = false;
  let unlisten: (() => void) | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const result = new Promise<SignInOutcome>((resolve) => {
    finish = (outcome) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      unlisten?.();
      deps.stopCallback().catch(() => undefined);
      deps.capture("desktop_auth_flow", { stage: "ended", outcome: outcome.outcome });
      resolve(outcome);
    };
  });
  const state = (deps.makeState ?? makeAuthState)();

  (async () => {
    deps.capture("desktop_auth_flow", { stage: "started" });
    unlisten = await deps.onCallback((text) => {
      if (done) return;
      const callback = readCallback(text, state);
      deps.capture("desktop_auth_flow", { stage: "callback", outcome: callback.kind === "rejected" ? "invalid-callback" : callback.kind });
      if (callback.kind === "rejected") {
        deps.log("auth callback: rejected (invalid callback URL or state mismatch)");
        return;
      }
      if (callback.kind === "provider-error") finish({ outcome: "provider-error" });
      else finish({ outcome: "succeeded", homeUrl: oauthLoginUrl(callback.code) });
    });
    if (done) {
      unlisten();
      return;
    }
    timer = setTimeout(() => finish({ outcome: "timed-out" }), SIGN_IN_WAIT_MS);
    const callbackUrl = await deps.startCallback(state);
    // Ended while the listener started (a session check found a session, the person
    // cancelled): the stop may have come first, so the listener goes now, and no browser opens.
    if (done) {
      deps.stopCallback().catch(() => undefined);
      return;
    }
    if (typeof callbackUrl !== "string") throw new Error("start_auth_callback returned no URL");
    const page = signInPageUrl(callbackUrl, state);
    try {
      await deps.openExternal(page);
    } catch (error) {
      if (done) return;
      deps.log(`auth: the browser could not be opened: ${error instanceof Error ? error.message : String(error)}`);
      deps.browserUnavailable(page);
    }
  })().catch((error: unknown) => {
    deps.log(`auth: sign-in could not start: ${error instanceof Error ? error.message : String(error)}`);
    finish({ outcome: "start-failed" });
  });

  return {
    result,
    cancel: () => finish({ outcome: "cancelled" }),
    offline: () => finish({ outcome: "offline" }),
  };
}
