import { type ReactNode } from "react";

import { DialogBase } from "./DialogBase";

export { DialogTitle } from "./DialogBase";

// The buttons row of a `tall` dialog: at its foot, and kept in view while the dialog scrolls.
export const dialogFooter = "sticky bottom-0 mt-auto flex justify-end gap-2 bg-white pt-2 dark:bg-neutral-900";

// A dialog of a secondary window: takes focus, keeps Tab inside, closes on Escape
// (which then does not close the window) and gives focus back when it goes. `label` names
// a dialog that shows no DialogTitle.
// `tall` gives the dialog the window's height, so that rows which show up while it is open
// (a list that loads) move nothing below them: its last row (the buttons) stays put.
export function Modal({ label, onClose, tall = false, children }: { label?: string; onClose: () => void; tall?: boolean; children: ReactNode }) {
  return (
    <DialogBase
      label={label}
      onEscape={onClose}
      overlayClassName="fixed inset-0 z-40 flex items-center justify-center bg-black/50 p-4"
      className={`flex max-h-full w-full max-w-lg flex-col gap-3 overflow-auto rounded-xl bg-white p-5 text-neutral-900 shadow-xl outline-none dark:bg-neutral-900 dark:text-neutral-100 ${tall ? "h-full" : ""}`}
    >
      {children}
    </DialogBase>
  );
}

export const primaryButton =
  "rounded-md bg-neutral-900 px-3 py-1.5 text-sm font-medium text-white hover:bg-neutral-700 disabled:opacity-50 focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-500 dark:bg-neutral-100 dark:text-neutral-900 dark:hover:bg-white";
export const secondaryButton =
  "rounded-md border border-neutral-300 px-3 py-1.5 text-sm hover:bg-neutral-100 disabled:opacity-50 focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-500 dark:border-neutral-700 dark:hover:bg-neutral-800";
