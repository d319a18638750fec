// The one text a page shows for a rejected call: the program's reason, or a plain sentence where
// Windows gave none.

export function reasonOf(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error ?? '');
  return text.trim() === '' ? 'Windows gave no reason' : text;
}
