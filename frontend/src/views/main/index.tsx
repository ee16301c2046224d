import { PlaceholderView } from "../PlaceholderView";
import type { ViewProps } from "../types";

export default function MainView(props: ViewProps) {
  return <PlaceholderView view="main" {...props} />;
}
