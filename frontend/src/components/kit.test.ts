import { afterEach, describe, expect, it, vi } from 'vitest';
import { createRawSnippet, flushSync, mount, unmount } from 'svelte';
import ActionButton from './ActionButton.svelte';
import DataTable from './DataTable.svelte';
import ProgressLine from './ProgressLine.svelte';
import ReadButton from './ReadButton.svelte';
import { Reading } from './reading.svelte';
import StatusBadge from './StatusBadge.svelte';
import Tabs from './Tabs.svelte';
import ActionSlot from './ActionSlot.svelte';
import { ActionState, CardActions, RowActions, SharedAction } from './actions.svelte';
import { reasonOf } from './errors';
import { uniqueKeys } from './table';
import { settleRounds } from '../lib/testBridge';
import pageCardSheet from './page-card.css?raw';
import dataTableSource from './DataTable.svelte?raw';

let mounted: ReturnType<typeof mount>[] = [];

function render<P extends Record<string, unknown>>(component: unknown, props: P) {
  const target = document.body.appendChild(document.createElement('div'));
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  mounted.push(mount(component as any, { target, props }));
  flushSync();
  return target;
}

const byRole = (scope: ParentNode, role: string) =>
  scope.querySelector<HTMLElement>(`[role=${role}]`);
const buttonNamed = (scope: ParentNode, name: string) =>
  [...scope.querySelectorAll('button')].find((b) => b.textContent?.trim().startsWith(name))!;

afterEach(() => {
  mounted.forEach((m) => unmount(m));
  mounted = [];
  document.body.replaceChildren();
});

describe('ActionButton', () => {
  it('asks first, runs only once confirmed, shows it is busy and then one status line', async () => {
    let finish: (text: string) => void = () => {};
    const run = vi.fn(() => new Promise<string>((r) => (finish = r)));
    const ondone = vi.fn();
    const view = render(ActionButton, { label: 'Reset', question: 'Reset all?', run, ondone });

    buttonNamed(view, 'Reset').click();
    flushSync();
    const dialog = byRole(view, 'alertdialog')!;
    expect(dialog.textContent).toContain('Reset all?');
    expect(run).not.toHaveBeenCalled();
    // The confirm button has the focus, so Enter confirms.
    expect(document.activeElement?.textContent?.trim()).toBe('Reset');

    (document.activeElement as HTMLButtonElement).click();
    flushSync();
    expect(run).toHaveBeenCalledTimes(1);
    expect(byRole(view, 'alertdialog')).toBeNull();
    expect(byRole(view, 'status')!.textContent).toContain('Working…');
    expect(buttonNamed(view, 'Reset').disabled).toBe(true);

    finish('Done.');
    await settleRounds();
    expect(byRole(view, 'status')!.textContent?.trim()).toBe('Done.');
    expect(byRole(view, 'alert')).toBeNull();
    expect(ondone).toHaveBeenCalledWith(true);
  });

  it('cancels on Escape and on Cancel without running', () => {
    const run = vi.fn(async () => 'x');
    const view = render(ActionButton, { label: 'Wipe', question: 'Sure?', run });
    buttonNamed(view, 'Wipe').click();
    flushSync();
    byRole(view, 'alertdialog')!.dispatchEvent(
      new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }),
    );
    flushSync();
    expect(byRole(view, 'alertdialog')).toBeNull();
    buttonNamed(view, 'Wipe').click();
    flushSync();
    buttonNamed(byRole(view, 'alertdialog')!, 'Cancel').click();
    flushSync();
    expect(byRole(view, 'alertdialog')).toBeNull();
    expect(run).not.toHaveBeenCalled();
  });

  it('gives the focus back to the control that asked, once it is on again', async () => {
    let finish: (text: string) => void = () => {};
    const run = vi.fn(() => new Promise<string>((r) => (finish = r)));
    const view = render(ActionButton, { label: 'Clean', question: 'Clean now?', run });
    const opener = buttonNamed(view, 'Clean');
    const ask = () => {
      opener.focus();
      opener.click();
      flushSync();
      expect(document.activeElement?.closest('[role=alertdialog]')).not.toBeNull();
    };

    // Escape and Cancel: the control is on at once.
    ask();
    byRole(view, 'alertdialog')!.dispatchEvent(
      new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }),
    );
    await settleRounds();
    expect(document.activeElement).toBe(opener);
    ask();
    buttonNamed(byRole(view, 'alertdialog')!, 'Cancel').click();
    await settleRounds();
    expect(document.activeElement).toBe(opener);

    // Confirmed: the control is off while the work runs, and takes the focus when it ends.
    ask();
    (document.activeElement as HTMLButtonElement).click();
    await settleRounds();
    expect(opener.disabled).toBe(true);
    expect(document.activeElement).not.toBe(opener);
    finish('Cleaned.');
    await settleRounds();
    expect(opener.disabled).toBe(false);
    expect(document.activeElement).toBe(opener);
  });

  it('leaves the focus where the user put it while the work ran', async () => {
    let finish: (text: string) => void = () => {};
    const view = render(ActionButton, {
      label: 'Clean',
      question: 'Clean now?',
      run: () => new Promise<string>((r) => (finish = r)),
    });
    const elsewhere = document.body.appendChild(document.createElement('input'));
    const opener = buttonNamed(view, 'Clean');
    opener.focus();
    opener.click();
    flushSync();
    (document.activeElement as HTMLButtonElement).click();
    await settleRounds();
    elsewhere.focus();
    finish('Cleaned.');
    await settleRounds();
    expect(document.activeElement).toBe(elsewhere);
  });

  it('shows a refusal as an alert, with a plain reason where the program gave none', async () => {
    const view = render(ActionButton, {
      label: 'Flush',
      run: () => Promise.reject(new Error('')),
    });
    buttonNamed(view, 'Flush').click();
    await settleRounds();
    expect(byRole(view, 'alert')!.textContent?.trim()).toBe('Windows gave no reason');
    expect(byRole(view, 'status')).toBeNull();
  });
});

describe('ActionState and Reading', () => {
  it('ignores a second run while one works', async () => {
    const action = new ActionState();
    let finish: (text: string) => void = () => {};
    const first = action.run(() => new Promise<string>((r) => (finish = r)));
    const second = vi.fn(async () => 'second');
    expect(await action.run(second)).toBe(false);
    expect(second).not.toHaveBeenCalled();
    expect(action.busy).toBe(true);
    finish('first');
    expect(await first).toBe(true);
    expect(action.reply).toEqual({ ok: true, text: 'first' });
  });

  it('keeps the newest answer when an older read ends later, whatever either answers', async () => {
    type Outcome = { value: number } | { error: string };
    const cases: [Outcome, Outcome][] = [
      [{ value: 1 }, { value: 2 }],
      [{ error: 'old failure' }, { value: 2 }],
      [{ value: 1 }, { error: 'new failure' }],
    ];
    for (const [older, newer] of cases) {
      const pending: ((o: Outcome) => void)[] = [];
      const reading = new Reading(
        () =>
          new Promise<number>((resolve, reject) =>
            pending.push((o) => ('value' in o ? resolve(o.value) : reject(new Error(o.error)))),
          ),
      );
      const first = reading.load();
      const second = reading.load();
      pending[1](newer);
      await second;
      expect(reading.loading).toBe(false);
      pending[0](older);
      await first;
      expect(reading.value).toBe('value' in newer ? newer.value : null);
      expect(reading.error).toBe('error' in newer ? newer.error : null);
      expect(reading.loading).toBe(false);
    }
  });
});

describe('SharedAction', () => {
  it('runs only the question that waits last, then reads again whatever the outcome', async () => {
    const action = new SharedAction();
    const view = render(ActionSlot, { action, replyTestid: 'reply' });
    const first = vi.fn(async () => 'first');
    const after = vi.fn();
    action.put({ text: 'Delete A?', confirmLabel: 'Delete', work: first });
    action.put({
      text: 'Delete B?',
      confirmLabel: 'Delete',
      work: () => Promise.reject(new Error('B is in use')),
      after,
    });
    flushSync();
    expect(byRole(view, 'alertdialog')!.textContent).toContain('Delete B?');
    buttonNamed(byRole(view, 'alertdialog')!, 'Delete').click();
    await settleRounds();
    expect(first).not.toHaveBeenCalled();
    expect(after).toHaveBeenCalledTimes(1);
    expect(byRole(view, 'alert')!.textContent?.trim()).toBe('B is in use');
    // Nothing waits any more: a second confirmation runs nothing.
    expect(await action.confirm()).toBe(false);
    expect(after).toHaveBeenCalledTimes(1);
  });
});

describe('CardActions and ReadButton', () => {
  it('keep a card its own action across reads and start one read per click', async () => {
    const cards = new CardActions();
    cards.of('a').reply = { ok: true, text: 'a done' };
    expect(cards.of('a').reply?.text).toBe('a done');
    expect(cards.busyAmong(['a', 'b'])).toBe(false);

    let finish: (n: number) => void = () => {};
    const read = vi.fn(() => new Promise<number>((r) => (finish = r)));
    const reading = new Reading(read);
    const view = render(ReadButton, { reading, label: 'Scan again', busyLabel: 'Scanning…' });
    buttonNamed(view, 'Scan again').click();
    flushSync();
    const busy = buttonNamed(view, 'Scanning…');
    expect(busy.disabled).toBe(true);
    busy.click();
    expect(read).toHaveBeenCalledTimes(1);
    finish(1);
    await settleRounds();
    expect(buttonNamed(view, 'Scan again').disabled).toBe(false);
    expect(reading.value).toBe(1);
  });
});

describe('RowActions', () => {
  it('keeps each row its own reply and ignores a second run of a busy row', async () => {
    const rows = new RowActions();
    let finish: () => void = () => {};
    const first = rows.run('a', () => new Promise<string>((r) => (finish = () => r('a done'))));
    expect(await rows.run('a', async () => 'again')).toBe(false);
    await rows.run('b', () => Promise.reject(new Error('refused')));
    finish();
    expect(await first).toBe(true);
    expect(rows.replies).toEqual({
      a: { ok: true, text: 'a done' },
      b: { ok: false, text: 'refused' },
    });
  });

  it('gives every rejection one text', () => {
    expect(reasonOf(new Error('Access is denied.'))).toBe('Access is denied.');
    expect(reasonOf('  ')).toBe('Windows gave no reason');
    expect(reasonOf(undefined)).toBe('Windows gave no reason');
  });
});

interface Item {
  name: string;
  size: number;
}
const ITEMS: Item[] = [
  { name: 'beta', size: 20 },
  { name: 'Alpha', size: 300 },
  { name: 'gamma 10', size: 5 },
  { name: 'gamma 9', size: 5 },
];
const itemRow = createRawSnippet((item: () => Item) => ({
  render: () => `<tr><td>${item().name}</td><td>${item().size}</td></tr>`,
}));

function renderTable() {
  return render(DataTable, {
    rows: ITEMS,
    columns: [
      { id: 'name', title: 'Name', sort: (i: Item) => i.name },
      { id: 'size', title: 'Size', sort: (i: Item) => i.size, numeric: true },
      { id: 'none', title: 'Note' },
    ],
    key: (i: Item) => i.name,
    row: itemRow,
    label: 'Items',
    matches: (i: Item, q: string) => i.name.toLowerCase().includes(q),
    searchLabel: 'Search items',
    sort: { column: 'name', descending: false },
  });
}
const names = (view: HTMLElement) =>
  [...view.querySelectorAll('tbody tr')].map((tr) => tr.firstElementChild!.textContent);
const header = (view: HTMLElement, title: string) =>
  [...view.querySelectorAll('th')].find((th) => th.textContent?.startsWith(title))!;

describe('DataTable', () => {
  it('sorts by the clicked heading, turns on a second click, and says so to screen readers', () => {
    const view = renderTable();
    expect(names(view)).toEqual(['Alpha', 'beta', 'gamma 9', 'gamma 10']);
    expect(header(view, 'Name').getAttribute('aria-sort')).toBe('ascending');
    expect(header(view, 'Note').hasAttribute('aria-sort')).toBe(false);

    header(view, 'Size').querySelector('button')!.click();
    flushSync();
    // Equal sizes keep the order they had.
    expect(names(view)).toEqual(['gamma 10', 'gamma 9', 'beta', 'Alpha']);
    expect(header(view, 'Name').getAttribute('aria-sort')).toBe('none');
    header(view, 'Size').querySelector('button')!.click();
    flushSync();
    expect(names(view)).toEqual(['Alpha', 'beta', 'gamma 10', 'gamma 9']);
    expect(header(view, 'Size').getAttribute('aria-sort')).toBe('descending');
  });

  it('filters by the search box and counts what is shown', () => {
    const view = renderTable();
    const search = view.querySelector<HTMLInputElement>('input[type=search]')!;
    expect(search.getAttribute('aria-label')).toBe('Search items');
    search.value = '  GAMMA ';
    search.dispatchEvent(new Event('input'));
    flushSync();
    expect(names(view)).toEqual(['gamma 9', 'gamma 10']);
    expect(view.textContent).toContain('2 of 4');
    search.value = 'zzz';
    search.dispatchEvent(new Event('input'));
    flushSync();
    expect(view.querySelector('tbody')!.textContent).toContain('Nothing to show.');
  });
});

describe('DataTable with rows that share a key', () => {
  const TWICE: Item[] = [
    { name: 'same', size: 1 },
    { name: 'same', size: 2 },
    { name: 'other', size: 3 },
    { name: '1#same', size: 4 },
  ];

  it('draws every row, and hands its tools only the rows shown', () => {
    let given: () => readonly Item[] = () => [];
    const tools = createRawSnippet((shown: () => readonly Item[]) => {
      given = shown;
      return { render: () => `<span></span>` };
    });
    const view = render(DataTable, {
      rows: TWICE,
      columns: [{ id: 'name', title: 'Name', sort: (i: Item) => i.name }],
      key: (i: Item) => i.name,
      row: itemRow,
      label: 'Items',
      matches: (i: Item, q: string) => i.name.toLowerCase().includes(q),
      tools,
    });
    expect(names(view)).toEqual(['same', 'same', 'other', '1#same']);
    expect(given()).toHaveLength(4);
    const search = view.querySelector<HTMLInputElement>('input[type=search]')!;
    search.value = 'other';
    search.dispatchEvent(new Event('input'));
    flushSync();
    expect(names(view)).toEqual(['other']);
    expect(given().map((i) => i.size)).toEqual([3]);
  });

  it('makes every key unique, even against a row whose own key looks like a made one', () => {
    const keys = uniqueKeys(TWICE, (i) => i.name).map((k) => k.key);
    expect(new Set(keys).size).toBe(TWICE.length);
    expect(keys.slice(0, 3)).toEqual(['same', '1#same', 'other']);
    expect(uniqueKeys(['a', 'a', 'a'], (x) => x).map((k) => k.key)).toEqual(['a', '1#a', '2#a']);
  });
});

describe('Kit styles', () => {
  // The pages' styles are not applied in this test environment, so the rules are read as written.

  it('wrap a long word in every table and card rather than widen them', () => {
    // break-word, not anywhere: a card's table keeps its headings, figures and addresses whole.
    expect(pageCardSheet).toMatch(/^\.page-card \{[^}]*overflow-wrap: break-word;/m);
    expect(pageCardSheet).toMatch(/\.path \{[^}]*overflow-wrap: anywhere;/);
    expect(dataTableSource).toMatch(
      /\.data-table :global\(th\),\s*\.data-table :global\(td\) \{[^}]*overflow-wrap: anywhere;/,
    );
    expect(dataTableSource).toMatch(
      /\.data-table :global\(th\),\s*\.data-table :global\(\.num\) \{\s*overflow-wrap: normal;/,
    );
  });
});

describe('Tabs', () => {
  it('moves with the arrow keys, Home and End, keeping only the chosen tab in the Tab order', () => {
    const view = render(Tabs, {
      tabs: [
        { id: 'a', title: 'A' },
        { id: 'b', title: 'B' },
        { id: 'c', title: 'C' },
      ],
      selected: 'a',
      label: 'Parts',
    });
    const list = byRole(view, 'tablist')!;
    const press = (key: string) => {
      list.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true }));
      flushSync();
    };
    const chosen = () => view.querySelector('[aria-selected=true]')!.textContent?.trim();
    press('ArrowRight');
    expect(chosen()).toBe('B');
    expect(document.activeElement?.textContent?.trim()).toBe('B');
    press('End');
    press('ArrowRight');
    expect(chosen()).toBe('A');
    press('ArrowLeft');
    expect(chosen()).toBe('C');
    press('Home');
    expect(chosen()).toBe('A');
    const order = [...view.querySelectorAll('[role=tab]')].map((t) => t.getAttribute('tabindex'));
    expect(order).toEqual(['0', '-1', '-1']);
  });
});

describe('StatusBadge and ProgressLine', () => {
  it('shows on, off and checking, and nothing for an unknown state', () => {
    const cases: [boolean | undefined, boolean, string][] = [
      [true, false, 'Enabled'],
      [false, false, 'Disabled'],
      [true, true, 'Checking…'],
      [undefined, false, ''],
    ];
    for (const [state, checking, text] of cases) {
      const view = render(StatusBadge, { state, checking, on: 'Enabled', off: 'Disabled' });
      expect(view.textContent?.trim()).toBe(text);
    }
  });

  it('shows the elapsed time and cancels', () => {
    const oncancel = vi.fn();
    const view = render(ProgressLine, { label: 'Scanning', seconds: 75, percent: 40, oncancel });
    expect(view.textContent).toContain('1:15');
    // The clock stays out of what a screen reader speaks at each change.
    expect(byRole(view, 'status')!.textContent).toBe('Scanning');
    expect(view.querySelector('progress')!.value).toBe(40);
    buttonNamed(view, 'Cancel').click();
    expect(oncancel).toHaveBeenCalled();
  });
});
