import { useEffect, useRef, type ReactNode } from "react";

// A modal over the tabs: takes focus when it opens, keeps Tab inside, and gives focus
// back to where it was when it closes. No scroll lock (nothing scrolls behind it), so no
// run-time style element.
export function Dialog({ label, children, onEscape }: { label: string; children: ReactNode; onEscape?: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const first = ref.current?.querySelector<HTMLElement>("button, [href], input, [tabindex]:not([tabindex='-1'])");
    (first ?? ref.current)?.focus();
    return () => previous?.focus();
  }, []);
  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape" && onEscape) {
      event.preventDefault();
      onEscape();
      return;
    }
    if (event.key !== "Tab" || !ref.current) return;
    const items = [...ref.current.querySelectorAll<HTMLElement>("button:not([disabled]), [href], input")];
    if (items.length === 0) return;
    const index = items.indexOf(document.activeElement as HTMLElement);
    const next = event.shiftKey ? (index <= 0 ? items.length - 1 : index - 1) : (index + 1) % items.length;
    event.preventDefault();
    items[next]!.focus();
  };
  return (
    <div className="fixed inset-x-0 top-[52px] bottom-0 z-40 flex items-center justify-center bg-black/60">
      <div
        ref={ref}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        onKeyDown={onKeyDown}
        className="flex max-w-md flex-col items-center gap-4 rounded-xl bg-neutral-900 p-8 text-center text-neutral-100 shadow-xl outline-none"
      >
        {children}
      </div>
    </div>
  );
}

export const buttonClass =
  "rounded-md bg-neutral-100 px-4 py-2 text-sm font-medium text-neutral-900 hover:bg-white focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-400";
export const quietButtonClass =
  "rounded-md px-4 py-2 text-sm text-neutral-300 hover:bg-neutral-800 focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-400";
