import * as DialogPrimitive from "@radix-ui/react-dialog";
import { useState, type ReactNode } from "react";

// A modal dialog on Radix's primitive, which takes focus, keeps Tab inside, hides the rest
// from assistive technology and locks scrolling. The dialogs are mounted while shown, with no
// trigger, so focus goes back to what had it when the dialog opened.
export function DialogBase({
  label,
  onEscape,
  overlayClassName,
  className,
  describedBy,
  initialFocus,
  contentAttributes,
  children,
}: {
  // The dialog's name when it shows no DialogTitle of its own.
  label?: string;
  // Escape closes the dialog only when given; it never dismisses by a click outside.
  onEscape?: () => void;
  overlayClassName: string;
  className: string;
  // The id of the text that describes the dialog, when it has one.
  describedBy?: string;
  // What takes focus when it opens; the first control by default.
  initialFocus?: (content: HTMLElement) => HTMLElement | null;
  contentAttributes?: Record<`data-${string}`, string | undefined>;
  children: ReactNode;
}) {
  const [previous] = useState(() => (document.activeElement instanceof HTMLElement ? document.activeElement : null));
  return (
    <DialogPrimitive.Root open onOpenChange={(open) => !open && onEscape?.()}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className={overlayClassName}>
          <DialogPrimitive.Content
            aria-describedby={describedBy}
            {...contentAttributes}
            onOpenAutoFocus={(event) => {
              const target = initialFocus?.(event.currentTarget as HTMLElement);
              if (!target) return;
              event.preventDefault();
              target.focus();
            }}
            onPointerDownOutside={(event) => event.preventDefault()}
            onInteractOutside={(event) => event.preventDefault()}
            onCloseAutoFocus={(event) => {
              event.preventDefault();
              if (previous?.isConnected) previous.focus();
            }}
            className={className}
          >
            {label !== undefined && <DialogPrimitive.Title className="sr-only">{label}</DialogPrimitive.Title>}
            {children}
          </DialogPrimitive.Content>
        </DialogPrimitive.Overlay>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}

// The dialog's visible heading, which names it (an h2 unless given `asChild`).
export const DialogTitle = DialogPrimitive.Title;
