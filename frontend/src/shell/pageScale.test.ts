import { describe, expect, it } from "vitest";
import { addRecentDownload, readRecentDownloads, ScaleStepper, stepScale } from "./pageScale";

describe("page scale", () => {
  it.each([
    [1, 1, 1.1],
    [1, -1, 0.9],
    [5, 1, 5],
    [0.25, -1, 0.25],
    [2.5, 0, 1],
    [1.3, 1, 1.1],
  ] as const)("%s stepped by %s is %s", (current, step, expected) => expect(stepScale(current, step)).toBe(expected));

  it("takes at most one step per 250 ms", () => {
    let now = 1000;
    const stepper = new ScaleStepper(() => now);
    expect(stepper.next(1, 1)).toBe(1.1);
    now += 249;
    expect(stepper.next(1.1, 1)).toBeNull();
    now += 1;
    expect(stepper.next(1.1, 1)).toBe(1.25);
  });
});

describe("recent downloads", () => {
  it("the eleventh download pushes the oldest out; one entry per path", () => {
    let list = readRecentDownloads(null);
    for (let i = 0; i < 11; i += 1) list = addRecentDownload(list, { url: `u${i}`, path: `/d/${i}`, fileName: `${i}.png`, downloadedAt: i });
    expect(list).toHaveLength(10);
    expect(list[0]!.path).toBe("/d/10");
    expect(list.some((item) => item.path === "/d/0")).toBe(false);
    list = addRecentDownload(list, { url: "again", path: "/d/5", fileName: "5.png", downloadedAt: 99 });
    expect(list.filter((item) => item.path === "/d/5")).toHaveLength(1);
    expect(readRecentDownloads("[{\"url\":1}]")).toEqual([]);
  });
});
