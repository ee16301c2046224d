import { lazy, type ComponentType, type LazyExoticComponent } from "react";
import type { View } from ".";
import type { ViewProps } from "./types";

// One module per view, each its own chunk: a window loads only the page it shows.
export const VIEW_COMPONENTS: Readonly<Record<View, LazyExoticComponent<ComponentType<ViewProps>>>> = {
  main: lazy(() => import("./main")),
  about: lazy(() => import("./about")),
  feedback: lazy(() => import("./feedback")),
  preferences: lazy(() => import("./preferences")),
  sync: lazy(() => import("./sync")),
  "desktop-overlay": lazy(() => import("./desktop-overlay")),
};
