import { PlaceholderView } from "../PlaceholderView";
import type { ViewProps } from "../types";

export default function DesktopOverlayView(props: ViewProps) {
  return <PlaceholderView view="desktop-overlay" {...props} />;
}
