import { describe, expect, it } from "vitest";
import { classifyDeepLink } from "./deepLinks";

describe("deep links", () => {
  it.each([
    ["tessaran://reload-widgets?kind=credits", true, { kind: "reload-widgets", widgets: "credits" }],
    ["tessaran://reload-widgets?kind=everything", true, { kind: "ignore" }],
    ["https://www.tessaran.com/app/projects", true, { kind: "open-in-app", url: "https://www.tessaran.com/app/projects" }],
    ["https://tessaran.com/app/projects", true, { kind: "open-in-app", url: "https://www.tessaran.com/app/projects" }],
    ["https://www.tessaran.com/app/projects", false, { kind: "external", url: "https://www.tessaran.com/app/projects" }],
    ["tessaran://open?url=https%3A%2F%2Fwww.tessaran.com%2Fapp%2Fexplore", true, { kind: "open-in-app", url: "https://www.tessaran.com/app/explore" }],
    ["tessaran://open?url=https%3A%2F%2Fevil.example%2Fapp", true, { kind: "ignore" }],
    ["https://www.tessaran.com/blog", true, { kind: "external", url: "https://www.tessaran.com/blog" }],
    ["http://www.tessaran.com/app", true, { kind: "ignore" }],
    ["https://evil.example/app", true, { kind: "ignore" }],
    ["tessaran://other", true, { kind: "ignore" }],
  ])("%s (in app: %s)", (link, inApp, expected) => expect(classifyDeepLink(link, inApp)).toEqual(expected));
});
