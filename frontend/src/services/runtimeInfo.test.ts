import { describe, expect, it } from "vitest";
import { diagnosticsText, platformLabel, webviewLabel, type RuntimeInfo } from "./runtimeInfo";
import { fetchReleaseNotes, noteLines } from "./releaseNotes";

describe("runtime info", () => {
  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15", "", "WebKitGTK / WebKit 605.1.15"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)", "MacIntel", "WKWebView / WebKit 605.1.15"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0.2210.91", "Win32", "WebView2 / Edge 120.0.2210.91"],
    ["Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36", "Win32", "WebKit 537.36"],
    ["Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", "Linux x86_64", "Gecko 128.0"],
    ["curl/8.0", "", "Unknown WebView"],
  ])("names the webview of %s", (ua, platform, expected) => {
    expect(webviewLabel(ua, platform)).toBe(expected);
  });

  it("takes the platform from the user agent, then the navigator, else unknown", () => {
    expect(platformLabel("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "ignored")).toBe("X11; Linux x86_64");
    expect(platformLabel("curl/8.0", "Linux x86_64")).toBe("Linux x86_64");
    expect(platformLabel("curl/8.0", "")).toBe("Unknown platform");
    // Under Wayland WebKitGTK still says X11: the backend the program runs on wins.
    expect(platformLabel("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "", "Wayland")).toBe("Wayland; Linux x86_64");
    expect(platformLabel("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "", "X11")).toBe("X11; Linux x86_64");
  });

  it("writes seven diagnostics lines, unknown versions reading Loading…", () => {
    const info: RuntimeInfo = { appName: "Tessaran", appVersion: "1.5.0", frameworkVersion: null, webview: "WebKitGTK / WebKit 605", platform: "X11", settled: true };
    expect(diagnosticsText(info, 2, "UA").split("\n")).toEqual([
      "Tessaran 1.5.0",
      "Tessaran Framework Loading…",
      "WebView WebKitGTK / WebKit 605",
      "Platform X11",
      "DPR 2",
      "Build Production",
      "User-Agent UA",
    ]);
  });
});

describe("release notes", () => {
  it("drops bullets and blank lines", () => {
    expect(noteLines("- First\n\n  * Second  \r\n• Third\nplain\n   ")).toEqual(["First", "Second", "Third", "plain"]);
  });

  const answer = (status: number, body: unknown) => (async () => new Response(JSON.stringify(body), { status })) as unknown as typeof fetch;

  it.each([
    [answer(404, {}), "latest.json responded with HTTP 404"],
    [answer(200, { version: "2.0.0" }), "latest.json had an unexpected shape"],
    [answer(200, { version: 2, notes: "x" }), "latest.json had an unexpected shape"],
    [answer(200, null), "latest.json had an unexpected shape"],
  ])("refuses a bad manifest (%#)", async (fetcher, message) => {
    await expect(fetchReleaseNotes("https://cdn.test/latest.json", fetcher)).rejects.toThrow(message);
  });

  it("reads version and notes", async () => {
    await expect(fetchReleaseNotes("https://cdn.test/latest.json", answer(200, { version: "2.0.0", notes: "- A\n- B" }))).resolves.toEqual({ version: "2.0.0", lines: ["A", "B"] });
  });
});
