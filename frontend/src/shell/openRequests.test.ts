import { describe, expect, it } from "vitest";
import { MAX_OPEN_REQUESTS, OpenRequestQueue } from "./openRequests";

describe("open request queue", () => {
  it("keeps at most 8, one per URL with the newest winning, first in first out", () => {
    const queue = new OpenRequestQueue();
    for (let i = 0; i < 10; i++) queue.push(`u${i}`, "deep-link");
    queue.push("u5", "sync-folder");
    expect(queue.size()).toBe(MAX_OPEN_REQUESTS);
    const taken = [];
    for (let request = queue.take(); request; request = queue.take()) taken.push(`${request.url}:${request.source}`);
    expect(taken).toEqual(["u2:deep-link", "u3:deep-link", "u4:deep-link", "u6:deep-link", "u7:deep-link", "u8:deep-link", "u9:deep-link", "u5:sync-folder"]);
  });
});
