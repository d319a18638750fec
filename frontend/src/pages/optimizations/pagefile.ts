// Checking the page file form before anything is sent: whole numbers of megabytes from 1 to the
// largest size Windows stores, the minimum not above the maximum.

export const MAX_PAGEFILE_MB = 4294967295;

export type PagefileCheck =
  { ok: true; minMb: number; maxMb: number } | { ok: false; message: string };

function parseSize(
  text: string,
  label: string,
): { ok: true; value: number } | { ok: false; message: string } {
  const trimmed = text.trim();
  if (trimmed === '') return { ok: false, message: `Enter the ${label} size in MB.` };
  if (!/^\d+$/.test(trimmed))
    return { ok: false, message: `The ${label} size must be a whole number of MB.` };
  const value = Number(trimmed);
  if (value < 1) return { ok: false, message: 'Page file sizes must be at least 1 MB.' };
  if (value > MAX_PAGEFILE_MB)
    return { ok: false, message: `The ${label} size can be at most ${MAX_PAGEFILE_MB} MB.` };
  return { ok: true, value };
}

export function checkPagefileSizes(minText: string, maxText: string): PagefileCheck {
  const min = parseSize(minText, 'minimum');
  if (!min.ok) return min;
  const max = parseSize(maxText, 'maximum');
  if (!max.ok) return max;
  if (min.value > max.value)
    return {
      ok: false,
      message: `The minimum (${min.value} MB) is larger than the maximum (${max.value} MB). Lower the minimum or raise the maximum.`,
    };
  return { ok: true, minMb: min.value, maxMb: max.value };
}
