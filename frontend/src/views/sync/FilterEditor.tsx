import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke } from "../../framework/transport";
import { messageOf } from "../../services/crash";
import { FILE_PRESETS, limitBytes, limitChoice, LimitEditor } from "./LimitEditor";
import { log } from "./syncActions";
import { MB, parseTagVocabulary, withTagChoice, type SyncFilters, type TagVocabulary } from "./syncModel";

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

export function FilterEditor({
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
