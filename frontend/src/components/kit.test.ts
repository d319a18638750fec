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
import { CardActions, RowActions, SharedAction } from './actions.svelte';
import { reasonOf } from './errors';
import { settleRounds } from '../lib/testBridge';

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
