import { afterEach, describe, expect, it } from "vitest";
import { buildCrashEvent, report, setCrashSink } from "./crash";
import { createEnvelopeSink, parseDsn, parseStack, retryAfterSecs } from "./crashTransport";

afterEach(() => setCrashSink(null));

const DSN = "https://0123456789abcdef0123456789abcdef@crash.tessaran.example/43";

// A stand-in for fetch that records each request and answers with the queued responses.
function fakeTransport(answers: Response[] = []) {
  const requests: { url: string; init: RequestInit }[] = [];
  const fetchImpl = (async (url: string, init: RequestInit) => {
    requests.push({ url, init });
    return answers.shift() ?? new Response("{}", { status: 200 });
  }) as unknown as typeof fetch;
  return { requests, fetchImpl };
}

function parseEnvelope(body: string) {
  const [header, item, payload, rest] = body.split("\n");
  expect(rest).toBe("");
  return { header: JSON.parse(header!), item: JSON.parse(item!), event: JSON.parse(payload!), payload: payload! };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("crash DSN", () => {
  it.each([
    [DSN, "https://crash.tessaran.example/api/43/envelope/"],
    ["https://k@host.example:8443/sub/path/7", "https://host.example:8443/sub/path/api/7/envelope/"],
  ])("gives %s the envelope endpoint %s", (text, endpoint) => {
    const dsn = parseDsn(text)!;
    expect(dsn.envelopeUrl.split("?")[0]).toBe(endpoint);
    expect(new URL(dsn.envelopeUrl).searchParams.get("sentry_key")).toBe(new URL(text).username);
  });

  it.each(["", "not a url", "https://crash.example/43", "https://k@crash.example/", "ftp://k@crash.example/4"])(
    "refuses %j, so no sink is made",
    (text) => {
      expect(parseDsn(text)).toBeNull();
      expect(createEnvelopeSink({ dsn: text })).toBeNull();
    },
  );
});

describe("envelope sink", () => {
  const fixed = { now: () => new Date("2026-03-04T05:06:07Z"), pageUrl: () => "tessaran-shell://localhost/?view=about", userAgent: () => "UA" };

  it("posts a reported error as a redacted envelope to the DSN's project", async () => {
    const { requests, fetchImpl } = fakeTransport();
    setCrashSink(createEnvelopeSink({ dsn: DSN, fetch: fetchImpl, ...fixed }));
    const error = new TypeError("cookie QX_session=s3cret refused for ana@example.com");
    error.stack = "TypeError: x\n    at restore (tessaran-shell://localhost/assets/index-abc.js?v=1:10:20)\n    at tessaran-shell://localhost/assets/index-abc.js:3:4";
    report("tabs.restore", error, "error", { authToken: "t", tab: "tab-2-x" });
    await flush();

    expect(requests).toHaveLength(1);
    const { url, init } = requests[0]!;
    expect(url).toMatch(/^https:\/\/crash\.tessaran\.example\/api\/43\/envelope\/\?sentry_key=0123456789abcdef0123456789abcdef&sentry_version=7&/);
    expect(init).toMatchObject({ method: "POST", credentials: "omit", keepalive: true });
    const { header, item, event, payload } = parseEnvelope(init.body as string);
    expect(header).toMatchObject({ event_id: event.event_id, sent_at: "2026-03-04T05:06:07.000Z", dsn: DSN });
    expect(item).toEqual({ type: "event", length: new TextEncoder().encode(payload).length });
    expect(event.event_id).toMatch(/^[0-9a-f]{32}$/);
    expect(event).toMatchObject({
      level: "error", platform: "javascript", release: "tessaran-desktop@1.5.0", dist: "linux-x86_64", environment: "production",
      tags: { "shell.operation": "tabs.restore", "shell.view": "main", surface: "desktop_shell" },
      contexts: { authToken: "[redacted]", tab: "<tab>" },
      request: { url: "tessaran-shell://localhost/?[redacted]" },
    });
    expect(event.user).toBeUndefined();
    const exception = event.exception.values[0];
    expect(exception.type).toBe("TypeError");
    expect(exception.value).toBe("cookie [redacted] refused for <email>");
    expect(exception.stacktrace.frames.map((frame: { function?: string }) => frame.function)).toEqual([undefined, "restore"]);
    expect(payload).not.toContain("s3cret");
    expect(payload).not.toContain("v=1");
  });

  it("sends a thrown non-error as a message", async () => {
    const { requests, fetchImpl } = fakeTransport();
    createEnvelopeSink({ dsn: DSN, fetch: fetchImpl, ...fixed })!.send(buildCrashEvent("x.y", "plain text", "warning", undefined, "feedback"));
    const { event } = parseEnvelope(requests[0]!.init.body as string);
    expect(event.message).toEqual({ formatted: "plain text" });
    expect(event.exception).toBeUndefined();
    expect(event.level).toBe("warning");
  });

  it("holds reports back while the service asks it to, and survives a failing network", async () => {
    let clock = new Date("2026-03-04T05:06:07Z").getTime();
    const { requests, fetchImpl } = fakeTransport([new Response("", { status: 429, headers: { "Retry-After": "30" } })]);
    const sink = createEnvelopeSink({ dsn: DSN, fetch: fetchImpl, ...fixed, now: () => new Date(clock) })!;
    const event = buildCrashEvent("x.y", new Error("e"), "error", undefined, "main");
    sink.send(event);
    await flush();
    sink.send(event);
    clock += 29_000;
    sink.send(event);
    expect(requests).toHaveLength(1);
    clock += 2_000;
    sink.send(event);
    expect(requests).toHaveLength(2);

    const failing = createEnvelopeSink({ dsn: DSN, fetch: (() => Promise.reject(new TypeError("offline"))) as typeof fetch, ...fixed })!;
    failing.send(event);
    const throwing = createEnvelopeSink({ dsn: DSN, fetch: (() => { throw new TypeError("bad"); }) as typeof fetch, ...fixed })!;
    expect(() => throwing.send(event)).not.toThrow();
    await flush();
  });

  it("reads rate limits for error events only", () => {
    expect(retryAfterSecs(new Headers({ "X-Sentry-Rate-Limits": "60:transaction:key, 120:error;default:organization" }))).toBe(120);
    expect(retryAfterSecs(new Headers({ "X-Sentry-Rate-Limits": "60:transaction:key" }))).toBe(0);
    expect(retryAfterSecs(new Headers({ "X-Sentry-Rate-Limits": "45::organization" }))).toBe(45);
    expect(retryAfterSecs(new Headers())).toBe(60);
  });

  it("parses WebKit stacks", () => {
    expect(parseStack("f@tessaran-shell://localhost/a.js:1:2\n@tessaran-shell://localhost/a.js:5:6\nglobal code")).toEqual([
      { function: undefined, filename: "tessaran-shell://localhost/a.js", lineno: 5, colno: 6, in_app: true },
      { function: "f", filename: "tessaran-shell://localhost/a.js", lineno: 1, colno: 2, in_app: true },
    ]);
  });
});
