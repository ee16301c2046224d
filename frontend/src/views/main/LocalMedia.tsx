import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { invoke, isRuntime, listen, type UnlistenFn } from "../../framework/transport";
import { captureAnalytics } from "../../services/crash";
import type { ShellController } from "../../shell/controller";
import { designPageUrl, readLocalMedia, TOOL_CHOICES, toolPageUrl, type LocalMedia, type ToolChoice } from "../../shell/localMedia";
import { productOrigin } from "../../shell/productUrl";
import { readListing, uploadSequentially, type ListingRecord, type UploadStatus } from "../../shell/upload";
import { Dialog, buttonClass, quietButtonClass, DialogTitle } from "./Dialog";

const BATCH_MS = 200;

// Files opened with the program, batched for 200 ms, offered in a chooser once the
// product has loaded; designs open the designer directly.
export function LocalMediaChooser({ controller, productLoaded, onObscure, log }: {
  controller: ShellController;
  productLoaded: boolean;
  onObscure: (obscured: boolean) => void;
  log: (line: string) => void;
}) {
  const { t } = useTranslation("app");
  const [batch, setBatch] = useState<LocalMedia[]>([]);
  const pending = useRef<LocalMedia[]>([]);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const [upload, setUpload] = useState(false);

  useEffect(() => {
    if (!isRuntime()) return;
    let live = true;
    const unlisteners: UnlistenFn[] = [];
    const receive = (value: unknown) => {
      const media = readLocalMedia(value);
      if (!media) {
        log("local-media: refused an opened file that is not a local image or video URL");
        return;
      }
      pending.current.push(media);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => {
        const next = pending.current.splice(0);
        captureAnalytics("desktop_local_media_action", { action: "receive", media_kind: next[0]?.kind, count: next.length });
        setBatch((current) => [...current, ...next]);
      }, BATCH_MS);
    };
    const openDesign = (value: unknown, delivery: "event" | "pending") => {
      const url = designPageUrl(value);
      if (url) controller.requestOpen(url, "local-design", { delivery });
      else log("local-design: refused a design open without a valid creation identifier");
    };
    const keep = (promise: Promise<UnlistenFn>) => promise.then((off) => (live ? unlisteners.push(off) : off())).catch(() => undefined);
    keep(listen<unknown>("tessaran://open-local-image", ({ payload }) => receive(payload)));
    keep(listen<unknown>("tessaran://open-local-design", ({ payload }) => openDesign(payload, "event")));
    invoke("take_pending_local_image_opens")
      .then((items) => live && items.forEach(receive))
      .catch((error: unknown) => log(`local-media: take_pending_local_image_opens failed: ${String(error)}`));
    invoke("take_pending_local_design_opens")
      .then((items) => live && items.forEach((item) => openDesign(item, "pending")))
      .catch((error: unknown) => log(`local-design: take_pending_local_design_opens failed: ${String(error)}`));
    return () => {
      live = false;
      clearTimeout(timer.current);
      for (const off of unlisteners) off();
    };
  }, [controller, log]);

  const visible = productLoaded && batch.length > 0;
  useEffect(() => onObscure(visible), [visible, onObscure]);
  if (!visible) return null;

  const first = batch[0]!;
  const kind = first.kind;
  if (upload) {
    return (
      <UploadFlow
        images={batch.filter((media) => media.kind === "image")}
        controller={controller}
        log={log}
        onDone={() => {
          setUpload(false);
          setBatch([]);
        }}
      />
    );
  }
  const choose = (choice: ToolChoice) => {
    captureAnalytics("desktop_local_media_action", { action: "choose", media_kind: kind, count: batch.length, outcome: choice });
    const url = toolPageUrl(first, choice);
    setBatch([]);
    if (url) controller.openUrl(url, { forceNewTab: true });
  };
  const label = (choice: ToolChoice) => (kind === "video" && choice === "generate" ? t("localMedia.generateVideo") : t(`localMedia.${choice}`));
  return (
    <Dialog onEscape={() => {
        captureAnalytics("desktop_local_media_action", { action: "dismiss", media_kind: kind, count: batch.length });
        setBatch([]);
      }}>
      <DialogTitle className="text-lg font-semibold">{t("localMedia.title")}</DialogTitle>
      <div className="flex flex-wrap justify-center gap-2">
        {kind === "image" && (
          <button
            type="button"
            className={buttonClass}
            onClick={() => {
              captureAnalytics("desktop_local_media_action", { action: "choose", media_kind: kind, count: batch.length, outcome: "upload" });
              setUpload(true);
            }}
          >
            {t("localMedia.upload")}
          </button>
        )}
        {TOOL_CHOICES[kind].map((choice) => (
          <button key={choice} type="button" className={buttonClass} onClick={() => choose(choice)}>
            {label(choice)}
          </button>
        ))}
      </div>
      <button
        type="button"
        className={quietButtonClass}
        onClick={() => {
          captureAnalytics("desktop_local_media_action", { action: "dismiss", media_kind: kind, count: batch.length });
          setBatch([]);
        }}
      >
        {t("localMedia.dismiss")}
      </button>
    </Dialog>
  );
}

type Stage =
  | { name: "projects"; projects: ListingRecord[] | null }
  | { name: "folders"; project: ListingRecord; folders: ListingRecord[] | null }
  | { name: "uploading" | "result"; project: ListingRecord; statuses: readonly UploadStatus[] };

// Project, then folder, then the images one after another.
function UploadFlow({ images, controller, log, onDone }: { images: LocalMedia[]; controller: ShellController; log: (line: string) => void; onDone: () => void }) {
  const { t } = useTranslation("app");
  const [stage, setStage] = useState<Stage>({ name: "projects", projects: null });

  useEffect(() => {
    invoke("list_upload_projects")
      .then((value) => setStage({ name: "projects", projects: readListing(value) }))
      .catch((error: unknown) => {
        log(`local-upload.command: list_upload_projects failed: ${String(error)}`);
        setStage({ name: "projects", projects: [] });
      });
  }, [log]);

  const pickProject = (project: ListingRecord) => {
    setStage({ name: "folders", project, folders: null });
    invoke("list_upload_folders", { parentReference: project.reference })
      .then((value) => setStage({ name: "folders", project, folders: readListing(value) }))
      .catch((error: unknown) => {
        log(`local-upload.command: list_upload_folders failed: ${String(error)}`);
        setStage({ name: "folders", project, folders: [] });
      });
  };

  const pickFolder = (project: ListingRecord, folderReference: string) => {
    const ids = images.map((media) => media.id);
    void uploadSequentially(
      ids,
      folderReference,
      (imageId, folder) => invoke("upload_local_image_to_project", { imageId, folderReference: folder }),
      (statuses) => setStage({ name: "uploading", project, statuses }),
    ).then((statuses) => {
      const done = statuses.filter((status) => status.state === "done").length;
      captureAnalytics("desktop_local_media_action", { action: "upload", media_kind: "image", count: ids.length, outcome: done === ids.length ? "succeeded" : done === 0 ? "failed" : "partial" });
      setStage({ name: "result", project, statuses });
    });
  };

  const title = stage.name === "folders" ? t("localMedia.chooseFolder") : t("localMedia.chooseProject");
  if (stage.name === "projects" || stage.name === "folders") {
    const list = stage.name === "projects" ? stage.projects : stage.folders;
    return (
      <Dialog onEscape={onDone}>
        <DialogTitle className="text-lg font-semibold">{title}</DialogTitle>
        {list === null ? (
          <p role="status">{t("localMedia.loading")}</p>
        ) : (
          <div className="flex max-h-80 flex-col gap-1 overflow-y-auto">
            {stage.name === "folders" && (
              <button type="button" className={quietButtonClass} onClick={() => pickFolder(stage.project, stage.project.reference)}>
                {t("localMedia.projectRoot", { project: stage.project.name })}
              </button>
            )}
            {list.map((record) => (
              <button
                key={record.reference}
                type="button"
                className={quietButtonClass}
                onClick={() => (stage.name === "projects" ? pickProject(record) : pickFolder(stage.project, record.reference))}
              >
                {record.name}
              </button>
            ))}
          </div>
        )}
        <button type="button" className={quietButtonClass} onClick={onDone}>
          {t("localMedia.dismiss")}
        </button>
      </Dialog>
    );
  }

  const total = stage.statuses.length;
  const done = stage.statuses.filter((status) => status.state === "done").length;
  if (stage.name === "uploading") {
    return (
      <Dialog label={t("localMedia.upload")}>
        <p role="status">{t("localMedia.progress", { count: done, total })}</p>
      </Dialog>
    );
  }
  const failures = stage.statuses.flatMap((status, index) => (status.state === "failed" ? [`${index + 1}: ${status.error}`] : []));
  const summary =
    failures.length > 0
      ? t("localMedia.resultPartial", { count: done, total })
      : total === 1
        ? t("localMedia.resultOne", { project: stage.project.name })
        : t("localMedia.resultMany", { count: done, project: stage.project.name });
  return (
    <Dialog onEscape={onDone}>
      <DialogTitle asChild>
        <p role="status">{summary}</p>
      </DialogTitle>
      {failures.length > 0 && (
        <ul className="text-left text-sm text-red-300">
          {failures.map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ul>
      )}
      <div className="flex gap-2">
        <button type="button" className={quietButtonClass} onClick={onDone}>
          {t("localMedia.close")}
        </button>
        {done > 0 && (
          <button
            type="button"
            className={buttonClass}
            onClick={() => {
              controller.requestOpen(`${productOrigin()}/app/projects/work/${encodeURIComponent(stage.project.reference)}`, "local-upload");
              onDone();
            }}
          >
            {t("localMedia.goToProject")}
          </button>
        )}
      </div>
    </Dialog>
  );
}
