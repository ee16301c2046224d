import type { TFunction } from "i18next";
import { memo } from "react";
import { useTranslation } from "react-i18next";
import { openInApp, openLocal, rowButton, syncNow } from "./syncActions";
import { DEFAULT_FILTERS, displayPath, filtersOf, formatBytes, ISSUE_KEYS, needsAttention, sameFilters, volumeSummaries, type SyncLink } from "./syncModel";

function chip(link: SyncLink, errorCount: number, t: TFunction<"sync">): string {
  if (link.paused) return t("chip.paused");
  const health = link.health;
  if (health && typeof health === "object" && typeof health.issue === "string") {
    return (ISSUE_KEYS as readonly string[]).includes(health.issue) ? t(`issues.${health.issue}`) : health.issue;
  }
  if (health && typeof health === "object" && health.error !== undefined) return String(health.error);
  if ((link.failed ?? 0) > 0 || errorCount > 0) return t("chip.failed", { count: link.failed || errorCount });
  if (health === "syncing") return t("overall.syncing");
  if (health === "starting") return t("overall.starting");
  return t("chip.ok");
}

interface LinkRowProps {
  link: SyncLink;
  errorCount: number;
  size: number | undefined;
  home: string | null;
  twoWay: boolean;
  t: TFunction<"sync">;
  onPause: (link: SyncLink, paused: boolean) => void;
  onShowErrors: (reference: string) => void;
  onSettings: (reference: string) => void;
  onRemove: (reference: string) => void;
}

// Memoised: a state push redraws only the rows whose props changed. Every prop is a
// value, a link object kept while its data is unchanged, or a stable callback.
export const LinkRow = memo(function LinkRow({ link, errorCount, size, home, twoWay, t, onPause, onShowErrors, onSettings, onRemove }: LinkRowProps) {
  const filters = filtersOf(link);
  const details = [
    twoWay && (link.pending ?? 0) > 0 ? t("row.pending", { count: link.pending }) : null,
    (link.ignored ?? 0) > 0 ? t("row.skipped", { count: link.ignored }) : null,
    (link.evicted ?? 0) > 0 ? t("row.evicted", { count: link.evicted }) : null,
    sameFilters(filters, DEFAULT_FILTERS) ? null : t("row.filtered"),
    link.maxBytes ? t("row.limit", { limit: formatBytes(link.maxBytes) }) : null,
    size ? t("row.onDisk", { size: formatBytes(size) }) : null,
  ].filter((text): text is string => text !== null);
  return (
    <li data-link={link.folderReference} className="flex flex-col gap-1 py-2">
      {/* A chip that does not fit beside the names goes below them, and wraps when even that is too narrow. */}
      <div className="flex flex-wrap items-center gap-x-2 gap-y-1">
        <span aria-hidden="true" className="h-3 w-3 shrink-0 rounded-full bg-sky-500" />
        <button type="button" className="truncate text-sm font-medium hover:underline" onClick={() => void openInApp(link)} title={t("row.openInApp")}>
          {link.folderName}
        </button>
        {link.recursive && <span className="text-xs text-neutral-600 dark:text-neutral-400">{t("row.subfolders")}</span>}
        {link.projectName && link.projectName !== link.folderName && <span className="truncate text-xs text-neutral-600 dark:text-neutral-400">{link.projectName}</span>}
        <button
          type="button"
          className={`ml-auto min-w-0 rounded-xl px-2 py-0.5 text-right text-xs wrap-anywhere ${needsAttention(link) || errorCount > 0 ? "bg-red-100 text-red-800" : "bg-neutral-100 dark:bg-neutral-800"}`}
          disabled={errorCount === 0}
          onClick={() => onShowErrors(link.folderReference)}
        >
          {chip(link, errorCount, t)}
        </button>
      </div>
      <button type="button" className="self-start truncate text-xs text-neutral-600 hover:underline dark:text-neutral-400" onClick={() => void openLocal(link)} title={t("row.reveal")}>
        {displayPath(link.localPath, home)}
      </button>
      {details.length > 0 && <p className="text-xs text-neutral-600 dark:text-neutral-400">{details.join(" · ")}</p>}
      <div className="flex gap-1">
        <button type="button" className={rowButton} onClick={() => onPause(link, !link.paused)}>
          {link.paused ? t("row.resume") : t("row.pause")}
        </button>
        <button type="button" className={rowButton} onClick={() => void syncNow(link)}>
          {t("row.syncNow")}
        </button>
        <button type="button" className={rowButton} onClick={() => onSettings(link.folderReference)} aria-label={t("row.settingsFor", { name: link.folderName })}>
          {t("row.settings")}
        </button>
        <button type="button" className={rowButton} onClick={() => onRemove(link.folderReference)} aria-label={t("row.removeFor", { name: link.folderName })}>
          {t("row.remove")}
        </button>
      </div>
    </li>
  );
});

export function VolumeFooter({ links, home }: { links: readonly SyncLink[]; home: string | null }) {
  const { t } = useTranslation("sync");
  const volumes = volumeSummaries(links, home);
  if (volumes.length === 0) return null;
  return (
    <footer className="flex flex-col gap-1 border-t border-neutral-200 pt-2 text-xs text-neutral-600 dark:border-neutral-800 dark:text-neutral-400">
      {volumes.map((volume) => (
        <p key={volume.volume} data-volume={volume.volume}>
          {volumes.length > 1 && <span className="font-medium">{volume.volume}: </span>}
          {t("volume.synced", { size: formatBytes(volume.syncedBytes), count: volume.folders })}
          {volume.freeBytes !== null && ` · ${t("volume.free", { size: formatBytes(volume.freeBytes) })}`}
        </p>
      ))}
    </footer>
  );
}
