import { describe, expect, it } from "vitest";
import { designPageUrl, readLocalMedia, toolPageUrl } from "./localMedia";

const ID = "3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b";

describe("local media", () => {
  it.each([
    [{ id: ID, imageUrl: `tessaran-local://localhost/${ID}/image.jpg` }, "image"],
    [{ id: ID, imageUrl: `tessaran-local://localhost/${ID}/video.mp4`, mediaKind: "video" }, "video"],
    [{ id: ID, imageUrl: `tessaran-local://localhost/${ID}/video.mp4` }, null],
    [{ id: ID, imageUrl: `tessaran-local://localhost/${ID}/image.gif` }, null],
    [{ id: ID, imageUrl: `tessaran-local://localhost:8080/${ID}/image.jpg` }, null],
    [{ id: ID, imageUrl: `tessaran-local://user@localhost/${ID}/image.jpg` }, null],
    [{ id: ID, imageUrl: `tessaran-local://localhost/${ID}/image.jpg?x=1` }, null],
    [{ id: ID, imageUrl: `tessaran-local://localhost/${ID}/image.jpg#f` }, null],
    [{ id: ID, imageUrl: `tessaran-local://localhost/other/image.jpg` }, null],
    [{ id: "not-a-uuid", imageUrl: "tessaran-local://localhost/not-a-uuid/image.jpg" }, null],
    [{ id: ID, imageUrl: `file:///${ID}/image.jpg` }, null],
  ])("%j is %s", (payload, kind) => expect(readLocalMedia(payload)?.kind ?? null).toBe(kind));

  it("builds the tool pages with the file in their parameter", () => {
    const image = readLocalMedia({ id: ID, imageUrl: `tessaran-local://localhost/${ID}/image.png` })!;
    const generate = new URL(toolPageUrl(image, "generate")!);
    expect(generate.pathname).toBe("/app/ai-image-generator");
    expect(Object.fromEntries(generate.searchParams)).toEqual({ image: image.url, imageType: "upload" });
    const video = readLocalMedia({ id: ID, imageUrl: `tessaran-local://localhost/${ID}/video.webm`, mediaKind: "video" })!;
    expect(new URL(toolPageUrl(video, "edit")!).searchParams.get("videoUrl")).toBe(video.url);
    expect(toolPageUrl(video, "layers")).toBeNull();
  });

  it.each([
    [{ creationIdentifier: "abc123XYZ" }, "https://www.tessaran.com/app/designer/abc123XYZ?src=tessaran_desktop"],
    [{ creationIdentifier: "abc" }, null],
    [{ creationIdentifier: "12345678" }, null],
    [{ creationIdentifier: "../../x1234" }, null],
  ])("design %j", (payload, url) => expect(designPageUrl(payload)).toBe(url));
});
