// Sorting and searching for the kit's table, kept apart from the component so that a page can
// order a list the same way outside a table.

export interface Column<Row> {
  id: string;
  title: string;
  /** The value the column sorts by; a column without one does not sort. */
  sort?: (row: Row) => string | number;
  numeric?: boolean;
}

export interface SortOrder {
  column: string;
  descending: boolean;
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

function compare(a: string | number, b: string | number): number {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return collator.compare(String(a), String(b));
}

/** The rows that match the query, in the order asked; equal rows keep their order. */
export function arrange<Row>(
  rows: readonly Row[],
  columns: readonly Column<Row>[],
  order: SortOrder | null,
  query: string,
  matches?: (row: Row, query: string) => boolean,
): Row[] {
  const q = query.trim().toLowerCase();
  const kept = q && matches ? rows.filter((r) => matches(r, q)) : [...rows];
  const by = order ? columns.find((c) => c.id === order.column)?.sort : undefined;
  if (!by || !order) return kept;
  const sign = order.descending ? -1 : 1;
  return kept
    .map((row, i) => ({ row, i, v: by(row) }))
    .sort((x, y) => sign * compare(x.v, y.v) || x.i - y.i)
    .map((x) => x.row);
}

/** The order after a click on a column's heading: a new column sorts up, the same one turns. */
export function nextOrder(order: SortOrder | null, column: string): SortOrder {
  if (order?.column === column) return { column, descending: !order.descending };
  return { column, descending: false };
}

/** Whether any of the texts holds the (lower-case) query. */
export function textMatch(query: string, ...texts: (string | null | undefined)[]): boolean {
  return texts.some((t) => (t ?? '').toLowerCase().includes(query));
}
