// What each app command answers, beside its arguments (commands.generated.ts). The native
// table knows only the arguments, so the answers are written here, from the handlers'
// JSON; the type check below fails when a command has no entry.
//
// `void`: the page reads no answer. `Outside<T>`: data that passed through from the
// product's API or a stored file; the page reads it with its checks (the fields it
// relies on are `unknown` until then).

import type { CommandName } from "./commands.generated";

// A record whose fields the page checks before it relies on them.
export type Outside<T> = { [K in keyof T]?: unknown } | null;

export interface SyncLinkAnswer {
  folderReference: string;
  folderName: string;
  projectReference: string;
  projectName: string;
  localPath: string;
  recursive?: boolean;
  paused?: boolean;
  // "syncing", "starting", "paused", "idle", or a record naming an issue or error.
  health?: string | { issue?: string; error?: unknown };
  failed?: number;
  pending?: number;
  // Work known to wait: removals for the next check, local changes not yet decided, pending uploads, folders not planned.
  waiting?: number;
  ignored?: number;
  evicted?: number;
  syncedBytes?: number;
  volumeFreeBytes?: number;
  maxBytes?: number | null;
  filters?: unknown;
}

export interface SyncStateAnswer {
  flagEnabled: boolean;
  uploadsEnabled: boolean;
  links: SyncLinkAnswer[];
  mirroredFolderReferences: string[];
  mirroredFolderOwners: Record<string, string>;
}

export interface AddFolderRequestAnswer {
  folderReference: string;
  folderName: string;
  projectReference: string;
  projectName: string;
}

export interface DownloadDirectoryAnswer {
  path: string;
  defaultPath: string;
  chosenPath: string | null;
  askEachTime: boolean;
  warning?: string | null;
}

export interface UserSummary {
  avatarDataUrl: string | null;
  creditsSpend: number;
  totalCredits: number;
  userId: string;
  posthogDistinctId: string;
}

export interface CommandAnswers {
  create_tab_webview: void;
  navigate_tab_webview: void;
  open_creation_in_tab: void;
  reload_tab_webview: void;
  // false when the tab had nowhere to go back to.
  go_back_tab_webview: boolean;
  tab_webview_can_go_back: boolean;
  recover_tab_webview: void;
  // The probe's results arrive as "tessaran://tab-health-check" events.
  probe_tab_webviews: void;
  open_tab_devtools: void;
  debug_simulate_overnight_idle: void;
  debug_simulate_blank_tab: void;
  toggle_tessaran_agent: void;
  toggle_tessaran_notifications: void;
  toggle_tessaran_spotlight: void;
  toggle_tessaran_user_menu: void;
  send_edit_history: void;
  send_edit_selection: void;
  send_paste_without_connections: void;
  dismiss_tessaran_overlay: void;
  toggle_window_maximize: void;
  is_window_maximized: boolean;
  set_keep_running_in_tray: void;
  set_tray_icon_visible: void;
  get_desktop_session: { displayBackend: string; trayShown: boolean; webEngine?: string; toolkit?: string };
  set_interface_scale: void;
  set_window_theme: void;
  create_desktop_overlay: void;
  raise_desktop_overlay: void;
  set_managed_webview_bounds: void;
  get_webview_diagnostics: void;
  open_feedback_window: void;
  reload_widgets: void;
  clear_app_data: void;
  open_external_url: void;
  report_blank_tab: void;
  show_app_menu: void;
  show_link_context_menu: void;
  show_tab_context_menu: void;
  set_shell_locale: void;
  sync_get_state: SyncStateAnswer;
  // The new link as the state lists it.
  sync_add_link: SyncLinkAnswer;
  sync_remove_link: void;
  sync_move_link: void;
  sync_set_link_paused: void;
  sync_set_link_max_bytes: void;
  sync_set_link_filters: void;
  // How many missing files were forgotten, to come down again.
  sync_restore_missing: number;
  // false when a check was already running.
  sync_resync_link: boolean;
  sync_wake_folder: void;
  // null when the user cancelled.
  sync_pick_local_folder: string | null;
  sync_suggested_local_parent: string | null;
  sync_local_folder_size: { bytes: number; fileCount: number };
  sync_open_local_path: void;
  sync_open_folder_in_app: void;
  sync_open_creation_in_app: void;
  sync_push_file_state: void;
  sync_push_web_state: void;
  // Activity rows, read like the "tessaran://sync-activity" event's payload.
  sync_get_activity: unknown[];
  sync_clear_activity_errors: void;
  sync_open_window: void;
  sync_take_pending_add_folder: AddFolderRequestAnswer | null;
  sync_set_flag_enabled: void;
  sync_set_uploads_enabled: void;
  // The product's listings as it answered them (a list, or one under `data`).
  sync_list_remote_projects: unknown;
  sync_list_remote_folders: unknown;
  sync_list_project_tags: unknown;
  sync_estimate_selection: { files: number; folders: number; truncated: boolean; bytes: number | null };
  sync_intents_credentials: void;
  clear_intents_credentials: void;
  // Whether a session is signed in.
  verify_tessaran_session: boolean;
  fetch_tessaran_user_summary: Outside<UserSummary>;
  // A data: URL of the picture the product's host answered.
  fetch_tessaran_avatar: unknown;
  collect_audit_event: void;
  start_auth_callback: void;
  stop_auth_callback: void;
  get_download_directory: DownloadDirectoryAnswer;
  set_download_directory: void;
  set_download_ask_each_time: void;
  pick_download_directory: string | null;
  open_recent_download: void;
  set_recent_downloads_menu: void;
  get_system_memory_status: void;
  // "user", "system", "unknown" …; the updater reads it with its own checks.
  get_updater_install_location: unknown;
  // The export state, read like its event's payload.
  get_media_export_state: unknown;
  // A native answer in words (the system provides the tool, say), or nothing.
  install_media_export_tools: string | null;
  cancel_media_export_install: void;
  cancel_media_export: void;
  retry_media_export: void;
  get_media_export_tools_size: number;
  remove_media_export_tools: string | null;
  // Queued opens, read like the open event's payload.
  take_pending_local_image_opens: unknown[];
  // The image as a data URL.
  read_local_image: string;
  take_pending_local_design_opens: unknown[];
  pick_and_queue_local_media: void;
  list_upload_projects: unknown;
  list_upload_folders: unknown;
  upload_local_image_to_project: void;
  take_pending_job_result_opens: unknown[];
  // The stored preferences file's record.
  get_notification_preferences: unknown;
  set_notification_preferences: unknown;
  get_notification_readiness: { readable: boolean; authorized?: boolean; determined?: boolean; alertEnabled?: boolean };
  test_generation_notification: { readable: boolean; authorized?: boolean; determined?: boolean; alertEnabled?: boolean } | null;
  preview_notification_sound: void;
  open_notification_settings: void;
  open_notification_preferences: void;
  log_shell_debug: void;
  send_log_report: void;
  // The generation now stored.
  save_shell_settings_snapshot: number;
  // The stored snapshot file.
  load_shell_settings_snapshot: Outside<{ values: Record<string, unknown> }>;
  // A pane's name asked for before the window listened, or null.
  take_pending_settings_pane: string | null;
  // The stored onboarding file.
  get_onboarding_status: unknown;
  complete_onboarding: void;
  freeze_onboarding_checklist: void;
  set_onboarding_checklist_view: void;
  record_onboarding_progress: void;
  // The heroes the product's host offered.
  get_onboarding_heroes: unknown;
  prefetch_onboarding_heroes: void;
  forward_shell_event_to_braze: void;
}

// Every command has an answer, and nothing else does: a missing or stale entry fails the type check.
type Exact<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
type Holds<T extends true> = T;
export type AnswersCoverEveryCommand = Holds<Exact<keyof CommandAnswers, CommandName>>;
