import { describe, expect, it } from "vitest";
import { acceptedHeroes, dockBounds, isHeroUrl } from "./onboarding";

const content = { x: 0, y: 52, width: 1200, height: 800 };

describe("checklist dock bounds", () => {
  it.each([
    ["folded", true, null, { x: 0, y: 52 + 800 - 48 - 44, width: 332, height: 92 }],
    ["open before a measure", false, null, { x: 0, y: 52 + 800 - 540 - 44, width: 404, height: 584 }],
    ["open, measured 300.2", false, 300.2, { x: 0, y: 52 + 800 - 301 - 44, width: 404, height: 345 }],
    ["open, taller than the area", false, 2000, { x: 0, y: 52, width: 404, height: 800 }],
  ])("%s", (_name, folded, measured, bounds) => {
    expect(dockBounds(content, folded, measured)).toEqual(bounds);
  });

  it("never exceeds a tiny product area", () => {
    expect(dockBounds({ x: 10, y: 0, width: 200, height: 60 }, false, 500)).toEqual({ x: 10, y: 0, width: 200, height: 60 });
  });
});

describe("hero URLs", () => {
  const hash = "0123456789ab";
  it.each([
    [`tessaran-local://localhost/onboarding/welcome.${hash}.webp`, "welcome", true],
    [`tessaran-local://localhost/onboarding/welcome.${hash}.mp4`, "welcome", false],
    [`https://localhost/onboarding/welcome.${hash}.webp`, "welcome", false],
    [`tessaran-local://evil.test/onboarding/welcome.${hash}.webp`, "welcome", false],
    [`tessaran-local://localhost/onboarding/sync.${hash}.webp`, "welcome", false],
    [`tessaran-local://localhost/onboarding/../secrets/welcome.${hash}.webp`, "welcome", false],
    [`tessaran-local://localhost/other/welcome.${hash}.webp`, "welcome", false],
    [`tessaran-local://localhost/onboarding/welcome.0123456789AB.webp`, "welcome", false],
    [`tessaran-local://localhost/onboarding/welcome.${hash}.webp?x=1`, "welcome", false],
    [`tessaran-local://localhost/onboarding/Welcome.${hash}.webp`, "Welcome", false],
  ])("%s as %s: %s", (url, name, ok) => {
    expect(isHeroUrl(url, name, ["webp", "png", "jpg"])).toBe(ok);
  });

  it("keeps well-formed heroes only, a bad poster dropped", () => {
    const offer = {
      heroes: {
        welcome: { type: "video", url: `tessaran-local://localhost/onboarding/welcome.${hash}.mp4`, posterUrl: "https://x.test/p.webp" },
        sync: { type: "image", url: `tessaran-local://localhost/onboarding/sync.${hash}.png` },
        import: { type: "image", url: `tessaran-local://localhost/onboarding/import.${hash}.gif` },
      },
    };
    expect(acceptedHeroes(offer)).toEqual({
      welcome: { type: "video", url: `tessaran-local://localhost/onboarding/welcome.${hash}.mp4` },
      sync: { type: "image", url: `tessaran-local://localhost/onboarding/sync.${hash}.png` },
    });
    expect(acceptedHeroes(null)).toEqual({});
  });
});
