import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createAnalytics } from "./analytics";
import { createAnalyticsClient, persistenceKey } from "./analyticsClient";

const KEY = "phc_" + "a".repeat(43);
const HOST = "https://www.tessaran.example/ingest";

// Records requests; answers /decide/ with the given flags and /batch/ with the given statuses.
function fakeService(flags: Record<string, unknown> = {}, batchStatuses: number[] = []) {
  const requests: { url: string; body: any; keepalive?: boolean }[] = [];
  const fetchImpl = (async (url: string, init: RequestInit) => {
    requests.push({ url, body: JSON.parse(init.body as string), keepalive: init.keepalive });
    if (url.includes("/decide/")) return new Response(JSON.stringify({ featureFlags: flags }), { status: 200 });
    return new Response("{}", { status: batchStatuses.shift() ?? 200 });
  }) as unknown as typeof fetch;
  const batches = () => requests.filter((request) => request.url === `${HOST}/batch/`);
  return { requests, fetchImpl, batches };
}

let ids = 0;
const newId = () => `id-${++ids}`;
const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

beforeEach(() => {
  ids = 0;
  localStorage.clear();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe("analytics client", () => {
  it("is not made without a project key or a usable endpoint", () => {
    expect(createAnalyticsClient({ projectKey: "", host: HOST })).toBeNull();
    expect(createAnalyticsClient({ projectKey: KEY, host: "" })).toBeNull();
    expect(createAnalyticsClient({ projectKey: KEY, host: "http://analytics.example" })).toBeNull();
  });

  it("batches captured events with the identity and registered properties", async () => {
    const service = fakeService();
    const client = createAnalyticsClient({ projectKey: KEY, host: `${HOST}/`, fetch: service.fetchImpl, newId })!;
    const analytics = createAnalytics("about", client);
    analytics.capture("desktop_window_opened", { view: "about" });
    expect(service.batches()).toHaveLength(0);
    vi.advanceTimersByTime(3_000);
    const [batch] = service.batches();
    expect(batch!.body.api_key).toBe(KEY);
    expect(batch!.body.batch).toHaveLength(1);
    expect(batch!.body.batch[0]).toMatchObject({
      event: "desktop_window_opened",
      properties: { view: "about", shell_view: "about", surface: "desktop_shell", app_version: "1.5.0", distinct_id: "id-1", $device_id: "id-1" },
    });
    expect(JSON.parse(localStorage.getItem(persistenceKey(KEY))!)).toMatchObject({ distinct_id: "id-1", $device_id: "id-1" });
  });

  it("keeps a stored identity, keeps events when the service fails, and sends them on page hide", async () => {
    localStorage.setItem(persistenceKey(KEY), JSON.stringify({ distinct_id: "d-old", $device_id: "v-old" }));
    const service = fakeService({}, [503]);
    const client = createAnalyticsClient({ projectKey: KEY, host: HOST, fetch: service.fetchImpl, newId })!;
    client.capture("desktop_app_started", {});
    vi.advanceTimersByTime(3_000);
    await settle();
    client.flush(true);
    const batches = service.batches();
    expect(batches).toHaveLength(2);
    expect(batches[1]!.keepalive).toBe(true);
    expect(batches[1]!.body.batch[0].properties).toMatchObject({ distinct_id: "d-old", $device_id: "v-old" });
    expect(service.requests.find((request) => request.url.includes("/decide/"))!.body.distinct_id).toBe("d-old");
  });

  it("answers feature flags once loaded and forgets them on reset", async () => {
    const service = fakeService({ "desktop-feedback-button-enabled": true, "desktop-audit-mirror-enabled": false, variant: "b" });
    const client = createAnalyticsClient({ projectKey: KEY, host: HOST, fetch: service.fetchImpl, newId })!;
    expect(client.isFeatureEnabled("desktop-feedback-button-enabled")).toBeUndefined();
    await settle();
    expect(client.isFeatureEnabled("desktop-feedback-button-enabled")).toBe(true);
    expect(client.isFeatureEnabled("desktop-audit-mirror-enabled")).toBe(false);
    expect(client.isFeatureEnabled("variant")).toBe(true);
    expect(client.isFeatureEnabled("unknown")).toBeUndefined();

    const analytics = createAnalytics("main", client);
    analytics.reset();
    expect(client.isFeatureEnabled("desktop-feedback-button-enabled")).toBeUndefined();
    analytics.capture("desktop_auth_flow", {});
    vi.advanceTimersByTime(3_000);
    const properties = service.batches().at(-1)!.body.batch[0].properties;
    // A new anonymous id on the same device, with the properties registered again.
    expect(properties).toMatchObject({ distinct_id: "id-2", $device_id: "id-1", surface: "desktop_shell" });
  });

  it("sends nothing to the service under Do Not Track, and caps error events per run", () => {
    const service = fakeService();
    const client = createAnalyticsClient({ projectKey: KEY, host: HOST, fetch: service.fetchImpl, newId })!;
    Object.defineProperty(navigator, "doNotTrack", { value: "1", configurable: true });
    createAnalytics("main", client).capture("desktop_app_ready", {});
    delete (navigator as { doNotTrack?: string }).doNotTrack;
    const analytics = createAnalytics("main", client);
    for (let i = 0; i < 25; i++) analytics.capture("desktop_shell_error", { level: "error", error_code: "x" });
    client.flush();
    const sent = service.batches().flatMap((batch) => batch.body.batch.map((event: { event: string }) => event.event));
    expect(sent).toEqual(Array(20).fill("desktop_shell_error"));
  });
});

describe("identify", () => {
  it("switches to the signed-in identity once, links the anonymous one and reloads the flags", async () => {
    const service = fakeService({ "desktop-feedback-button-enabled": true });
    const client = createAnalyticsClient({ projectKey: KEY, host: HOST, fetch: service.fetchImpl, newId })!;
    const seen = vi.fn();
    client.onFeatureFlags(seen);
    client.identify("user-42");
    client.identify("user-42");
    await settle();
    client.capture("after", {});
    vi.advanceTimersByTime(3_000);
    const events = service.batches().flatMap((batch) => batch.body.batch);
    expect(events.map((event: { event: string }) => event.event)).toEqual(["$identify", "after"]);
    expect(events[0].properties).toMatchObject({ distinct_id: "user-42", $anon_distinct_id: "id-1" });
    const decides = service.requests.filter((request) => request.url.includes("/decide/"));
    expect(decides.map((request) => request.body.distinct_id)).toEqual(["id-1", "user-42"]);
    expect(seen).toHaveBeenCalled();
    expect(client.isFeatureEnabled("desktop-feedback-button-enabled")).toBe(true);
  });
});
