// "What's new": the update manifest fetched by the page, its notes as a list of lines.

export interface ReleaseNotes {
  version: string;
  lines: string[];
}

export function noteLines(notes: string): string[] {
  return notes
    .split(/\r?\n/)
    .map((line) => line.trim().replace(/^[-*•]\s*/, "").trim())
    .filter((line) => line.length > 0);
}

export async function fetchReleaseNotes(endpoint: string, fetcher: typeof fetch = fetch): Promise<ReleaseNotes> {
  if (!endpoint) throw new Error("no update endpoint is configured");
  const response = await fetcher(endpoint, { cache: "no-store" });
  if (!response.ok) throw new Error(`latest.json responded with HTTP ${response.status}`);
  const body: unknown = await response.json().catch(() => null);
  const manifest = body as { version?: unknown; notes?: unknown } | null;
  if (!manifest || typeof manifest.version !== "string" || typeof manifest.notes !== "string") {
    throw new Error("latest.json had an unexpected shape");
  }
  return { version: manifest.version, lines: noteLines(manifest.notes) };
}
