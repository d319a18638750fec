// Sorting and searching for the kit's table, kept apart from the component so that a page can
// order a list the same way outside a table.

export interface Column<Row> {
  id: string;
  title: string;
  /** The value the column sorts by, or several, each deciding where the ones before are equal; a
   *  column without one does not sort. */
  sort?: (row: Row) => SortValue | SortValue[];
  numeric?: boolean;
}

export interface SortOrder {
  column: string;
  descending: boolean;
}

type SortValue = string | number;

const collator = new Intl.Collator(undefined, { sensitivity: 'base', numeric: true });

function compareOne(a: SortValue, b: SortValue): number {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return collator.compare(String(a), String(b));
}

function compare(a: SortValue | SortValue[], b: SortValue | SortValue[]): number {
  const x = Array.isArray(a) ? a : [a];
  const y = Array.isArray(b) ? b : [b];
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const c = compareOne(x[i], y[i]);
    if (c !== 0) return c;
  }
  return x.length - y.length;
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

/** Each row with a key no other row has: its own, or where an earlier row already took that, the
 *  row's place in the list before it. A list from the machine may repeat what should be unique (a
 *  package installed twice, two snapshots made in the same millisecond), and a keyed list that
 *  meets the same key twice stops drawing. */
export function uniqueKeys<Row>(
  rows: readonly Row[],
  key: (row: Row) => string,
): { key: string; row: Row }[] {
  const taken = new Set<string>();
  return rows.map((row, i) => {
    let k = key(row);
    while (taken.has(k)) k = `${i}#${k}`;
    taken.add(k);
    return { key: k, row };
  });
}
