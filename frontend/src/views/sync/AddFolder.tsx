import { useEffect, useMemo, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../../framework/transport";
import { captureAnalytics, messageOf, report } from "../../services/crash";
import { DialogTitle, dialogFooter, Modal, primaryButton, secondaryButton } from "../Modal";
import { FilterEditor } from "./FilterEditor";
import { FOLDER_PRESETS, limitBytes, LimitEditor, type LimitChoice } from "./LimitEditor";
import { DEFAULT_FOLDER_KEY, log, rowButton } from "./syncActions";
import { useRemoteTree, type Project, type RemoteFolder } from "./useRemoteTree";
import {
  addOutcomeName,
  classifyAdd,
  DEFAULT_FILTERS,
  formatBytes,
  GB,
  isExpectedRefusal,
  isProjectSelection,
  refusalText,
  type AddOutcome,
  type Selection,
  type SyncFilters,
  type SyncLink,
  type SyncState,
} from "./syncModel";

const ESTIMATE_DELAY_MS = 350;

const keyOf = (selection: Selection) => `${selection.projectReference}/${selection.folderReference}`;

type Estimate = { bytes: number | null } | "failed";

// The size estimate of a selection; it settles 350 ms after the selection's last change.
function useSelectionEstimate(selected: readonly Selection[]): Estimate | null {
  const [estimated, setEstimated] = useState<{ key: string; value: Estimate } | null>(null);
  const selectionKey = selected.map(keyOf).join("|");
  useEffect(() => {
    if (selected.length === 0) return;
    let live = true;
    const timer = setTimeout(() => {
      invoke("sync_estimate_selection", {
        recursiveReferences: selected.filter(isProjectSelection).map((entry) => entry.projectReference),
        flatReferences: selected.filter((entry) => !isProjectSelection(entry)).map((entry) => entry.folderReference),
      }).then(
        ({ bytes }) => live && setEstimated({ key: selectionKey, value: { bytes } }),
        () => live && setEstimated({ key: selectionKey, value: "failed" }),
      );
    }, ESTIMATE_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [selected, selectionKey]);
  return estimated && estimated.key === selectionKey ? estimated.value : null;
}

// An add in flight, or what the last one left to answer: folders that exist locally, a failure.
interface AddProgress {
  busy: boolean;
  existing: Array<{ selection: Selection; items: number }>;
  failure: string | null;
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
  const { projects, listError, retryList, toggleProject, subfolders, openFolders, toggleFolder } = useRemoteTree();
  const [selected, setSelected] = useState<Selection[]>(preselect ? [preselect] : []);
  const [parent, setParent] = useState<string | null>(() => localStorage.getItem(DEFAULT_FOLDER_KEY));
  const [filters, setFilters] = useState<SyncFilters>(DEFAULT_FILTERS);
  const [limit, setLimit] = useState<LimitChoice>({ kind: "none" });
  const [{ busy, existing, failure }, setProgress] = useState<AddProgress>({ busy: false, existing: [], failure: null });

  const linked = useMemo(() => new Set([...links.map((link) => link.folderReference), ...state.mirroredFolderReferences]), [links, state.mirroredFolderReferences]);

  // Where new folders go: the remembered choice, else the suggested place.
  useEffect(() => {
    if (localStorage.getItem(DEFAULT_FOLDER_KEY) !== null) return;
    let live = true;
    invoke("sync_suggested_local_parent", { remembered: null }).then(
      (path) => live && path !== null && setParent((current) => current ?? path),
      (error: unknown) => log(`[sync] suggestedLocalParent failed: ${messageOf(error)}`),
    );
    return () => {
      live = false;
    };
  }, []);

  const estimate = useSelectionEstimate(selected);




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
        if (!picked) return;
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
    setProgress((current) => ({ ...current, busy: true, failure: null }));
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
    const outcomes: AddOutcome[] = selections.map((selection, index) => classifyAdd(selection, results[index]!));
    const added = outcomes.flatMap((outcome) => (outcome.kind === "added" ? [outcome.link] : []));
    if (added.length > 0) onAdded(added);
    captureAnalytics("desktop_sync_action", { action: "add", outcome: addOutcomeName(outcomes), link_count: added.length });
    const exists = outcomes.flatMap((outcome) => (outcome.kind === "exists" ? [{ selection: outcome.selection, items: outcome.items }] : []));
    const failedOnes = outcomes.flatMap((outcome) => (outcome.kind === "failed" ? [outcome] : []));
    for (const failure of failedOnes) {
      log(`[sync] addSyncLink failed: ${failure.message}`);
      if (!isExpectedRefusal(failure.message)) report("sync.add", new Error(failure.message));
    }
    const coded = failedOnes.map((failure) => /^sync-error:(folder-name-not-allowed|destination-not-a-folder)$/.exec(failure.message)?.[1]);
    const failure =
      failedOnes.length === 0
        ? null
        : failedOnes.length === 1 && coded[0]
          ? t(`syncErrors.${coded[0]}`)
          : failedOnes.length === 1 && selections.length === 1
            ? refusalText(failedOnes[0]!.message, t, t("add.failed"))
            : t("add.failedList", { names: failedOnes.map((one) => one.selection.folderName || one.selection.projectName).join(", ") });
    setProgress({ busy: false, existing: exists, failure });
    if (exists.length === 0 && failedOnes.length === 0) onClose();
  };

  const freeBytes = state.links.find((link) => typeof link.volumeFreeBytes === "number")?.volumeFreeBytes ?? null;

  return (
    <Modal onClose={onClose} tall>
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
      <ul aria-label={t("add.projects")} className="max-h-56 shrink-0 overflow-auto text-sm">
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
            <button type="button" className={secondaryButton} onClick={() => (setProgress((current) => ({ ...current, existing: [] })), onClose())}>
              {t("add.dontSync")}
            </button>
          </div>
        </div>
      )}
      <div className={dialogFooter}>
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
