import { PlaceholderView } from "../PlaceholderView";
import type { ViewProps } from "../types";

export default function SyncView(props: ViewProps) {
  return <PlaceholderView view="sync" {...props} />;
}
