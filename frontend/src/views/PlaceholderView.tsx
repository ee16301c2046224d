import { useEffect } from "react";
import { useTranslation } from "react-i18next";
import type { View } from ".";

// The windows' own pages are built in their own issues; until then each view says so.
export function PlaceholderView({ view, onReady }: { view: View; onReady?: () => void }) {
  const { t } = useTranslation("app");
  useEffect(() => onReady?.(), [onReady]);
  if (view === "desktop-overlay") return null;
  return (
    <main data-view={view} className="flex h-full items-center justify-center text-sm text-neutral-500">
      {t("placeholder.view")}
    </main>
  );
}
