import { describe, expect, it } from "vitest";
import {
  activate,
  closeTabs,
  describeStrip,
  duplicate,
  FIXED_IDS,
  homeUrl,
  idleTabs,
  IDLE_RELEASE_MS,
  initialStrip,
  MAX_TABS,
  menuFlags,
  newTabUrl,
  openTab,
  readPersistedStrip,
  rename,
  reopen,
  reorder,
  restoreStrip,
  serializeStrip,
  type StripState,
} from "./tabs";
import { decideOpen } from "./routing";
import { routeKind, ROUTE_KINDS } from "./routes";

const ORIGIN = "https://www.tessaran.com";
const NOW = 1_800_000_000_000;

function withTabs(count: number): StripState {
  let state = initialStrip();
  for (let i = 0; i < count; i += 1) state = openTab(state, `${ORIGIN}/app/page-${i}`, { id: `tab-${i}`, activate: false, now: NOW })!;
  return state;
}

const storedTab = (id: string, url: string) => ({ id, url, title: "T", documentTitle: "T", projectName: null, projectColor: null, projectReference: null, folderReference: null });

describe("persisted strip", () => {
  it.each([
    ["version 2 discards everything", { version: 2, tabs: [storedTab("tab-1", `${ORIGIN}/app/a`)], activeTabId: "tab-1" }, []],
    ["a foreign tab is dropped", { version: 1, tabs: [storedTab("tab-1", "https://evil.example/app"), storedTab("tab-2", `${ORIGIN}/app/b`)], activeTabId: "tab-2" }, ["tab-2"]],
    ["http on the product host is dropped", { version: 1, tabs: [storedTab("tab-1", "http://www.tessaran.com/app")] }, []],
    ["billing pages are dropped", { version: 1, tabs: [storedTab("tab-1", `${ORIGIN}/pricing`), storedTab("tab-2", `${ORIGIN}/es/checkout/x`)] }, []],
    ["a fixed or malformed id is dropped", { version: 1, tabs: [storedTab("home", `${ORIGIN}/app`), storedTab("tab_x", `${ORIGIN}/app`)] }, []],
    ["an over-long URL is dropped", { version: 1, tabs: [storedTab("tab-1", `${ORIGIN}/app?q=${"a".repeat(2100)}`)] }, []],
  ])("%s", (_name, record, expected) => {
    const strip = restoreStrip(JSON.stringify(record), homeUrl(), NOW);
    expect(strip.tabs.map((tab) => tab.id)).toEqual([...FIXED_IDS, ...expected]);
    if (expected.length === 0) expect(strip.activeTabId).toBe("home");
  });

  it("keeps the active tab only on the plain home, drops future times and garbage", () => {
    const record = {
      version: 1,
      tabs: [storedTab("tab-1", `${ORIGIN}/app/a`)],
      activeTabId: "tab-1",
      recentTabIds: ["tab-1", "bad id!"],
      lastActivatedAt: { "tab-1": NOW + 1000, home: 5.7 },
    };
    const text = JSON.stringify(record);
    expect(restoreStrip(text, homeUrl(), NOW).activeTabId).toBe("tab-1");
    expect(restoreStrip(text, `${ORIGIN}/oauth-login?code=x`, NOW).activeTabId).toBe("home");
    expect(readPersistedStrip(text, NOW)!.lastActivatedAt).toEqual({ home: 5 });
    expect(readPersistedStrip(text, NOW)!.recentTabIds).toEqual(["tab-1"]);
    expect(readPersistedStrip("{not json", NOW)).toBeNull();
  });

  it("round-trips dynamic tabs only, new-tab pages with their key", () => {
    let state = openTab(initialStrip(), newTabUrl(), { id: "tab-n", activate: true, now: NOW })!;
    state = rename(state, "tab-n", "  Mine ");
    const saved = JSON.parse(serializeStrip(state));
    expect(saved.version).toBe(1);
    expect(saved.tabs).toEqual([expect.objectContaining({ id: "tab-n", titleKey: "app.tabs.newTab", title: "", customTitle: "Mine" })]);
    const back = restoreStrip(serializeStrip(state), homeUrl(), NOW);
    expect(back.tabs.at(-1)).toMatchObject({ id: "tab-n", customTitle: "Mine" });
    expect(describeStrip(back)).toContain("active=tab-n");
  });

  it("never writes a sign-in URL with its code", () => {
    const state = openTab(initialStrip(`${ORIGIN}/oauth-login?code=secret`), `${ORIGIN}/oauth-login?code=other`, { id: "tab-s", activate: true, now: NOW })!;
    expect(serializeStrip(state)).not.toContain("code=");
  });

  it("restores at most 25 tabs in all", () => {
    const record = { version: 1, tabs: Array.from({ length: 40 }, (_, i) => storedTab(`tab-${i}`, `${ORIGIN}/app/${i}`)) };
    expect(restoreStrip(JSON.stringify(record), homeUrl(), NOW).tabs).toHaveLength(MAX_TABS);
  });
});

describe("limits", () => {
  it.each([
    [19, true],
    [20, false],
  ])("with %i dynamic tabs adding is %s", (count, allowed) => {
    const state = withTabs(count);
    expect(openTab(state, `${ORIGIN}/app/x`, { id: "tab-new", activate: true, now: NOW }) !== null).toBe(allowed);
    expect(menuFlags(state, "tab-0")).toMatchObject({ canAddTab: allowed, canDuplicate: allowed });
    expect(decideOpen(state, `${ORIGIN}/app/some-tool`).kind).toBe(allowed ? "new" : "refused");
  });
});

describe("closing and reopening", () => {
  it("closing the active tab picks the most recently used dynamic tab, not the neighbour", () => {
    let state = withTabs(3);
    state = activate(state, "tab-0", NOW + 1);
    state = activate(state, "tab-2", NOW + 2);
    state = activate(state, "tab-1", NOW + 3);
    state = closeTabs(state, ["tab-1"], NOW + 4);
    expect(state.activeTabId).toBe("tab-2");
    state = closeTabs(state, ["tab-2"], NOW + 5);
    expect(state.activeTabId).toBe("tab-0");
    state = closeTabs(state, ["tab-0"], NOW + 6);
    expect(state.activeTabId).toBe("home");
  });

  it("never closes fixed tabs; reopen brings back id, name and colour", () => {
    let state = withTabs(1);
    expect(closeTabs(state, ["home"], NOW)).toBe(state);
    state = rename(state, "tab-0", "Named");
    state = closeTabs(state, ["tab-0"], NOW);
    expect(state.closed[0]).toMatchObject({ id: "tab-0", customTitle: "Named" });
    state = reopen(state, NOW);
    expect(state.activeTabId).toBe("tab-0");
    expect(state.closed).toHaveLength(0);
  });

  it("duplicates next to the original, selected only when asked; reorder keeps fixed tabs", () => {
    let state = withTabs(2);
    state = duplicate(state, "tab-0", "tab-copy", false, NOW);
    expect(state.tabs.map((tab) => tab.id).slice(5)).toEqual(["tab-0", "tab-copy", "tab-1"]);
    expect(state.activeTabId).toBe("home");
    state = reorder(state, "tab-1", 0);
    expect(state.tabs.map((tab) => tab.id)).toEqual([...FIXED_IDS, "tab-1", "tab-0", "tab-copy"]);
  });

  it("releases only background dynamic tabs idle for 12 hours", () => {
    let state = withTabs(2);
    state = activate(state, "tab-0", NOW);
    state = activate(state, "tab-1", NOW + IDLE_RELEASE_MS);
    const resident = new Set(["tab-0", "tab-1", "home"]);
    expect(idleTabs(state, resident, NOW + IDLE_RELEASE_MS - 1)).toEqual([]);
    expect(idleTabs(state, resident, NOW + IDLE_RELEASE_MS)).toEqual(["tab-0"]);
  });
});

describe("opening URLs", () => {
  it.each([
    [`${ORIGIN}/app/admin/users`, "external"],
    [`${ORIGIN}/app/verify`, "external"],
    [`${ORIGIN}/de/pricing-teams/`, "external"],
    ["https://elsewhere.example/app", "external"],
    ["file:///etc/passwd", "drop"],
    ["javascript:alert(1)", "drop"],
    [`${ORIGIN}/app/creation/abc123`, "creation"],
    [`${ORIGIN}/app/explore`, "activate"],
    [`${ORIGIN}/projects`, "activate"],
    [`${ORIGIN}/app/ai-image-generator`, "new"],
  ])("%s -> %s", (url, kind) => {
    expect(decideOpen(initialStrip(), url).kind).toBe(kind);
  });
});

describe("route kinds", () => {
  it.each([
    [`${ORIGIN}/app`, "home"],
    [`${ORIGIN}/es/app/tools`, "tools"],
    [`${ORIGIN}/app/projects/work/123e4567-e89b-12d3-a456-426614174000`, "project"],
    [`${ORIGIN}/app/projects/work`, "projects"],
    [`${ORIGIN}/app/flows/1`, "flows"],
    [`${ORIGIN}/app/nothing-known`, "default"],
  ])("%s is %s", (url, kind) => expect(routeKind(url)).toBe(kind));

  it("has one entry per kind", () => {
    expect(new Set(ROUTE_KINDS).size).toBe(ROUTE_KINDS.length);
  });
});
