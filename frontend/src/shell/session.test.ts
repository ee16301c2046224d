import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bootstrapSession, makeAuthState, readCallback, startSignIn, type SignInDeps } from "./session";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("session bootstrap", () => {
  it.each([
    ["never answered, had a session: tabs on the hint", () => new Promise(() => undefined), true, { signedIn: true, fallback: true }],
    ["never answered, new user: sign-in screen", () => new Promise(() => undefined), false, { signedIn: false, fallback: false }],
    ["always failing, had a session", () => Promise.reject(new Error("offline")), true, { signedIn: true, fallback: true }],
    ["answers false", () => Promise.resolve(false), true, { signedIn: false, fallback: false }],
    ["answers true", () => Promise.resolve(true), false, { signedIn: true, fallback: false }],
  ])("%s", async (_name, verify, hint, expected) => {
    const lines: string[] = [];
    const reports: string[] = [];
    const deps = { resetWebviews: async () => undefined, verify: vi.fn(verify), hadSession: () => hint, log: (l: string) => lines.push(l), report: (op: string) => reports.push(op), now: () => Date.now() };
    const outcome = bootstrapSession(deps);
    await vi.advanceTimersByTimeAsync(10_000);
    await expect(outcome).resolves.toEqual(expected);
    expect(deps.verify.mock.calls.length).toBeLessThanOrEqual(3);
    expect(lines[0]).toMatch(/^startup: session-bootstrap-start epoch_ms=\d+$/);
  });

  it("retries after 1 s and 2 s before giving up", async () => {
    const verify = vi.fn(() => Promise.reject(new Error("no")));
    const outcome = bootstrapSession({ resetWebviews: async () => undefined, verify, hadSession: () => false, log: () => undefined, report: () => undefined, now: () => Date.now() });
    await vi.advanceTimersByTimeAsync(999);
    expect(verify).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(verify).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(verify).toHaveBeenCalledTimes(3);
    await expect(outcome).resolves.toEqual({ signedIn: false, fallback: false });
  });

  it("closes the webviews an earlier page left before the first check", async () => {
    const order: string[] = [];
    let finishReset: () => void = () => undefined;
    const lines: string[] = [];
    const outcome = bootstrapSession({
      resetWebviews: () => new Promise<void>((resolve) => (finishReset = () => (order.push("reset"), resolve()))),
      verify: async () => (order.push("verify"), true),
      hadSession: () => false,
      log: (line) => lines.push(line),
      report: () => undefined,
      now: () => Date.now(),
    });
    await vi.advanceTimersByTimeAsync(100);
    expect(order).toEqual([]);
    finishReset();
    await expect(outcome).resolves.toEqual({ signedIn: true, fallback: false });
    expect(order).toEqual(["reset", "verify"]);
    expect(lines.some((line) => /^startup: managed-webview-reset-finished duration_ms=\d+$/.test(line))).toBe(true);
  });

  it.each([true, false])("an answer in time ends the limit (had a session: %s)", async (hint) => {
    const lines: string[] = [];
    const reports: unknown[] = [];
    const outcome = bootstrapSession({
      resetWebviews: async () => undefined,
      verify: async () => false,
      hadSession: () => hint,
      log: (line) => lines.push(line),
      report: (_operation, error) => reports.push(error),
      now: () => Date.now(),
    });
    await expect(outcome).resolves.toEqual({ signedIn: false, fallback: false });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(reports).toEqual([]);
    expect(lines.filter((line) => line.includes("timed out"))).toEqual([]);
  });
});

describe("sign-in", () => {
  const STATE = "ab".repeat(32);

  it("makes 64 lower-case hex digits", () => {
    expect(makeAuthState()).toMatch(/^[0-9a-f]{64}$/);
    expect(makeAuthState()).not.toBe(makeAuthState());
  });

  it.each([
    [`http://127.0.0.1:4000/oauth/callback?code=c1&state=${STATE}`, { kind: "code", code: "c1" }],
    [`http://127.0.0.1:4000/oauth/callback?code=c1&state=${STATE.slice(0, 63)}`, { kind: "rejected" }],
    [`http://127.0.0.1:4000/oauth/callback?code=c1&state=${STATE}0`, { kind: "rejected" }],
    [`http://127.0.0.1:4000/oauth/callback?code=c1`, { kind: "rejected" }],
    [`https://127.0.0.1:4000/oauth/callback?code=c1&state=${STATE}`, { kind: "rejected" }],
    [`http://localhost:4000/oauth/callback?code=c1&state=${STATE}`, { kind: "rejected" }],
    [`http://127.0.0.1:4000/oauth/other?code=c1&state=${STATE}`, { kind: "rejected" }],
    [`http://127.0.0.1:4000/oauth/callback?error=access_denied&state=${STATE}`, { kind: "provider-error", error: "access_denied" }],
    [42, { kind: "rejected" }],
  ])("callback %s", (url, expected) => {
    expect(readCallback(url, STATE)).toEqual(expected);
  });

  function flowDeps() {
    let handler: (url: unknown) => void = () => undefined;
    const deps = {
      startCallback: vi.fn(async () => "http://127.0.0.1:4000/oauth/callback"),
      stopCallback: vi.fn(async () => undefined),
      openExternal: vi.fn(async (_url: string) => undefined),
      onCallback: async (h: (url: unknown) => void) => {
        handler = h;
        return () => undefined;
      },
      log: vi.fn(),
      capture: vi.fn(),
      browserUnavailable: vi.fn((_url: string) => undefined),
      makeState: () => STATE,
    } satisfies SignInDeps;
    return { deps, deliver: (url: unknown) => handler(url) };
  }

  it("ignores a callback with another state and keeps waiting", async () => {
    const { deps, deliver } = flowDeps();
    const flow = startSignIn(deps);
    await vi.advanceTimersByTimeAsync(0);
    const opened = new URL(deps.openExternal.mock.calls[0]![0]);
    expect(opened.pathname).toBe("/log-in");
    expect(Object.fromEntries(opened.searchParams)).toEqual({
      client_id: "tessaran_desktop",
      lang: "en",
      redirect_uri: "http://127.0.0.1:4000/oauth/callback",
      grant_type: "authorization_code",
      state: STATE,
    });
    deliver(`http://127.0.0.1:4000/oauth/callback?code=evil&state=${"cd".repeat(32)}`);
    expect(deps.log).toHaveBeenCalledWith("auth callback: rejected (invalid callback URL or state mismatch)");
    deliver(`http://127.0.0.1:4000/oauth/callback?code=good&state=${STATE}`);
    const outcome = await flow.result;
    expect(outcome.outcome).toBe("succeeded");
    const home = new URL((outcome as { homeUrl: string }).homeUrl);
    expect(home.pathname).toBe("/oauth-login");
    expect(home.searchParams.get("code")).toBe("good");
    expect(home.searchParams.get("rememberSession")).toBe("1");
    expect(deps.stopCallback).toHaveBeenCalled();
  });

  it("offers the sign-in page when the browser cannot be opened and keeps waiting for the callback", async () => {
    const { deps, deliver } = flowDeps();
    deps.openExternal.mockRejectedValueOnce(new Error("open: No application is registered as handling this file"));
    const flow = startSignIn(deps);
    await vi.advanceTimersByTimeAsync(0);
    expect(deps.browserUnavailable).toHaveBeenCalledTimes(1);
    const offered = new URL(deps.browserUnavailable.mock.calls[0]![0]);
    expect(offered.pathname).toBe("/log-in");
    expect(offered.searchParams.get("state")).toBe(STATE);
    expect(deps.stopCallback).not.toHaveBeenCalled();
    deliver(`http://127.0.0.1:4000/oauth/callback?code=pasted&state=${STATE}`);
    await expect(flow.result).resolves.toMatchObject({ outcome: "succeeded" });
  });

  it.each([
    ["times out after 300 s", (flow: ReturnType<typeof startSignIn>) => void flow, "timed-out"],
    ["is cancelled", (flow: ReturnType<typeof startSignIn>) => flow.cancel(), "cancelled"],
    ["goes offline", (flow: ReturnType<typeof startSignIn>) => flow.offline(), "offline"],
  ])("ends and stops the listener when it %s", async (_name, act, outcome) => {
    const { deps } = flowDeps();
    const flow = startSignIn(deps);
    await vi.advanceTimersByTimeAsync(0);
    act(flow);
    await vi.advanceTimersByTimeAsync(300_000);
    await expect(flow.result).resolves.toEqual({ outcome });
    expect(deps.stopCallback).toHaveBeenCalledTimes(1);
  });
});
