// Placeholder glyphs until the product's icon sprite ships (see the README's icon list):
// each names the sprite symbol it stands for.
const PATHS: Readonly<Record<string, string>> = {
  home: "M3 11l9-7 9 7v9h-6v-6H9v6H3z",
  compass: "M12 3a9 9 0 100 18 9 9 0 000-18zm3 6l-2 5-5 2 2-5z",
  "curated-collections": "M4 5h7v6H4zM13 5h7v6h-7zM4 13h7v6H4zM13 13h7v6h-7z",
  "library-v2": "M5 4h3v16H5zM10 4h3v16h-3zM15 5l3-1 3 15-3 1z",
  grid: "M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h6v6h-6z",
  search: "M10 4a6 6 0 104.5 10l5 5 1.5-1.5-5-5A6 6 0 0010 4z",
  back: "M15 5l-7 7 7 7",
  reload: "M19 12a7 7 0 11-2-5M19 4v4h-4",
  plus: "M12 5v14M5 12h14",
  close: "M6 6l12 12M18 6L6 18",
  folder: "M3 6h7l2 2h9v11H3z",
  thunderbolt: "M13 2L4 14h7l-1 8 9-12h-7z",
  file: "M6 3h8l4 4v14H6z",
  bell: "M6 16V11a6 6 0 0112 0v5l2 2H4zM10 20h4",
  sparkle: "M12 3l2 6 6 2-6 2-2 6-2-6-6-2 6-2z",
  user: "M12 12a4 4 0 100-8 4 4 0 000 8zM4 21a8 8 0 0116 0",
  menu: "M4 7h16M4 12h16M4 17h16",
  minimize: "M5 12h14",
  maximize: "M5 5h14v14H5z",
  restore: "M5 9h10v10H5zM9 9V5h10v10h-4",
  feedback: "M4 4h16v12H8l-4 4z",
};

export function Icon({ name, className = "h-4 w-4" }: { name: string; className?: string }) {
  return (
    <svg viewBox="0 0 24 24" aria-hidden="true" data-icon={name} className={`${className} fill-none stroke-current stroke-2`}>
      <path d={PATHS[name] ?? PATHS.file} />
    </svg>
  );
}
