import { PlaceholderView } from "../PlaceholderView";
import type { ViewProps } from "../types";

export default function FeedbackView(props: ViewProps) {
  return <PlaceholderView view="feedback" {...props} />;
}
