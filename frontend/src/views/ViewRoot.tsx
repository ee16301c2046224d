import { Suspense, type ComponentType } from "react";
import type { View } from ".";
import { VIEW_COMPONENTS } from "./lazy";
import type { ViewProps } from "./types";

// The view's module loads after the document; until then the root stays empty (secondary
// windows show their boot loader meanwhile). `page`: the view's component when its module
// has loaded already, so the first render draws it without suspending.
export function ViewRoot({ view, page, ...props }: ViewProps & { view: View; page?: ComponentType<ViewProps> }) {
  const Page = page ?? VIEW_COMPONENTS[view];
  return (
    <Suspense fallback={null}>
      <Page {...props} />
    </Suspense>
  );
}
