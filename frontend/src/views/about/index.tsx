import { PlaceholderView } from "../PlaceholderView";
import type { ViewProps } from "../types";

export default function AboutView(props: ViewProps) {
  return <PlaceholderView view="about" {...props} />;
}
