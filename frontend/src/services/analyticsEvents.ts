export const ANALYTICS_EVENTS = [
  "desktop_app_reactivated", "desktop_app_ready", "desktop_app_started", "desktop_auth_flow", "desktop_blank_tab",
  "desktop_connectivity_changed", "desktop_deep_link_opened", "desktop_deep_link_received", "desktop_download",
  "desktop_feedback_abandoned", "desktop_feedback_failed", "desktop_feedback_submitted", "desktop_local_media_action",
  "desktop_onboarding_action", "desktop_onboarding_checklist_dismissed", "desktop_onboarding_checklist_item_completed",
  "desktop_onboarding_checklist_shown", "desktop_onboarding_finished", "desktop_onboarding_step_viewed",
  "desktop_open_request_completed", "desktop_preference_changed", "desktop_product_boot_timeout",
  "desktop_product_module_failure", "desktop_product_module_recovery_outcome", "desktop_relaunch_shortcut_used",
  "desktop_session_healed", "desktop_session_verification_fallback_used", "desktop_shell_error", "desktop_sync_action",
  "desktop_sync_creation_opened", "desktop_sync_folder_opened", "desktop_sync_window_opened", "desktop_tab_action",
  "desktop_tab_closed", "desktop_tab_context_menu_action", "desktop_tab_health_episode", "desktop_tab_health_recovery",
  "desktop_tab_load_event_stalled", "desktop_tab_load_recovery_clicked", "desktop_tab_load_stuck",
  "desktop_tab_native_recreated", "desktop_tab_recovery_abandoned", "desktop_tab_recovery_exhausted",
  "desktop_tab_recovery_retry_clicked", "desktop_tab_residency_changed", "desktop_update_available",
  "desktop_update_check_completed", "desktop_update_install_failed", "desktop_update_install_started",
  "desktop_update_installed", "desktop_update_prompt_dismissed", "desktop_update_prompt_viewed",
  "desktop_update_relaunch_failed", "desktop_video_export", "desktop_video_tools_install", "desktop_window_opened",
] as const;

export type AnalyticsEvent = (typeof ANALYTICS_EVENTS)[number];

// Events that also go to the marketing service through the native side.
export const BRAZE_MIRRORED: ReadonlySet<string> = new Set([
  "desktop_sync_window_opened",
  "desktop_sync_action",
  "desktop_sync_folder_opened",
]);

export const PER_RUN_LIMITS: Readonly<Record<string, number>> = {
  desktop_shell_error: 20,
  desktop_blank_tab: 3,
};
