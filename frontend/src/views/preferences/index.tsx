import { PlaceholderView } from "../PlaceholderView";
import type { ViewProps } from "../types";

export default function PreferencesView(props: ViewProps) {
  return <PlaceholderView view="preferences" {...props} />;
}
