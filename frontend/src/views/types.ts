// What every view module's default export receives from the document's root.
export interface ViewProps {
  // Secondary windows keep their boot loader until the view says it has content.
  onReady?: () => void;
}
