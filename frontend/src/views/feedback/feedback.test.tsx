import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import i18next from "i18next";
import { I18nextProvider, initReactI18next } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import app from "../../i18n/locales/en_US/app.json";
import { createMockBridge, installMockBridge, type MockBridge } from "../../framework/mock";
import { setAnalyticsHook } from "../../services/crash";
import { StorageKey } from "../../services/storage";
import { analyticsMessage, supportUrl } from "./feedback";
import FeedbackView from ".";

let bridge: MockBridge;
let uninstall: () => void;
let analytics: ReturnType<typeof vi.fn<(event: string, properties: Record<string, unknown>) => void>>;

async function renderFeedback(lng = "en") {
  const i18n = i18next.createInstance().use(initReactI18next);
  await i18n.init({ lng, ns: ["app"], defaultNS: "app", resources: { [lng]: { app } }, interpolation: { escapeValue: false } });
  const onReady = vi.fn();
  render(
    <I18nextProvider i18n={i18n}>
      <FeedbackView onReady={onReady} />
    </I18nextProvider>,
  );
  await waitFor(() => expect(onReady).toHaveBeenCalled());
  return screen.getByRole<HTMLTextAreaElement>("textbox", { name: "Your feedback" });
}

const sendButton = () => screen.getByRole<HTMLButtonElement>("button", { name: /Send feedback|Try again/ });
const logLines = () => bridge.calls.filter((call) => call.cmd === "log_shell_debug").map((call) => call.args.message);

beforeEach(() => {
  localStorage.clear();
  analytics = vi.fn<(event: string, properties: Record<string, unknown>) => void>();
  setAnalyticsHook(analytics);
  bridge = createMockBridge({
    "plugin:app|name": () => "Tessaran",
    "plugin:app|version": () => "1.5.0",
    "plugin:app|framework_version": () => "1.0.0",
    log_shell_debug: () => null,
    open_external_url: () => null,
  });
  uninstall = installMockBridge(bridge);
});

afterEach(() => {
  uninstall();
  setAnalyticsHook(null);
});

describe("feedback window", () => {
  it("keeps the draft across openings and logs its start", async () => {
    let box = await renderFeedback();
    expect(logLines()).toEqual(expect.arrayContaining(["feedback-window: form: mounted", "feedback-window: form: runtime info settled"]));
    expect(sendButton().disabled).toBe(true);
    fireEvent.change(box, { target: { value: "The sync stalls" } });
    expect(localStorage.getItem(StorageKey.feedbackDraft)).toBe("The sync stalls");
    cleanup();
    box = await renderFeedback();
    expect(box.value).toBe("The sync stalls");
    fireEvent.change(box, { target: { value: "" } });
    expect(localStorage.getItem(StorageKey.feedbackDraft)).toBeNull();
  });

  it("refuses the 4,001st character", async () => {
    const box = await renderFeedback();
    expect(box.maxLength).toBe(4000);
    fireEvent.change(box, { target: { value: "x".repeat(4001) } });
    expect(box.value).toHaveLength(4000);
    expect(screen.getByText("4,000 / 4,000")).toBeTruthy();
  });

  it.each([
    ["delivered", "Sent. Thanks for this."],
    ["queued", "Saved. We’ll send it for you."],
  ])("sends diagnostics and the message (%s)", async (delivery, shown) => {
    bridge.handle("send_log_report", () => ({ eventId: "ab-cd-ef", delivery }));
    const box = await renderFeedback();
    fireEvent.change(box, { target: { value: "  It crashed  " } });
    fireEvent.click(sendButton());
    expect(await screen.findByText(shown)).toBeTruthy();
    expect(screen.getByText("Reference: abcdef")).toBeTruthy();
    const sent = bridge.calls.find((call) => call.cmd === "send_log_report")!.args.diagnostics as string;
    expect(sent.split("\n")[0]).toBe("Tessaran 1.5.0");
    expect(sent.endsWith("\n\n--- User feedback ---\nIt crashed")).toBe(true);
    expect(localStorage.getItem(StorageKey.feedbackDraft)).toBeNull();
    expect(analytics).toHaveBeenCalledWith("desktop_feedback_submitted", { sentry_event_id: "ab-cd-ef", delivery, message: "It crashed" });
  });

  it("a failed send restores the draft and offers to try again", async () => {
    bridge.handle("send_log_report", () => {
      throw "offline";
    });
    const box = await renderFeedback();
    fireEvent.change(box, { target: { value: "Please help" } });
    fireEvent.click(sendButton());
    expect(await screen.findByText("Couldn’t send")).toBeTruthy();
    expect(sendButton().textContent).toBe("Try again");
    expect(sendButton().disabled).toBe(false);
    expect(localStorage.getItem(StorageKey.feedbackDraft)).toBe("Please help");
    expect(logLines()).toContain("feedback-window: send: failed: offline");
    expect(analytics).toHaveBeenCalledWith("desktop_feedback_failed", { length: 11 });
    fireEvent.change(box, { target: { value: "Please help!" } });
    expect(screen.queryByText("Couldn’t send")).toBeNull();
  });

  it("reports an abandoned message when the window goes", async () => {
    const box = await renderFeedback();
    fireEvent.change(box, { target: { value: "half a thought" } });
    window.dispatchEvent(new Event("pagehide"));
    expect(analytics).toHaveBeenCalledWith("desktop_feedback_abandoned", { length: 14 });
  });

  it("opens the support page in the shown language", async () => {
    await renderFeedback("de-DE");
    fireEvent.click(screen.getByRole("button", { name: "Contact support" }));
    await waitFor(() => expect(bridge.calls.some((call) => call.cmd === "open_external_url")).toBe(true));
    expect(bridge.calls.find((call) => call.cmd === "open_external_url")!.args).toEqual({ url: "https://www.tessaran.com/de/ai/support" });
  });
});

describe("feedback helpers", () => {
  it.each([
    ["en-US", "https://h.test/ai/support"],
    ["pt-BR", "https://h.test/br/ai/support"],
    ["zh-HK", "https://h.test/zh/ai/support"],
  ])("support URL for %s", (tag, url) => {
    expect(supportUrl(tag, "h.test")).toBe(url);
  });

  it("cuts the analytics copy at 1,000 characters", () => {
    expect(analyticsMessage("a".repeat(1000))).toBe("a".repeat(1000));
    expect(analyticsMessage("a".repeat(1001))).toBe(`${"a".repeat(1000)}…`);
  });
});
