import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { redactStack, redactText } from "./redact";

// The cases shared with the native redactor (tests/base/redact_test.cpp): each input with
// what redactText ("page") and redactStack ("pageStack") give for it. Cases without them
// are the native redactor's alone.
interface SharedCase {
  group: string;
  input: string;
  page?: string;
  pageStack?: string;
}
const table = JSON.parse(readFileSync(resolve(import.meta.dirname, "../../../tests/redaction_cases.json"), "utf8")) as { cases: SharedCase[] };

describe("shared redaction cases", () => {
  const pageCases = table.cases.filter((c) => c.page !== undefined && c.pageStack !== undefined);
  it.each(pageCases.map((c) => [`${c.group}: ${JSON.stringify(c.input)}`, c] as const))("%s", (_name, c) => {
    expect(redactText(c.input)).toBe(c.page);
    expect(redactStack(c.input)).toBe(c.pageStack);
  });
});
