import { Suspense } from "react";
import type { View } from ".";
import { VIEW_COMPONENTS } from "./lazy";
import type { ViewProps } from "./types";

// The view's module loads after the document; until then the root stays empty (secondary
// windows show their boot loader meanwhile).
export function ViewRoot({ view, ...props }: ViewProps & { view: View }) {
  const Page = VIEW_COMPONENTS[view];
  return (
    <Suspense fallback={null}>
      <Page {...props} />
    </Suspense>
  );
}
