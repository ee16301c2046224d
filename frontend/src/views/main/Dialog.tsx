import { type ReactNode } from "react";

import { DialogBase } from "../DialogBase";

export { DialogTitle } from "../DialogBase";

// A modal over the tabs, below the window's own top bar (which keeps its pointer events):
// takes focus when it opens, keeps Tab inside, and gives focus back to where it was when it
// closes. Escape closes it only when `onEscape` is given. `label` names a dialog that
// shows no DialogTitle.
export function Dialog({ label, children, onEscape }: { label?: string; children: ReactNode; onEscape?: () => void }) {
  return (
    <DialogBase
      label={label}
      onEscape={onEscape}
      overlayClassName="fixed inset-x-0 top-[52px] bottom-0 z-40 flex items-center justify-center bg-black/60"
      className="flex max-w-md flex-col items-center gap-4 rounded-xl bg-neutral-900 p-8 text-center text-neutral-100 shadow-xl outline-none"
    >
      {children}
    </DialogBase>
  );
}

export const buttonClass =
  "rounded-md bg-neutral-100 px-4 py-2 text-sm font-medium text-neutral-900 hover:bg-white focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-400";
export const quietButtonClass =
  "rounded-md px-4 py-2 text-sm text-neutral-300 hover:bg-neutral-800 focus-visible:outline focus-visible:outline-2 focus-visible:outline-sky-400";
