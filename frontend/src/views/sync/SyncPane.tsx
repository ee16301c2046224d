import type { TFunction } from "i18next";
import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, isRuntime, listen } from "../../framework/transport";
import { captureAnalytics, messageOf, report } from "../../services/crash";
import { createLogger } from "../../services/log";
import { Modal, primaryButton, secondaryButton, DialogTitle } from "../Modal";
import {
  addOutcomeName,
  classifyAdd,
  DEFAULT_FILTERS,
  displayPath,
  errorReasonKey,
  filtersOf,
  formatBytes,
  GB,
  homeFromPaths,
  isExpectedRefusal,
  isProjectSelection,
  ISSUE_KEYS,
  itemName,
  itemReference,
  keepUnchanged,
  listItems,
  MB,
  mergeErrors,
  needsAttention,
  overallState,
  owningLink,
  parseCustomLimit,
  parseSyncState,
  parseTagVocabulary,
  relativeTime,
  sameFilters,
  shouldMeasure,
  UNREADABLE_STATE,
  volumeSummaries,
  widens,
  withTagChoice,
  type ActivityError,
  type AddOutcome,
  type Selection,
  type TagVocabulary,
  type SyncFilters,
  type SyncLink,
  type SyncState,
} from "./syncModel";
import { overallLabel, SYNC_STATE_CHANGED } from "./useSyncState";

export const SYNC_ACTIVITY = "tessaran://sync-activity";
export const SYNC_FILE_ERRORS_CLEARED = "tessaran://sync-file-errors-cleared";
export const SYNC_ADD_FOLDER_REQUESTED = "tessaran://sync-add-folder-requested";
export const DEFAULT_FOLDER_KEY = "tessaran.desktop.sync-default-folder";
const ESTIMATE_DELAY_MS = 350;

type Outcome = "succeeded" | "failed" | "cancelled" | "noop" | "partial";
const action = (name: string, outcome: Outcome, extra: Record<string, unknown> = {}) => captureAnalytics("desktop_sync_action", { action: name, outcome, ...extra });

const { log } = createLogger("preferences");
function failed(operation: string, name: string, error: unknown) {
  log(`[sync] ${operation} failed: ${messageOf(error)}`);
  report(`sync.${name}`, error, "warning");
  action(name, "failed");
}

const rowButton = "rounded px-2 py-1 text-xs hover:bg-neutral-100 focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-500 dark:hover:bg-neutral-800";

function preselection(value: unknown): Selection | null {
  const record = value as Partial<Selection> | null;
  if (!record || typeof record.folderReference !== "string" || typeof record.projectReference !== "string") return null;
  return {
    folderReference: record.folderReference,
    folderName: typeof record.folderName === "string" ? record.folderName : "",
    projectReference: record.projectReference,
    projectName: typeof record.projectName === "string" ? record.projectName : "",
  };
}

export function SyncPane({ onLoaded }: { onLoaded: () => void }) {
  const { t } = useTranslation("sync");
  const runtime = isRuntime();
  const [state, setState] = useState<SyncState | null>(() => (runtime ? null : UNREADABLE_STATE));
  const [loadFailed, setLoadFailed] = useState(false);
  const [errors, setErrors] = useState<ActivityError[]>([]);
  const [sizes, setSizes] = useState<Record<string, number>>({});
  const measured = useRef<Record<string, number>>({});
  const [paused, setPaused] = useState<Record<string, boolean>>({});
  const [removed, setRemoved] = useState<Set<string>>(new Set());
  const [adding, setAdding] = useState<{ preselect: Selection | null } | null>(null);
  const [settingsFor, setSettingsFor] = useState<string | null>(null);
  const [errorsFor, setErrorsFor] = useState<string | null>(null);
  const [confirmRemove, setConfirmRemove] = useState<string | null>(null);

  const takePending = useCallback(() => {
    invoke("sync_take_pending_add_folder").then(
      (answer) => {
        const selection = preselection(answer);
        if (selection) setAdding({ preselect: selection });
      },
      (error: unknown) => log(`[sync] takePendingAddFolder failed: ${messageOf(error)}`),
    );
  }, []);

  useEffect(() => {
    if (!runtime) {
      onLoaded();
      return;
    }
    let live = true;
    Promise.allSettled([invoke("sync_get_state"), invoke("sync_get_activity", { limit: 50 })]).then(([stateAnswer, activity]) => {
      if (!live) return;
      const parsed = stateAnswer.status === "fulfilled" ? parseSyncState(stateAnswer.value) : null;
      if (parsed) setState((current) => current ?? parsed);
      else {
        if (stateAnswer.status === "rejected") report("sync.bootstrap", stateAnswer.reason, "warning");
        setLoadFailed(true);
        setState((current) => current ?? UNREADABLE_STATE);
      }
      if (activity.status === "fulfilled") setErrors((current) => mergeErrors(current, activity.value));
      onLoaded();
      takePending();
    });
    const offs = [
      listen(SYNC_STATE_CHANGED, ({ payload }) => {
        const next = parseSyncState(payload);
        if (!live || !next) return;
        setState((current) => (current ? { ...next, links: keepUnchanged(current.links, next.links) } : next));
        setLoadFailed(false);
        setPaused((current) => (Object.keys(current).length === 0 ? current : {}));
        setRemoved((current) => (current.size === 0 ? current : new Set()));
      }),
      listen(SYNC_ACTIVITY, ({ payload }) => live && setErrors((current) => mergeErrors(current, payload))),
      listen(SYNC_FILE_ERRORS_CLEARED, ({ payload }) => {
        const cleared = payload as { folderReference?: unknown; fileName?: unknown } | null;
        if (!live || typeof cleared?.folderReference !== "string") return;
        setErrors((current) => current.filter((entry) => entry.folderReference !== cleared.folderReference || (typeof cleared.fileName === "string" && entry.fileName !== cleared.fileName)));
      }),
      listen(SYNC_ADD_FOLDER_REQUESTED, () => live && takePending()),
    ];
    return () => {
      live = false;
      for (const off of offs) void off.then((stop) => stop());
    };
  }, [runtime, onLoaded, takePending]);

  const links = useMemo(
    () => (state?.links ?? []).filter((link) => !removed.has(link.folderReference)).map((link) => (link.folderReference in paused ? { ...link, paused: paused[link.folderReference] } : link)),
    [state, removed, paused],
  );
  const home = useMemo(() => homeFromPaths(links.map((link) => link.localPath)), [links]);
  const mirroredOwners = state?.mirroredFolderOwners;
  // Errors per owning link, counted once per change rather than once per row.
  const errorCounts = useMemo(() => {
    const counts = new Map<string, number>();
    for (const entry of errors) {
      const owner = owningLink(mirroredOwners, entry.folderReference);
      counts.set(owner, (counts.get(owner) ?? 0) + 1);
    }
    return counts;
  }, [errors, mirroredOwners]);
  const setLinkPaused = useCallback((link: SyncLink, next: boolean) => {
    setPaused((current) => ({ ...current, [link.folderReference]: next }));
    invoke("sync_set_link_paused", { folderReference: link.folderReference, paused: next }).then(
      () => action(next ? "pause" : "resume", "succeeded"),
      (error: unknown) => failed("setSyncLinkPaused", next ? "pause" : "resume", error),
    );
  }, []);

  // Disk usage: on first sight and after the synced bytes moved enough.
  useEffect(() => {
    if (!runtime) return;
    for (const link of links) {
      const synced = link.syncedBytes ?? 0;
      if (!shouldMeasure(measured.current[link.folderReference], synced)) continue;
      measured.current[link.folderReference] = synced;
      invoke("sync_local_folder_size", { folderReference: link.folderReference }).then(
        (answer) => {
          const bytes = (answer as { bytes?: unknown } | null)?.bytes;
          if (typeof bytes === "number") setSizes((current) => ({ ...current, [link.folderReference]: bytes }));
        },
        (error: unknown) => log(`[sync] localFolderSize failed: ${messageOf(error)}`),
      );
    }
  }, [links, runtime]);

  if (state === null) return <p className="text-sm text-neutral-600">{t("loading")}</p>;
  if (!state.flagEnabled) return <p className="text-sm">{t("flagOff")}</p>;

  const overall = overallState(links);
  const errorsOf = (reference: string) => {
    return errors.filter((entry) => owningLink(mirroredOwners, entry.folderReference) === reference);
  };

  const remove = (reference: string) => {
    setConfirmRemove(null);
    setRemoved((current) => new Set(current).add(reference));
    invoke("sync_remove_link", { folderReference: reference }).then(
      () => action("remove", "succeeded"),
      (error: unknown) => failed("removeSyncLink", "remove", error),
    );
  };
  return (
    <div data-sync-pane className="flex flex-col gap-3">
      {loadFailed && (
        <p role="alert" className="text-sm text-red-600">
          {t("loadFailed")}
        </p>
      )}
      <div className="flex items-center justify-between gap-3">
        <p className={`text-sm font-medium ${overall.tone === "negative" ? "text-red-600" : overall.tone === "primary" ? "text-sky-600" : ""}`} data-overall={overall.kind}>
          {overallLabel(overall, t)}
        </p>
        <button type="button" className={primaryButton} onClick={() => setAdding({ preselect: null })}>
          {t("add.open")}
        </button>
      </div>
      <p className="text-xs text-neutral-600 dark:text-neutral-400">{state.uploadsEnabled ? t("twoWay") : t("oneWay")}</p>
      <ul aria-label={t("title")} className="flex flex-col divide-y divide-neutral-200 dark:divide-neutral-800">
        {links.map((link) => (
          <LinkRow
            key={link.folderReference}
            link={link}
            errorCount={errorCounts.get(link.folderReference) ?? 0}
            size={sizes[link.folderReference]}
            home={home}
            twoWay={state.uploadsEnabled}
            t={t}
            onPause={setLinkPaused}
            onShowErrors={setErrorsFor}
            onSettings={setSettingsFor}
            onRemove={setConfirmRemove}
          />
        ))}
      </ul>
      <VolumeFooter links={links} home={home} />
      {confirmRemove !== null && (
        <Modal label={t("remove.title")} onClose={() => (setConfirmRemove(null), action("remove", "cancelled"))}>
          <p className="text-sm">{t("remove.confirm")}</p>
          <div className="flex justify-end gap-2">
            <button type="button" className={secondaryButton} onClick={() => (setConfirmRemove(null), action("remove", "cancelled"))}>
              {t("cancel")}
            </button>
            <button type="button" className={primaryButton} onClick={() => remove(confirmRemove)}>
              {t("remove.stop")}
            </button>
          </div>
        </Modal>
      )}
      {errorsFor !== null && (
        <ErrorList
          link={links.find((link) => link.folderReference === errorsFor) ?? null}
          entries={errorsOf(errorsFor)}
          onDismiss={() => {
            const owner = errorsFor;
            setErrors((current) => current.filter((entry) => owningLink(mirroredOwners, entry.folderReference) !== owner));
            setErrorsFor(null);
            invoke("sync_clear_activity_errors", { folderReference: owner }).catch((error: unknown) => log(`[sync] clearActivityErrors failed: ${messageOf(error)}`));
          }}
          onClose={() => setErrorsFor(null)}
        />
      )}
      {settingsFor !== null && links.some((link) => link.folderReference === settingsFor) && (
        <FolderSettings link={links.find((link) => link.folderReference === settingsFor)!} size={sizes[settingsFor] ?? null} onClose={() => setSettingsFor(null)} />
      )}
      {adding && (
        <AddFolder
          state={state}
          links={links}
          preselect={adding.preselect}
          onAdded={(added) => setState((current) => (current ? { ...current, links: [...current.links, ...added.filter((link) => !current.links.some((old) => old.folderReference === link.folderReference))] } : current))}
          onClose={() => setAdding(null)}
        />
      )}
    </div>
  );
}

const syncNow = (link: SyncLink) =>
  invoke("sync_resync_link", { folderReference: link.folderReference }).then(
    (started) => action("sync-now", started === false ? "noop" : "succeeded"),
    (error: unknown) => failed("resyncSyncLink", "sync-now", error),
  );
const openInApp = (link: SyncLink) =>
  invoke("sync_open_folder_in_app", { folderReference: link.folderReference }).then(
    () => action("open-in-app", "succeeded"),
    (error: unknown) => failed("openFolderInApp", "open-in-app", error),
  );
const openLocal = (link: SyncLink) =>
  invoke("sync_open_local_path", { folderReference: link.folderReference }).then(
    () => action("open-local", "succeeded"),
    (error: unknown) => failed("openLocalPath", "open-local", error),
  );

function chip(link: SyncLink, errorCount: number, t: TFunction<"sync">): string {
  if (link.paused) return t("chip.paused");
  const health = link.health as { issue?: unknown; error?: unknown } | string | undefined;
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
const LinkRow = memo(function LinkRow({ link, errorCount, size, home, twoWay, t, onPause, onShowErrors, onSettings, onRemove }: LinkRowProps) {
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
      <div className="flex items-center gap-2">
        <span aria-hidden="true" className="h-3 w-3 shrink-0 rounded-full bg-sky-500" />
        <button type="button" className="truncate text-sm font-medium hover:underline" onClick={() => void openInApp(link)} title={t("row.openInApp")}>
          {link.folderName}
        </button>
        {link.recursive && <span className="text-xs text-neutral-600 dark:text-neutral-400">{t("row.subfolders")}</span>}
        {link.projectName && link.projectName !== link.folderName && <span className="truncate text-xs text-neutral-600 dark:text-neutral-400">{link.projectName}</span>}
        <button
          type="button"
          className={`ml-auto shrink-0 rounded-full px-2 py-0.5 text-xs ${needsAttention(link) || errorCount > 0 ? "bg-red-100 text-red-800" : "bg-neutral-100 dark:bg-neutral-800"}`}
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

function VolumeFooter({ links, home }: { links: readonly SyncLink[]; home: string | null }) {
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

function ErrorList({ link, entries, onDismiss, onClose }: { link: SyncLink | null; entries: ActivityError[]; onDismiss: () => void; onClose: () => void }) {
  const { t } = useTranslation("sync");
  const [now] = useState(() => Date.now() / 1000);
  return (
    <Modal onClose={onClose}>
      <DialogTitle asChild>
        <h3 className="text-base font-semibold">{t("errorList.title", { name: link?.folderName ?? "" })}</h3>
      </DialogTitle>
      <ul className="flex flex-col gap-2 text-sm">
        {entries.map((entry) => {
          const reason = errorReasonKey(entry.reason);
          const when = relativeTime(entry.at, now);
          return (
            <li key={entry.id} data-error={entry.id}>
              <div className="font-medium">{t("errorList.entry", { verb: t("errorList.verb"), fileName: entry.fileName })}</div>
              <div className="text-xs text-neutral-600 dark:text-neutral-400">
                {"key" in reason ? t(reason.key) : reason.text} · {"date" in when ? when.date : t(when.key, { count: when.count })}
              </div>
              {entry.creationReference && (
                <button
                  type="button"
                  className={rowButton}
                  onClick={() =>
                    invoke("sync_open_creation_in_app", { creationReference: entry.creationReference! }).catch((error: unknown) => log(`[sync] openCreationInApp failed: ${messageOf(error)}`))
                  }
                >
                  {t("errorList.open", { name: entry.fileName })}
                </button>
              )}
            </li>
          );
        })}
      </ul>
      <div className="flex justify-end gap-2">
        <button type="button" className={secondaryButton} onClick={onDismiss}>
          {t("errorList.dismiss")}
        </button>
        <button type="button" className={primaryButton} onClick={onClose}>
          {t("done")}
        </button>
      </div>
    </Modal>
  );
}

type LimitChoice = { kind: "none" } | { kind: "preset"; bytes: number } | { kind: "custom"; text: string };

function LimitEditor({ label, presets, unit, placeholder, value, onChange }: { label: string; presets: number[]; unit: number; placeholder: string; value: LimitChoice; onChange: (next: LimitChoice) => void }) {
  const { t } = useTranslation("sync");
  const selected = value.kind === "none" ? "none" : value.kind === "custom" ? "custom" : String(value.bytes);
  return (
    <div className="flex flex-wrap items-center gap-2 text-sm">
      <label className="flex items-center gap-2">
        {label}
        <select
          className="rounded border border-neutral-300 bg-transparent px-1 py-0.5 dark:border-neutral-700"
          value={selected}
          onChange={(event) => {
            const chosen = event.target.value;
            onChange(chosen === "none" ? { kind: "none" } : chosen === "custom" ? { kind: "custom", text: "" } : { kind: "preset", bytes: Number(chosen) });
          }}
        >
          <option value="none">{t("limits.none")}</option>
          {presets.map((bytes) => (
            <option key={bytes} value={String(bytes)}>
              {formatBytes(bytes)}
            </option>
          ))}
          <option value="custom">{t("limits.custom")}</option>
        </select>
      </label>
      {value.kind === "custom" && (
        <label className="flex items-center gap-1">
          <input
            className="w-20 rounded border border-neutral-300 bg-transparent px-1 py-0.5 dark:border-neutral-700"
            inputMode="decimal"
            placeholder={placeholder}
            value={value.text}
            aria-label={t("limits.customValue", { label })}
            aria-invalid={value.text !== "" && parseCustomLimit(value.text, unit) === null}
            onChange={(event) => onChange({ kind: "custom", text: event.target.value })}
          />
          {unit === MB ? "MB" : "GB"}
        </label>
      )}
    </div>
  );
}

function limitChoice(bytes: number | null | undefined, presets: number[]): LimitChoice {
  if (!bytes) return { kind: "none" };
  return presets.includes(bytes) ? { kind: "preset", bytes } : { kind: "custom", text: String(bytes / (presets[0]! >= GB ? GB : MB)) };
}

// undefined: an invalid custom value.
function limitBytes(choice: LimitChoice, unit: number): number | null | undefined {
  if (choice.kind === "none") return null;
  if (choice.kind === "preset") return choice.bytes;
  return parseCustomLimit(choice.text, unit) ?? undefined;
}

const FILE_PRESETS = [10 * MB, 200 * MB];
const FOLDER_PRESETS = [5 * GB, 50 * GB];

// The project's review statuses and tags as check boxes; none chosen syncs all.
function TagFilters({ projectReference, filters, onChange }: { projectReference: string; filters: SyncFilters; onChange: (next: SyncFilters) => void }) {
  const { t } = useTranslation("sync");
  const [vocabulary, setVocabulary] = useState<TagVocabulary | "failed" | null>(null);
  useEffect(() => {
    let live = true;
    invoke("sync_list_project_tags", { projectReference }).then(
      (answer) => live && setVocabulary(parseTagVocabulary(answer)),
      (error: unknown) => {
        log(`[sync] listProjectTags failed: ${messageOf(error)}`);
        if (live) setVocabulary("failed");
      },
    );
    return () => {
      live = false;
    };
  }, [projectReference]);
  if (vocabulary === null) return null;
  if (vocabulary === "failed") return <p className="text-xs text-neutral-600 dark:text-neutral-400">{t("filters.tagsFailed")}</p>;
  const group = (kind: "status" | "tag", title: string, entries: TagVocabulary["tags"]) =>
    entries.length > 0 && (
      <fieldset className="flex flex-col gap-1" data-tag-group={kind}>
        <legend className="text-xs font-semibold">{title}</legend>
        <div className="flex flex-wrap gap-x-3 gap-y-1">
          {entries.map((entry) => (
            <label key={entry.id} className="flex items-center gap-1.5 text-sm">
              <input
                type="checkbox"
                checked={(kind === "status" ? filters.statusIds : filters.tagIds).includes(entry.id)}
                onChange={(event) => onChange(withTagChoice(filters, kind, entry.id, event.target.checked))}
              />
              {entry.color && <span aria-hidden="true" className="inline-block h-2 w-2 rounded-full" style={{ backgroundColor: entry.color }} />}
              {entry.name}
            </label>
          ))}
        </div>
      </fieldset>
    );
  if (vocabulary.statuses.length === 0 && vocabulary.tags.length === 0) return null;
  return (
    <>
      {group("status", t("filters.statuses"), vocabulary.statuses)}
      {group("tag", t("filters.tags"), vocabulary.tags)}
      <p className="text-xs text-neutral-600 dark:text-neutral-400">{t("filters.tagsHint")}</p>
    </>
  );
}

function FilterEditor({
  filters,
  onChange,
  twoWay,
  projectReference,
  severalProjects = false,
}: {
  filters: SyncFilters;
  onChange: (next: SyncFilters) => void;
  twoWay: boolean;
  // The one project whose statuses and tags may be chosen; none while several are selected.
  projectReference?: string;
  severalProjects?: boolean;
}) {
  const { t } = useTranslation("sync");
  const box = (key: "images" | "video" | "audio" | "models" | "designs" | "likedOnly" | "excludeUploads") => (
    <label key={key} className="flex items-center gap-2 text-sm">
      <input type="checkbox" checked={filters[key]} onChange={(event) => onChange({ ...filters, [key]: event.target.checked })} />
      {t(`filters.${key}`)}
    </label>
  );
  return (
    <fieldset className="flex flex-col gap-1">
      <legend className="text-sm font-semibold">{t("filters.title")}</legend>
      <div className="grid grid-cols-2 gap-1">{(["images", "video", "audio", "models", "designs"] as const).map(box)}</div>
      {box("likedOnly")}
      {twoWay && box("excludeUploads")}
      {projectReference && <TagFilters projectReference={projectReference} filters={filters} onChange={onChange} />}
      {severalProjects && <p className="text-xs text-neutral-600 dark:text-neutral-400">{t("filters.tagsOneProject")}</p>}
      <LimitEditor
        label={t("limits.file")}
        presets={FILE_PRESETS}
        unit={MB}
        placeholder="250"
        value={limitChoice(filters.maxFileBytes, FILE_PRESETS)}
        onChange={(next) => {
          const bytes = limitBytes(next, MB);
          onChange({ ...filters, maxFileBytes: bytes === undefined ? filters.maxFileBytes : bytes });
        }}
      />
    </fieldset>
  );
}

function FolderSettings({ link, size, onClose }: { link: SyncLink; size: number | null; onClose: () => void }) {
  const { t } = useTranslation("sync");
  const original = useMemo(() => filtersOf(link), [link]);
  const [filters, setFilters] = useState<SyncFilters>(original);
  const [limit, setLimit] = useState<LimitChoice>(() => limitChoice(link.maxBytes ?? null, FOLDER_PRESETS));
  const [deleteConfirmed, setDeleteConfirmed] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [confirmRestore, setConfirmRestore] = useState(false);
  const newLimit = limitBytes(limit, GB);
  const used = size ?? link.syncedBytes ?? 0;
  const wouldDelete = typeof newLimit === "number" && newLimit !== link.maxBytes && used > newLimit ? used - newLimit : 0;

  const done = async () => {
    if (newLimit === undefined) return;
    if (wouldDelete > 0 && !deleteConfirmed) return;
    try {
      if (!sameFilters(filters, original)) {
        await invoke("sync_set_link_filters", { folderReference: link.folderReference, filters });
        action("set-filters", "succeeded", { widened: widens(original, filters) });
      }
      if (newLimit !== (link.maxBytes ?? null)) {
        await invoke("sync_set_link_max_bytes", { folderReference: link.folderReference, maxBytes: newLimit });
        action("set-size-limit", "succeeded");
      }
      onClose();
    } catch (error) {
      failed("updateSyncLink", "set-filters", error);
      setMessage(t("settings.saveFailed"));
    }
  };

  const move = () =>
    invoke("sync_pick_local_folder").then(
      (picked) => {
        if (typeof picked !== "string" || !picked) return action("move", "cancelled");
        return invoke("sync_move_link", { folderReference: link.folderReference, localParentPath: picked }).then(
          () => {
            action("move", "succeeded");
            setMessage(null);
          },
          (error: unknown) => {
            failed("moveSyncLink", "move", error);
            const text = messageOf(error);
            setMessage(text.startsWith("sync-error:") ? t(`syncErrors.${text.slice("sync-error:".length).split(":")[0]}`, { defaultValue: t("settings.moveFailed") }) : t("settings.moveFailed"));
          },
        );
      },
      (error: unknown) => failed("pickLocalFolder", "move", error),
    );

  const restore = () => {
    setConfirmRestore(false);
    invoke("sync_restore_missing", { folderReference: link.folderReference }).then(
      (count) => {
        const restored = typeof count === "number" ? count : 0;
        setMessage(restored === 0 ? t("settings.nothingMissing") : t("settings.restoring", { count: restored }));
        action("restore-missing", restored === 0 ? "noop" : "succeeded", { forgotten: restored });
      },
      (error: unknown) => failed("restoreMissing", "restore-missing", error),
    );
  };

  return (
    <Modal onClose={onClose}>
      <DialogTitle asChild><h3 className="text-base font-semibold">{t("settings.title", { name: link.folderName })}</h3></DialogTitle>
      <FilterEditor filters={filters} onChange={setFilters} twoWay={false} projectReference={link.projectReference} />
      <LimitEditor label={t("limits.folder")} presets={FOLDER_PRESETS} unit={GB} placeholder="12" value={limit} onChange={(next) => (setLimit(next), setDeleteConfirmed(false))} />
      {typeof newLimit === "number" && (
        <p className="text-xs text-neutral-600 dark:text-neutral-400">
          {used > newLimit ? t("settings.over", { limit: formatBytes(newLimit) }) : t("settings.usage", { used: formatBytes(used), limit: formatBytes(newLimit) })}
        </p>
      )}
      {wouldDelete > 0 && (
        <div role="alert" className="flex flex-col gap-1 rounded bg-amber-50 p-2 text-sm text-amber-900">
          {t("settings.deleteWarning", { limit: formatBytes(newLimit as number), size: formatBytes(wouldDelete) })}
          <label className="flex items-center gap-2">
            <input type="checkbox" checked={deleteConfirmed} onChange={(event) => setDeleteConfirmed(event.target.checked)} />
            {t("settings.deleteOnDone")}
          </label>
        </div>
      )}
      {message && <p className="text-sm">{message}</p>}
      {confirmRestore ? (
        <div className="flex items-center gap-2 text-sm">
          {t("settings.restoreConfirm")}
          <button type="button" className={secondaryButton} onClick={restore}>
            {t("settings.restore")}
          </button>
          <button type="button" className={secondaryButton} onClick={() => setConfirmRestore(false)}>
            {t("cancel")}
          </button>
        </div>
      ) : null}
      <div className="flex flex-wrap justify-between gap-2">
        <div className="flex gap-2">
          <button type="button" className={secondaryButton} onClick={() => void move()}>
            {t("settings.move")}
          </button>
          <button type="button" className={secondaryButton} onClick={() => setConfirmRestore(true)}>
            {t("settings.restore")}
          </button>
        </div>
        <div className="flex gap-2">
          <button type="button" className={secondaryButton} onClick={onClose}>
            {t("cancel")}
          </button>
          <button type="button" className={primaryButton} disabled={newLimit === undefined || (wouldDelete > 0 && !deleteConfirmed)} onClick={() => void done()}>
            {t("done")}
          </button>
        </div>
      </div>
    </Modal>
  );
}

interface RemoteFolder {
  reference: string;
  name: string;
}

interface Project {
  reference: string;
  name: string;
  folders: RemoteFolder[] | null;
  open: boolean;
}

const keyOf = (selection: Selection) => `${selection.projectReference}/${selection.folderReference}`;

// What failed, from the native error text: the machine is offline (no connection, no
// name, no answer in time), the server's certificate was refused, or the server answered wrongly.
export type ListFailure = "offline" | "certificate" | "server";
export function listFailure(message: string): ListFailure {
  if (/\btls error\b|certificate/i.test(message)) return "certificate";
  if (/\b(connect|timeout) error\b|could not resolve|could not connect/i.test(message) || (typeof navigator !== "undefined" && navigator.onLine === false)) return "offline";
  return "server";
}

export function AddFolder({
  state,
  links,
  preselect,
  onAdded,
  onClose,
}: {
  state: SyncState;
  links: readonly SyncLink[];
  preselect: Selection | null;
  onAdded: (links: SyncLink[]) => void;
  onClose: () => void;
}) {
  const { t } = useTranslation("sync");
  const [projects, setProjects] = useState<Project[] | null>(null);
  const [listError, setListError] = useState<ListFailure | null>(null);
  const [listAttempt, setListAttempt] = useState(0);
  const [selected, setSelected] = useState<Selection[]>(preselect ? [preselect] : []);
  const [parent, setParent] = useState<string | null>(() => localStorage.getItem(DEFAULT_FOLDER_KEY));
  const [estimated, setEstimated] = useState<{ key: string; value: { bytes: number | null } | "failed" } | null>(null);
  const [filters, setFilters] = useState<SyncFilters>(DEFAULT_FILTERS);
  const [limit, setLimit] = useState<LimitChoice>({ kind: "none" });
  const [busy, setBusy] = useState(false);
  const [existing, setExisting] = useState<Array<{ selection: Selection; items: number }>>([]);
  const [failure, setFailure] = useState<string | null>(null);

  const linked = useMemo(() => new Set([...links.map((link) => link.folderReference), ...state.mirroredFolderReferences]), [links, state.mirroredFolderReferences]);

  useEffect(() => {
    let live = true;
    invoke("sync_list_remote_projects").then(
      (answer) =>
        live &&
        setProjects(
          listItems(answer).flatMap((item) => {
            const reference = itemReference(item);
            return reference ? [{ reference, name: itemName(item), folders: null, open: false }] : [];
          }),
        ),
      (error: unknown) => {
        log(`[sync] listRemoteProjects failed: ${messageOf(error)}`);
        if (live) setListError(listFailure(messageOf(error)));
      },
    );
    if (listAttempt > 0) return () => {
      live = false;
    };
    if (localStorage.getItem(DEFAULT_FOLDER_KEY) === null) {
      invoke("sync_suggested_local_parent", { remembered: null }).then(
        (path) => live && typeof path === "string" && setParent((current) => current ?? path),
        (error: unknown) => log(`[sync] suggestedLocalParent failed: ${messageOf(error)}`),
      );
    }
    return () => {
      live = false;
    };
  }, [listAttempt]);

  // The size estimate settles 350 ms after the last change of the selection.
  const selectionKey = selected.map(keyOf).join("|");
  const estimate = estimated && estimated.key === selectionKey ? estimated.value : null;
  useEffect(() => {
    if (selected.length === 0) return;
    let live = true;
    const timer = setTimeout(() => {
      invoke("sync_estimate_selection", {
        recursiveReferences: selected.filter(isProjectSelection).map((entry) => entry.projectReference),
        flatReferences: selected.filter((entry) => !isProjectSelection(entry)).map((entry) => entry.folderReference),
      }).then(
        (answer) => {
          const bytes = (answer as { bytes?: unknown } | null)?.bytes;
          if (live) setEstimated({ key: selectionKey, value: { bytes: typeof bytes === "number" ? bytes : null } });
        },
        () => live && setEstimated({ key: selectionKey, value: "failed" }),
      );
    }, ESTIMATE_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [selected, selectionKey]);

  const toggleProject = (project: Project) => {
    setProjects((current) => current?.map((entry) => (entry.reference === project.reference ? { ...entry, open: !entry.open } : entry)) ?? null);
    if (project.folders !== null) return;
    invoke("sync_list_remote_folders", { projectReference: project.reference }).then(
      (answer) => {
        const folders = listItems(answer).flatMap((item) => {
          const reference = itemReference(item);
          return reference ? [{ reference, name: itemName(item) }] : [];
        });
        setProjects((current) => current?.map((entry) => (entry.reference === project.reference ? { ...entry, folders } : entry)) ?? null);
      },
      (error: unknown) => log(`[sync] listRemoteFolders failed: ${messageOf(error)}`),
    );
  };

  const retryList = () => {
    setListError(null);
    setListAttempt((attempt) => attempt + 1);
  };

  // A folder opens like a project: its own folders are listed the first time.
  const [subfolders, setSubfolders] = useState<Record<string, RemoteFolder[]>>({});
  const [openFolders, setOpenFolders] = useState<ReadonlySet<string>>(() => new Set());
  const toggleFolder = (reference: string) => {
    setOpenFolders((current) => {
      const next = new Set(current);
      if (!next.delete(reference)) next.add(reference);
      return next;
    });
    if (reference in subfolders) return;
    invoke("sync_list_remote_folders", { projectReference: reference }).then(
      (answer) => {
        const folders = listItems(answer).flatMap((item) => {
          const child = itemReference(item);
          return child ? [{ reference: child, name: itemName(item) }] : [];
        });
        setSubfolders((current) => ({ ...current, [reference]: folders }));
      },
      (error: unknown) => log(`[sync] listRemoteFolders failed: ${messageOf(error)}`),
    );
  };

  // One level of the tree; a folder already shown above it is not shown again.
  const folderList = (project: Project, folders: readonly RemoteFolder[], above: ReadonlySet<string>) => (
    <ul className="ml-8">
      {folders
        .filter((folder) => !above.has(folder.reference))
        .map((folder) => {
          const selection: Selection = { projectReference: project.reference, projectName: project.name, folderReference: folder.reference, folderName: folder.name };
          const folderLinked = linked.has(folder.reference);
          const open = openFolders.has(folder.reference);
          const inside = subfolders[folder.reference];
          return (
            <li key={folder.reference}>
              <div className="flex items-center gap-2">
                <button type="button" className={rowButton} aria-expanded={open} aria-label={t("add.expand", { name: folder.name })} onClick={() => toggleFolder(folder.reference)}>
                  {open ? "▾" : "▸"}
                </button>
                <label className="flex items-center gap-2">
                  <input type="checkbox" disabled={folderLinked} checked={selected.some((entry) => keyOf(entry) === keyOf(selection))} onChange={() => toggle(selection)} />
                  {folder.name}
                  {folderLinked && <span className="text-xs text-neutral-600 dark:text-neutral-400">{t("add.alreadySyncing")}</span>}
                </label>
              </div>
              {open && inside && folderList(project, inside, new Set([...above, folder.reference]))}
            </li>
          );
        })}
    </ul>
  );

  const toggle = (selection: Selection) =>
    setSelected((current) => (current.some((entry) => keyOf(entry) === keyOf(selection)) ? current.filter((entry) => keyOf(entry) !== keyOf(selection)) : [...current, selection]));

  const choose = () =>
    invoke("sync_pick_local_folder").then(
      (picked) => {
        if (typeof picked !== "string" || !picked) return;
        localStorage.setItem(DEFAULT_FOLDER_KEY, picked);
        setParent(picked);
      },
      (error: unknown) => log(`[sync] pickLocalFolder failed: ${messageOf(error)}`),
    );

  const maxBytes = limitBytes(limit, GB);
  const projectsSpanned = new Set(selected.map((entry) => entry.projectReference)).size;
  const effectiveFilters = projectsSpanned > 1 ? { ...filters, statusIds: [], tagIds: [], restrictStatuses: false, restrictTags: false } : filters;

  const add = async (selections: Selection[], allowExisting: boolean) => {
    if (!parent || maxBytes === undefined) return;
    setBusy(true);
    setFailure(null);
    const results = await Promise.allSettled(
      selections.map((selection) =>
        invoke("sync_add_link", {
          folderReference: selection.folderReference,
          folderName: selection.folderName,
          projectReference: selection.projectReference,
          projectName: selection.projectName,
          localParentPath: parent,
          recursive: isProjectSelection(selection),
          filters: effectiveFilters,
          maxBytes,
          ...(allowExisting ? { allowExisting: true } : {}),
        }),
      ),
    );
    setBusy(false);
    const outcomes: AddOutcome[] = selections.map((selection, index) => classifyAdd(selection, results[index]!));
    const added = outcomes.flatMap((outcome) => (outcome.kind === "added" ? [outcome.link as SyncLink] : [])).filter((link) => typeof link?.folderReference === "string");
    if (added.length > 0) onAdded(added);
    captureAnalytics("desktop_sync_action", { action: "add", outcome: addOutcomeName(outcomes), link_count: added.length });
    const exists = outcomes.flatMap((outcome) => (outcome.kind === "exists" ? [{ selection: outcome.selection, items: outcome.items }] : []));
    const failedOnes = outcomes.flatMap((outcome) => (outcome.kind === "failed" ? [outcome] : []));
    for (const failure of failedOnes) {
      log(`[sync] addSyncLink failed: ${failure.message}`);
      if (!isExpectedRefusal(failure.message)) report("sync.add", new Error(failure.message));
    }
    setExisting(exists);
    const coded = failedOnes.map((failure) => /^sync-error:(folder-name-not-allowed|destination-not-a-folder)$/.exec(failure.message)?.[1]);
    if (failedOnes.length === 0) setFailure(null);
    else if (failedOnes.length === 1 && coded[0]) setFailure(t(`syncErrors.${coded[0]}`));
    else if (failedOnes.length === 1 && selections.length === 1) setFailure(t("add.failed"));
    else setFailure(t("add.failedList", { names: failedOnes.map((failure) => failure.selection.folderName || failure.selection.projectName).join(", ") }));
    if (exists.length === 0 && failedOnes.length === 0) onClose();
  };

  const freeBytes = state.links.find((link) => typeof link.volumeFreeBytes === "number")?.volumeFreeBytes ?? null;

  return (
    <Modal onClose={onClose}>
      <DialogTitle asChild><h3 className="text-base font-semibold">{t("add.title")}</h3></DialogTitle>
      <p className="text-xs text-neutral-600 dark:text-neutral-400">{state.uploadsEnabled ? t("twoWay") : t("oneWay")}</p>
      {listError && (
        <div role="alert" className="flex items-center gap-2 text-sm text-red-600">
          <p>
            {t("add.listFailed")} {t(`add.listFailedReason.${listError}`)}
          </p>
          <button type="button" className="underline" onClick={retryList}>
            {t("add.retry")}
          </button>
        </div>
      )}
      <ul aria-label={t("add.projects")} className="max-h-56 overflow-auto text-sm">
        {projects?.map((project) => {
          const projectSelection: Selection = { projectReference: project.reference, projectName: project.name, folderReference: project.reference, folderName: project.name };
          const projectLinked = linked.has(project.reference);
          return (
            <li key={project.reference}>
              <div className="flex items-center gap-2">
                <button type="button" className={rowButton} aria-expanded={project.open} aria-label={t("add.expand", { name: project.name })} onClick={() => toggleProject(project)}>
                  {project.open ? "▾" : "▸"}
                </button>
                <label className="flex items-center gap-2">
                  <input type="checkbox" disabled={projectLinked} checked={selected.some((entry) => keyOf(entry) === keyOf(projectSelection))} onChange={() => toggle(projectSelection)} />
                  {project.name}
                  {projectLinked && <span className="text-xs text-neutral-600 dark:text-neutral-400">{t("add.alreadySyncing")}</span>}
                </label>
              </div>
              {project.open && project.folders && folderList(project, project.folders, new Set([project.reference]))}
            </li>
          );
        })}
      </ul>
      <div className="flex items-center justify-between gap-2 text-sm">
        <span className="truncate" data-parent>
          {parent ?? t("add.noParent")}
        </span>
        <button type="button" className={secondaryButton} onClick={() => void choose()}>
          {t("add.choose")}
        </button>
      </div>
      {selected.length > 0 && (
        <p className="text-xs" data-estimate>
          {estimate === "failed" ? t("add.estimateFailed") : estimate && estimate.bytes !== null ? t("add.about", { size: formatBytes(estimate.bytes) }) : ""}
          {estimate && estimate !== "failed" && estimate.bytes !== null && freeBytes !== null && estimate.bytes > freeBytes ? ` ${t("add.tooLarge")}` : ""}
        </p>
      )}
      <FilterEditor
        filters={filters}
        onChange={setFilters}
        twoWay={state.uploadsEnabled}
        projectReference={projectsSpanned === 1 ? selected[0]!.projectReference : undefined}
        severalProjects={projectsSpanned > 1}
      />
      <LimitEditor label={t("limits.folder")} presets={FOLDER_PRESETS} unit={GB} placeholder="12" value={limit} onChange={setLimit} />
      {failure && (
        <p role="alert" className="text-sm text-red-600">
          {failure}
        </p>
      )}
      {existing.length > 0 && (
        <div role="alert" data-existing className="flex flex-col gap-2 rounded bg-amber-50 p-2 text-sm text-amber-900">
          <p>{t("add.existsTitle", { count: existing.length })}</p>
          <ul>
            {existing.map((entry) => (
              <li key={keyOf(entry.selection)}>{t("add.existsItem", { name: entry.selection.folderName, count: entry.items })}</li>
            ))}
          </ul>
          <div className="flex gap-2">
            <button type="button" className={secondaryButton} onClick={() => void add(existing.map((entry) => entry.selection), true)}>
              {t("add.syncExisting")}
            </button>
            <button type="button" className={secondaryButton} onClick={() => (setExisting([]), onClose())}>
              {t("add.dontSync")}
            </button>
          </div>
        </div>
      )}
      <div className="flex justify-end gap-2">
        <button type="button" className={secondaryButton} onClick={onClose}>
          {t("cancel")}
        </button>
        <button type="button" className={primaryButton} disabled={busy || selected.length === 0 || !parent || maxBytes === undefined || existing.length > 0} onClick={() => void add(selected, false)}>
          {t("add.sync")}
        </button>
      </div>
    </Modal>
  );
}
