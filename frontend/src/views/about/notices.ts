import lightRays from "./notices/MIT-CommonsClause.txt?raw";
import mit from "./notices/MIT.txt?raw";
import lgpl from "./notices/LGPL-2.1.txt?raw";

export interface Notice {
  name: string;
  license: string;
  // Key of a translated summary in the "about" catalog section.
  summaryKey?: "ffmpegSummary";
  text: string;
}

export const NOTICES: readonly Notice[] = [
  { name: "Light rays background", license: "MIT + Commons Clause", text: lightRays },
  { name: "CSV parser", license: "MIT", text: mit },
  { name: "FFmpeg", license: "LGPL-2.1-or-later", summaryKey: "ffmpegSummary", text: lgpl },
];
