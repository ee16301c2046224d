import { useTranslation } from "react-i18next";
import { formatBytes, GB, MB, parseCustomLimit } from "./syncModel";

// A size limit: none, a preset, or a custom number in the editor's unit.
export type LimitChoice = { kind: "none" } | { kind: "preset"; bytes: number } | { kind: "custom"; text: string };

export function LimitEditor({ label, presets, unit, placeholder, value, onChange }: { label: string; presets: number[]; unit: number; placeholder: string; value: LimitChoice; onChange: (next: LimitChoice) => void }) {
  const { t } = useTranslation("sync");
  const selected = value.kind === "none" ? "none" : value.kind === "custom" ? "custom" : String(value.bytes);
  return (
    <div className="flex flex-wrap items-center gap-2 text-sm">
      <label className="flex items-center gap-2">
        {label}
        <select
          className="rounded border border-neutral-300 bg-transparent px-1 py-0.5 dark:border-neutral-700"
          value={selected}
          onChange={(event) => {
            const chosen = event.target.value;
            onChange(chosen === "none" ? { kind: "none" } : chosen === "custom" ? { kind: "custom", text: "" } : { kind: "preset", bytes: Number(chosen) });
          }}
        >
          <option value="none">{t("limits.none")}</option>
          {presets.map((bytes) => (
            <option key={bytes} value={String(bytes)}>
              {formatBytes(bytes)}
            </option>
          ))}
          <option value="custom">{t("limits.custom")}</option>
        </select>
      </label>
      {value.kind === "custom" && (
        <label className="flex items-center gap-1">
          <input
            className="w-20 rounded border border-neutral-300 bg-transparent px-1 py-0.5 dark:border-neutral-700"
            inputMode="decimal"
            placeholder={placeholder}
            value={value.text}
            aria-label={t("limits.customValue", { label })}
            aria-invalid={value.text !== "" && parseCustomLimit(value.text, unit) === null}
            onChange={(event) => onChange({ kind: "custom", text: event.target.value })}
          />
          {unit === MB ? "MB" : "GB"}
        </label>
      )}
    </div>
  );
}

export function limitChoice(bytes: number | null | undefined, presets: number[]): LimitChoice {
  if (!bytes) return { kind: "none" };
  return presets.includes(bytes) ? { kind: "preset", bytes } : { kind: "custom", text: String(bytes / (presets[0]! >= GB ? GB : MB)) };
}

// undefined: an invalid custom value.
export function limitBytes(choice: LimitChoice, unit: number): number | null | undefined {
  if (choice.kind === "none") return null;
  if (choice.kind === "preset") return choice.bytes;
  return parseCustomLimit(choice.text, unit) ?? undefined;
}

export const FILE_PRESETS = [10 * MB, 200 * MB];
export const FOLDER_PRESETS = [5 * GB, 50 * GB];
