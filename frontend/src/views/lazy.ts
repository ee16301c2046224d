import { lazy, type ComponentType, type LazyExoticComponent } from "react";
import type { View } from ".";
import type { ViewProps } from "./types";

// `prepare`: work the view's first frame may wait for, started as the module arrives.
type ViewModule = { default: ComponentType<ViewProps>; prepare?: () => Promise<unknown> };

// One module per view, each its own chunk: a window loads only the page it shows.
export const VIEW_MODULES: Readonly<Record<View, () => Promise<ViewModule>>> = {
  main: () => import("./main"),
  about: () => import("./about"),
  feedback: () => import("./feedback"),
  preferences: () => import("./preferences"),
  sync: () => import("./sync"),
  "desktop-overlay": () => import("./desktop-overlay"),
};

export const VIEW_COMPONENTS: Readonly<Record<View, LazyExoticComponent<ComponentType<ViewProps>>>> = {
  main: lazy(VIEW_MODULES.main),
  about: lazy(VIEW_MODULES.about),
  feedback: lazy(VIEW_MODULES.feedback),
  preferences: lazy(VIEW_MODULES.preferences),
  sync: lazy(VIEW_MODULES.sync),
  "desktop-overlay": lazy(VIEW_MODULES["desktop-overlay"]),
};
