// Uploading opened local images into a project folder: the listings the native side
// returns, read leniently, and uploads one after another, never in parallel.

import { isObject } from "../services/isObject";

export interface ListingRecord {
  reference: string;
  name: string;
}

const firstText = (record: Record<string, unknown>, keys: readonly string[]) => {
  for (const key of keys) {
    const value = record[key];
    if (typeof value === "string" && value.trim() !== "") return value;
  }
  return null;
};

// Records from an array, a `data` array or a nested `data` array.
export function readListing(value: unknown): ListingRecord[] {
  let list: unknown = value;
  if (isObject(list)) list = list.data;
  if (isObject(list)) list = list.data;
  if (!Array.isArray(list)) return [];
  return list.flatMap((item) => {
    if (!isObject(item)) return [];
    const reference = firstText(item, ["reference", "uuid", "id"]);
    const name = firstText(item, ["name", "title", "label"]);
    return reference && name ? [{ reference, name }] : [];
  });
}

export type UploadStatus = { state: "pending" | "uploading" | "done" } | { state: "failed"; error: string };

export async function uploadSequentially(
  imageIds: readonly string[],
  folderReference: string,
  upload: (imageId: string, folderReference: string) => Promise<unknown>,
  onUpdate: (statuses: readonly UploadStatus[]) => void,
): Promise<readonly UploadStatus[]> {
  const statuses: UploadStatus[] = imageIds.map(() => ({ state: "pending" }));
  onUpdate([...statuses]);
  for (let i = 0; i < imageIds.length; i += 1) {
    statuses[i] = { state: "uploading" };
    onUpdate([...statuses]);
    try {
      await upload(imageIds[i]!, folderReference);
      statuses[i] = { state: "done" };
    } catch (error) {
      const text = error instanceof Error ? error.message : typeof error === "string" ? error : "";
      statuses[i] = { state: "failed", error: text.trim() || "Upload failed" };
    }
    onUpdate([...statuses]);
  }
  return statuses;
}
