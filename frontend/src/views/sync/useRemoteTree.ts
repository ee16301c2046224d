// The product's projects and folders for Add folder: listed once the dialog opens (again
// on a retry); a project's or folder's own folders are listed the first time it opens.

import { useEffect, useState } from "react";
import { invoke } from "../../framework/transport";
import { messageOf } from "../../services/crash";
import { log } from "./syncActions";
import { itemName, itemReference, listItems } from "./syncModel";

export interface RemoteFolder {
  reference: string;
  name: string;
}

export interface Project {
  reference: string;
  name: string;
  folders: RemoteFolder[] | null;
  open: boolean;
}

// What failed, from the native error text: the machine is offline (no connection, no
// name, no answer in time), the server's certificate was refused, or the server answered wrongly.
export type ListFailure = "offline" | "certificate" | "server";
export function listFailure(message: string): ListFailure {
  if (/\btls error\b|certificate/i.test(message)) return "certificate";
  if (/\b(connect|timeout) error\b|could not resolve|could not connect/i.test(message) || (typeof navigator !== "undefined" && navigator.onLine === false)) return "offline";
  return "server";
}

// The listings are the product's answers as they came: entries without a reference are left out.
function folderEntries(answer: unknown): RemoteFolder[] {
  return listItems(answer).flatMap((item) => {
    const reference = itemReference(item);
    return reference ? [{ reference, name: itemName(item) }] : [];
  });
}

export function useRemoteTree() {
  const [projects, setProjects] = useState<Project[] | null>(null);
  const [listError, setListError] = useState<ListFailure | null>(null);
  const [listAttempt, setListAttempt] = useState(0);
  const [subfolders, setSubfolders] = useState<Record<string, RemoteFolder[]>>({});
  const [openFolders, setOpenFolders] = useState<ReadonlySet<string>>(() => new Set());

  useEffect(() => {
    let live = true;
    invoke("sync_list_remote_projects").then(
      (answer) => live && setProjects(folderEntries(answer).map((entry) => ({ ...entry, folders: null, open: false }))),
      (error: unknown) => {
        log(`[sync] listRemoteProjects failed: ${messageOf(error)}`);
        if (live) setListError(listFailure(messageOf(error)));
      },
    );
    return () => {
      live = false;
    };
  }, [listAttempt]);

  const retryList = () => {
    setListError(null);
    setListAttempt((attempt) => attempt + 1);
  };

  const toggleProject = (project: Project) => {
    setProjects((current) => current?.map((entry) => (entry.reference === project.reference ? { ...entry, open: !entry.open } : entry)) ?? null);
    if (project.folders !== null) return;
    invoke("sync_list_remote_folders", { projectReference: project.reference }).then(
      (answer) => {
        const folders = folderEntries(answer);
        setProjects((current) => current?.map((entry) => (entry.reference === project.reference ? { ...entry, folders } : entry)) ?? null);
      },
      (error: unknown) => log(`[sync] listRemoteFolders failed: ${messageOf(error)}`),
    );
  };

  const toggleFolder = (reference: string) => {
    setOpenFolders((current) => {
      const next = new Set(current);
      if (!next.delete(reference)) next.add(reference);
      return next;
    });
    if (reference in subfolders) return;
    invoke("sync_list_remote_folders", { projectReference: reference }).then(
      (answer) => setSubfolders((current) => ({ ...current, [reference]: folderEntries(answer) })),
      (error: unknown) => log(`[sync] listRemoteFolders failed: ${messageOf(error)}`),
    );
  };

  return { projects, listError, retryList, toggleProject, subfolders, openFolders, toggleFolder };
}
