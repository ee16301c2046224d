export const VIEWS = ["main", "about", "feedback", "preferences", "sync", "desktop-overlay"] as const;
export type View = (typeof VIEWS)[number];

// `view` selects the window's page; anything unknown, or none, is the shell window.
export function resolveView(search: string): View {
  const view = new URLSearchParams(search).get("view");
  return view !== null && (VIEWS as readonly string[]).includes(view) && view !== "main" ? (view as View) : "main";
}

export function currentView(): View {
  return typeof window === "undefined" ? "main" : resolveView(window.location.search);
}

// The Sync variant is the Preferences window opened on its Sync pane.
export function windowLabelForView(view: View): string {
  return view === "sync" ? "preferences" : view;
}
