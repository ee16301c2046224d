import { describe, expect, it } from "vitest";
import { readListing, uploadSequentially } from "./upload";

describe("upload listings", () => {
  it.each([
    [[{ reference: "P1", name: "Holiday" }], [{ reference: "P1", name: "Holiday" }]],
    [{ data: [{ uuid: "P2", title: "Work" }] }, [{ reference: "P2", name: "Work" }]],
    [{ data: { data: [{ reference: "", id: "P3", label: "Misc" }, { id: "P4" }] } }, [{ reference: "P3", name: "Misc" }]],
    ["nonsense", []],
  ])("%j", (value, expected) => expect(readListing(value)).toEqual(expected));
});

describe("sequential uploads", () => {
  it("uploads one at a time and records each failure with its text", async () => {
    let inFlight = 0;
    let most = 0;
    const upload = async (id: string) => {
      inFlight += 1;
      most = Math.max(most, inFlight);
      await new Promise((resolve) => setTimeout(resolve, 1));
      inFlight -= 1;
      if (id === "b") throw new Error("Quota exceeded");
      if (id === "c") throw "";
    };
    const updates: string[] = [];
    const result = await uploadSequentially(["a", "b", "c"], "F1", upload, (statuses) => updates.push(statuses.map((s) => s.state).join(",")));
    expect(most).toBe(1);
    expect(result).toEqual([{ state: "done" }, { state: "failed", error: "Quota exceeded" }, { state: "failed", error: "Upload failed" }]);
    expect(updates[0]).toBe("pending,pending,pending");
    expect(updates[1]).toBe("uploading,pending,pending");
  });
});
