import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Netmon from './Netmon.svelte';
import { setBridge } from '../../lib/bridge';
import { installBridge, settleRounds } from '../../lib/testBridge';
import type { ConnectionRow, NetmonStatus, Policy, UsageHistory } from './api';
import { ZERO_POLICY, fromBytesPerSecond, toBytesPerSecond, wholeNumber } from './units';
import { nextRates, plainWords, sparkline } from './rates';
import { netmonStatus } from './netmon.samples';

const settle = () => settleRounds(6);

const pinned: Policy = { ...ZERO_POLICY, pinned: true };

function statusReply(over: Partial<NetmonStatus> = {}): NetmonStatus {
  return netmonStatus({
    processes: [
      {
        identity: 'c:\\pin\\small.exe',
        active: true,
        pid: 300,
        name: 'small.exe',
        path: 'c:\\pin\\small.exe',
        recv_total: 1,
        send_total: 0,
        recv_today: 1,
        send_today: 0,
        policy: pinned,
        other_account: false,
      },
      {
        identity: 'c:\\big\\big.exe',
        active: false,
        pid: 200,
        name: 'big.exe',
        path: 'c:\\big\\big.exe',
        recv_total: 2999,
        send_total: 1000,
        recv_today: 2047,
        send_today: 0,
        policy: ZERO_POLICY,
        other_account: false,
      },
      {
        identity: 'unattributed',
        active: false,
        pid: 0,
        name: 'Unattributed traffic',
        path: '',
        recv_total: 0,
        send_total: 0,
        recv_today: 0,
        send_today: 0,
        policy: ZERO_POLICY,
        other_account: false,
      },
    ],
    policies: {
      'c:\\pin\\small.exe': pinned,
      'c:\\games\\': { ...ZERO_POLICY, recv_limit: 250000 },
    },
    exclude_lan: true,
    ...over,
  });
}

const history: UsageHistory = {
  dates: ['2025-03-06', '2025-03-07', '2025-03-08'],
  apps: [
    {
      path: 'c:\\big\\big.exe',
      name: 'big.exe',
      days: [
        { date: '2025-03-06', recv: 10, send: 0 },
        { date: '2025-03-07', recv: 0, send: 0 },
        { date: '2025-03-08', recv: 5, send: 5 },
      ],
      total: 20,
    },
    {
      path: 'unattributed',
      name: 'unattributed',
      days: [
        { date: '2025-03-06', recv: 1, send: 0 },
        { date: '2025-03-07', recv: 0, send: 0 },
        { date: '2025-03-08', recv: 0, send: 0 },
      ],
      total: 1,
    },
  ],
};

const connections: ConnectionRow[] = [
  {
    proto: 'TCP',
    local: '127.0.0.1:80',
    remote: '10.0.0.2:5000',
    state: 'ESTABLISHED',
    pid: 300,
    name: 'small.exe',
  },
  {
    proto: 'TCP',
    local: '0.0.0.0:443',
    remote: '0.0.0.0:0',
    state: 'LISTEN',
    pid: 4,
    name: 'System',
  },
  { proto: 'UDP', local: '0.0.0.0:53', remote: '*:*', state: 'UDP', pid: 1234, name: 'pid:1234' },
];

type Args = Record<string, unknown>;

function connect(
  over: Partial<NetmonStatus> = {},
  extra: (command: string, args: Args) => unknown = () => null,
) {
  const invoke = vi.fn(async (command: string, args?: Args) => {
    if (command === 'netmon_status' || command === 'netmon_reconcile') return statusReply(over);
    if (command === 'netmon_get_usage_range') return history;
    if (command === 'netmon_connections') return connections;
    return extra(command, args ?? {});
  });
  installBridge({ invoke });
  return invoke;
}

let app: ReturnType<typeof mount> | null = null;

async function render(connected = true) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(Netmon, { target, props: { connected } });
  flushSync();
  await settle();
  return target;
}

function button(scope: Element, label: string): HTMLButtonElement {
  const found = [...scope.querySelectorAll('button')].find((b) => b.textContent?.trim() === label);
  if (!found) throw new Error(`no button ${label}`);
  return found;
}

function type(scope: Element, name: string, value: string) {
  const field = scope.querySelector(`[name="${name}"]`) as HTMLInputElement | HTMLSelectElement;
  field.value = value;
  field.dispatchEvent(new Event(field instanceof HTMLSelectElement ? 'change' : 'input'));
  flushSync();
}

const commandCalls = (invoke: { mock: { calls: unknown[][] } }, name: string) =>
  invoke.mock.calls.filter(([command]) => command === name).map(([, args]) => args);

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
  setBridge(null);
  vi.useRealTimers();
});

describe('units', () => {
  it('takes whole numbers only and converts rates to bytes per second', () => {
    expect(wholeNumber('')).toBe(0);
    expect(wholeNumber(' 42 ')).toBe(42);
    for (const bad of ['1.5', '-1', '1e3', 'x', '99999999999999999999'])
      expect(wholeNumber(bad)).toBeNull();
    expect(toBytesPerSecond('512', 'KB/s')).toBe(524288);
    expect(toBytesPerSecond('2', 'Mbit/s')).toBe(250000);
    expect(fromBytesPerSecond(250000)).toEqual({ text: '2', unit: 'Mbit/s' });
    expect(fromBytesPerSecond(524288)).toEqual({ text: '512', unit: 'KB/s' });
    expect(fromBytesPerSecond(0)).toEqual({ text: '', unit: 'KB/s' });
  });
});

describe('Network monitor page', () => {
  it('shows the status, one row per program in the order given, and the error banner', async () => {
    connect({ error: 'Cannot save network history: Access is denied. (os error 5)' });
    const target = await render();
    expect(target.querySelector('[data-testid="netmon-error"]')?.textContent).toContain(
      'Cannot save network history',
    );
    const rows = [...target.querySelectorAll('[data-testid="program-row"]')];
    expect(rows.map((r) => r.getAttribute('data-identity'))).toEqual([
      'c:\\pin\\small.exe',
      'c:\\big\\big.exe',
      'unattributed',
    ]);
    expect(rows[0].textContent).toContain('pinned');
    expect(rows[1].textContent).toContain('3.9 KB');
    // The unattributed row has no rule controls.
    expect(rows[2].querySelectorAll('button')).toHaveLength(0);
    expect(target.querySelector('[data-folder="c:\\\\games\\\\"]')?.textContent).toContain(
      'down ≤ 244.1 KB/s',
    );
  });

  it('notes a rule that is not applied where the program runs as another account', async () => {
    const blocked: Policy = { ...ZERO_POLICY, blocked: true };
    const base = statusReply().processes;
    connect({
      processes: [
        { ...base[0], policy: blocked, other_account: true },
        { ...base[1], other_account: true },
        { ...base[2] },
      ],
    });
    const target = await render();
    const rows = [...target.querySelectorAll('[data-testid="program-row"]')];
    // The rule stays shown, with the note; a program without a rule needs none.
    expect(rows[0].textContent).toContain('blocked');
    expect(rows[0].querySelector('[data-testid="rule-not-applied"]')?.textContent).toContain(
      'another account',
    );
    expect(rows[1].querySelector('[data-testid="rule-not-applied"]')).toBeNull();
    expect(rows[2].querySelector('[data-testid="rule-not-applied"]')).toBeNull();
  });

  it('asks for the status every two seconds while shown', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const invoke = connect();
    await render();
    expect(commandCalls(invoke, 'netmon_status')).toHaveLength(1);
    vi.advanceTimersByTime(2000);
    await settle();
    vi.advanceTimersByTime(2000);
    await settle();
    expect(commandCalls(invoke, 'netmon_status')).toHaveLength(3);
    unmount(app!);
    app = null;
    vi.advanceTimersByTime(6000);
    expect(commandCalls(invoke, 'netmon_status')).toHaveLength(3);
  });

  it('saves a rule in bytes per second and refuses fractions in place', async () => {
    const invoke = connect();
    const target = await render();
    const big = target.querySelector('[data-identity="c:\\\\big\\\\big.exe"]')!;
    button(big, 'Rule…').click();
    flushSync();
    const editor = target.querySelector('[data-testid="rule-editor"]')!;
    type(editor, 'recv-limit', '1.5');
    button(editor, 'Save rule').click();
    await settle();
    expect(editor.textContent).toContain('Limits and delays are whole numbers.');
    expect(commandCalls(invoke, 'netmon_set_policy')).toHaveLength(0);

    type(editor, 'recv-limit', '2');
    type(editor, 'recv-unit', 'Mbit/s');
    type(editor, 'send-limit', '64');
    type(editor, 'send-delay', '50');
    type(editor, 'priority', 'high');
    (editor.querySelector('[name="pinned"]') as HTMLInputElement).click();
    flushSync();
    button(editor, 'Save rule').click();
    await settle();
    expect(commandCalls(invoke, 'netmon_set_policy')).toEqual([
      {
        path: 'c:\\big\\big.exe',
        policy: {
          priority: 1,
          recv_limit: 250000,
          send_limit: 65536,
          recv_delay: 0,
          send_delay: 50,
          blocked: false,
          skipped: false,
          pinned: true,
        },
      },
    ]);
    expect(editor.textContent).toContain('Rule saved.');
  });

  it('sorts the programs by their traffic and finds them by name or path', async () => {
    connect();
    const target = await render();
    const card = target.querySelector('[data-testid="netmon-programs"]')!;
    const order = () =>
      [...card.querySelectorAll('[data-testid="program-row"]')].map((r) =>
        r.getAttribute('data-identity'),
      );
    const total = [...card.querySelectorAll('th')].find((th) =>
      th.textContent?.startsWith('Total'),
    )!;
    total.querySelector('button')!.click();
    total.querySelector('button')!.click();
    flushSync();
    expect(order()).toEqual(['c:\\big\\big.exe', 'c:\\pin\\small.exe', 'unattributed']);
    const search = card.querySelector<HTMLInputElement>('input[type=search]')!;
    search.value = '\\pin\\';
    search.dispatchEvent(new Event('input'));
    flushSync();
    expect(order()).toEqual(['c:\\pin\\small.exe']);
  });

  it('asks before blocking a program, unblocks on the click and shows a refusal where the user acted', async () => {
    const sent: Args[] = [];
    let refuse = false;
    connect({}, (command, args) => {
      if (command !== 'netmon_set_blocked') return null;
      if (refuse) throw new Error('refused');
      sent.push(args);
      return null;
    });
    const target = await render();
    const programs = target.querySelector('[data-testid="netmon-programs"]')!;
    const small = () => target.querySelector('[data-identity="c:\\\\pin\\\\small.exe"]')!;
    button(small(), 'Block').click();
    await settle();
    expect(sent).toEqual([]);
    const question = programs.querySelector<HTMLElement>('[data-testid="block-question"]')!;
    expect(question.textContent).toContain('Block small.exe? Its connections are cut at once');
    button(question, 'Block').click();
    await settle();
    expect(sent).toEqual([{ path: 'c:\\pin\\small.exe', blocked: true }]);
    expect(programs.textContent).toContain('Blocked. Unblock gives it the network back.');

    refuse = true;
    button(small(), 'Block').click();
    await settle();
    button(programs.querySelector<HTMLElement>('[data-testid="block-question"]')!, 'Block').click();
    await settle();
    expect(programs.textContent).toContain('refused');
  });

  it('unblocks a blocked program on the click', async () => {
    const sent: Args[] = [];
    connect(
      {
        processes: statusReply().processes.map((p) => ({
          ...p,
          policy: { ...p.policy, blocked: true },
        })),
      },
      (command, args) => {
        if (command === 'netmon_set_blocked') sent.push(args);
        return null;
      },
    );
    const target = await render();
    const small = target.querySelector('[data-identity="c:\\\\pin\\\\small.exe"]')!;
    button(small, 'Unblock').click();
    await settle();
    expect(target.querySelector('[role=alertdialog]')).toBeNull();
    expect(sent).toEqual([{ path: 'c:\\pin\\small.exe', blocked: false }]);
  });

  it('adds folder rules only for folders, and sets the device limits and the LAN switch', async () => {
    const invoke = connect();
    const target = await render();
    const folders = target.querySelector('[data-testid="netmon-folders"]')!;
    type(folders, 'new-folder', 'C:\\Tools');
    button(folders, 'Add folder rule').click();
    flushSync();
    expect(folders.textContent).toContain('ending in \\');
    type(folders, 'new-folder', 'C:\\Tools\\');
    button(folders, 'Add folder rule').click();
    flushSync();
    const editor = folders.querySelector('[data-testid="rule-editor"]')!;
    (editor.querySelector('[name="blocked"]') as HTMLInputElement).click();
    flushSync();
    button(editor, 'Save rule').click();
    await settle();
    expect(commandCalls(invoke, 'netmon_set_policy')).toEqual([
      { path: 'C:\\Tools\\', policy: { ...ZERO_POLICY, blocked: true } },
    ]);

    const device = target.querySelector('[data-testid="netmon-device"]')!;
    type(device, 'device-recv', '512');
    type(device, 'device-recv-unit', 'KB/s');
    button(device, 'Save limits').click();
    await settle();
    expect(commandCalls(invoke, 'netmon_set_device_limits')).toEqual([
      { recvLimit: 524288, sendLimit: 0 },
    ]);
    expect(device.textContent).toContain('Limits saved.');

    (device.querySelector('[name="exclude-lan"]') as HTMLInputElement).click();
    await settle();
    expect(commandCalls(invoke, 'netmon_set_exclude_lan')).toEqual([{ exclude: false }]);
  });

  it('charts the daily usage, changes the range and clears the history after a confirmation', async () => {
    const invoke = connect();
    const target = await render();
    const card = target.querySelector('[data-testid="netmon-history"]')!;
    expect(commandCalls(invoke, 'netmon_get_usage_range')).toEqual([{ days: 7 }]);
    expect(card.querySelectorAll('g[data-date]')).toHaveLength(3);
    expect(card.querySelectorAll('g[data-date="2025-03-06"] rect')).toHaveLength(2);
    expect(card.querySelectorAll('g[data-date="2025-03-07"] rect')).toHaveLength(0);
    button(card, '90 days').click();
    await settle();
    expect(commandCalls(invoke, 'netmon_get_usage_range').at(-1)).toEqual({ days: 90 });

    button(card, 'Clear history').click();
    flushSync();
    expect(commandCalls(invoke, 'netmon_reset_usage')).toHaveLength(0);
    button(card.querySelector('[role="alertdialog"]')!, 'Clear').click();
    await settle();
    expect(commandCalls(invoke, 'netmon_reset_usage')).toHaveLength(1);
    expect(card.textContent).toContain('History cleared.');
  });

  it('filters and sorts the connection table', async () => {
    connect();
    const target = await render();
    const card = target.querySelector('[data-testid="netmon-connections"]')!;
    const names = () =>
      [...card.querySelectorAll('[data-testid="connection-row"] td:last-child')].map(
        (c) => c.textContent,
      );
    expect(names()).toEqual(['pid:1234', 'small.exe', 'System']);
    type(card, 'proto', 'TCP');
    expect(names()).toEqual(['small.exe', 'System']);
    type(card, 'state', 'LISTEN');
    expect(names()).toEqual(['System']);
    type(card, 'state', 'all');
    type(card, 'proto', 'all');
    const search = card.querySelector<HTMLInputElement>('input[type=search]')!;
    search.value = 'SMALL';
    search.dispatchEvent(new Event('input'));
    flushSync();
    expect(names()).toEqual(['small.exe']);
    expect(card.textContent).toContain('1 of 3');
    search.value = '';
    search.dispatchEvent(new Event('input'));
    flushSync();
    const stateHeading = [...card.querySelectorAll('th')].find((th) =>
      th.textContent?.startsWith('State'),
    )!;
    stateHeading.querySelector('button')!.click();
    flushSync();
    expect(names()).toEqual(['small.exe', 'System', 'pid:1234']);
    expect(stateHeading.getAttribute('aria-sort')).toBe('ascending');
    stateHeading.querySelector('button')!.click();
    flushSync();
    expect(names()).toEqual(['pid:1234', 'System', 'small.exe']);
  });
});

describe('Live rates', () => {
  it('turns counter growth between polls into per-second rates', () => {
    const first = statusReply({ stats: { ...statusReply().stats, captured: 100 } });
    const second = statusReply({
      stats: { ...statusReply().stats, captured: 700 },
      totals: [5000, 2000],
      processes: statusReply().processes.map((p) =>
        p.identity === 'c:\\big\\big.exe' ? { ...p, recv_total: 3999 } : p,
      ),
    });
    let rates = nextRates(null, first, 10_000);
    expect(rates.points).toEqual([]);
    rates = nextRates(rates, second, 12_000);
    expect(rates.points).toEqual([{ packets: 300, bytes: 1500 }]);
    expect(rates.programRates.get('c:\\big\\big.exe')).toBe(500);
    expect(rates.programRates.get('c:\\pin\\small.exe')).toBe(0);
    // A counter that fell (the program restarted) gives 0, not a negative rate.
    rates = nextRates(rates, first, 13_000);
    expect(rates.points.at(-1)).toEqual({ packets: 0, bytes: 0 });
    expect(sparkline([0, 5, 10], 100, 10)).toBe('0.0,10.0 50.0,5.0 100.0,0.0');
  });

  it('shows a failed save beside the observe-only note', async () => {
    connect({
      error:
        'Traffic is only observed here: blocks, limits and delays are counted, not enforced; Cannot save network history: Read-only file system (os error 30)',
    });
    const target = await render();
    const lines = [...target.querySelectorAll('[data-testid="netmon-error"]')].map((p) =>
      p.textContent?.trim(),
    );
    expect(lines).toHaveLength(2);
    expect(lines[0]).toContain('only watches');
    expect(lines[1]).toBe('Cannot save network history: Read-only file system (os error 30)');
  });

  it('explains the start errors in plain words', () => {
    expect(plainWords('Driver access denied — Dizor requires administrator')).toContain(
      'administrator',
    );
    expect(plainWords('WinDivert.dll not found in resources/netmon/')).toContain('reinstall');
    expect(plainWords('something else')).toBeNull();
  });
});

describe('Monitor switch', () => {
  it('reconciles on opening, shows the paused state and starts and stops', async () => {
    // The page polls the status every two seconds of real time, which a loaded machine can let
    // pass between two steps here: the fake monitor answers every poll with the state the last
    // start or stop left.
    const monitor: Partial<NetmonStatus> = {
      paused: true,
      error: 'Driver access denied — Dizor Ivuvevovaz requires the app to run as administrator',
    };
    const invoke = connect(monitor, (command) => {
      const running = command === 'netmon_start';
      Object.assign(monitor, { running, paused: !running, error: null });
      return statusReply(monitor);
    });
    const target = await render();
    expect(commandCalls(invoke, 'netmon_reconcile')).toHaveLength(1);
    expect(target.querySelector('[data-testid="netmon-switch"]')?.textContent).toContain(
      'Monitor stopped',
    );
    expect(target.querySelector('[data-testid="netmon-error-plain"]')?.textContent).toContain(
      'Restart the program as administrator',
    );
    const toggle = target.querySelector('[name="monitor-on"]') as HTMLInputElement;
    expect(toggle.checked).toBe(false);
    toggle.click();
    await settle();
    expect(commandCalls(invoke, 'netmon_start')).toHaveLength(1);
    expect(target.querySelector('[data-testid="netmon-live"]')?.textContent).toContain('Held');
    (target.querySelector('[name="monitor-on"]') as HTMLInputElement).click();
    await settle();
    expect(commandCalls(invoke, 'netmon_stop')).toHaveLength(1);
  });

  it('puts a refused switch back where the monitor says it is, beside the reason', async () => {
    connect({}, (command) => {
      if (['netmon_stop', 'netmon_set_exclude_lan'].includes(command))
        throw new Error('Access is denied.');
      return null;
    });
    const target = await render();
    for (const name of ['monitor-on', 'exclude-lan']) {
      const box = target.querySelector(`[name="${name}"]`) as HTMLInputElement;
      expect(box.checked).toBe(true);
      box.click();
      await settle();
      expect(box.checked).toBe(true);
    }
    const alerts = [...target.querySelectorAll('[role="alert"]')].map((a) => a.textContent);
    expect(alerts.filter((t) => t?.includes('Access is denied.'))).toHaveLength(2);
  });
});
