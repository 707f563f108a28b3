export type FormatValues = Record<string, string | number | boolean | null | undefined>;

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

/**
 * Fills "{name}" placeholders in one left-to-right pass. A name the values
 * lack, or whose value is null, keeps its placeholder as written; inserted
 * values are never scanned again.
 */
export function format(template: string, values?: FormatValues): string {
  if (values === undefined) return template;
  return template.replace(PLACEHOLDER, (whole, name: string) => {
    const v = Object.prototype.hasOwnProperty.call(values, name) ? values[name] : undefined;
    return v === null || v === undefined ? whole : String(v);
  });
}
