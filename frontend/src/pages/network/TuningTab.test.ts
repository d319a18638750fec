import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import TuningTab from './TuningTab.svelte';
import Network from './Network.svelte';
import { setBridge } from '../../lib/bridge';
import { installBridge, settleRounds, button } from '../../lib/testBridge';
import type { NetoptScan } from './api';

const settle = () => settleRounds(5);

function scanReply(over: Partial<NetoptScan> = {}): NetoptScan {
  return {
    items: [
      { id: 'autotuning', ok: true, current: 'Normal', optimal: 'Normal', weight: 30 },
      { id: 'throttle', ok: false, current: '0xa', optimal: '0xffffffff', weight: 15 },
      { id: 'responsiveness', ok: false, current: '20', optimal: '0-10', weight: 10 },
      { id: 'nagle', ok: false, current: 'default', optimal: 'off (1/1)', weight: 15 },
      { id: 'congestion', ok: true, current: 'cubic', optimal: 'cubic', weight: 10 },
      { id: 'ecn', ok: true, current: 'Disabled', optimal: 'optional', weight: 0 },
      { id: 'rsc', ok: true, current: 'enabled', optimal: 'enabled (throughput)', weight: 5 },
      { id: 'mtu', ok: true, current: '1500', optimal: '1500 (probe)', weight: 5 },
      { id: 'dnsnegcache', ok: true, current: '5', optimal: '≤5', weight: 5 },
    ],
    score: 58,
    active_profile: 'custom(unverified)',
    auto_game: false,
    can_apply: true,
    ...over,
  };
}

type Handler = (command: string, args?: Record<string, unknown>) => unknown;

function connect(scans: NetoptScan[], other: Handler = () => null) {
  let next = 0;
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    if (command === 'netopt_scan') return scans[Math.min(next++, scans.length - 1)];
    return other(command, args);
  });
  installBridge({ invoke });
  return invoke;
}

let app: ReturnType<typeof mount> | null = null;

async function render(connected = true, component: typeof TuningTab = TuningTab) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(component, { target, props: { connected } });
  flushSync();
  await settle();
  return target;
}

async function confirm(scope: Element, label: string, confirmLabel: string) {
  button(scope, label).click();
  flushSync();
  const question = scope.querySelector('[role="alertdialog"]')!;
  const text = question.textContent ?? '';
  button(question, confirmLabel).click();
  await settle();
  return text;
}

const calls = (invoke: { mock: { calls: unknown[][] } }) =>
  invoke.mock.calls.filter(([command]) => command !== 'netopt_scan');
const scans = (invoke: { mock: { calls: unknown[][] } }) =>
  invoke.mock.calls.filter(([command]) => command === 'netopt_scan').length;

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
  setBridge(null);
});

describe('Tuning tab', () => {
  it('shows the score, the nine checks with their sentences and the profile in force', async () => {
    connect([scanReply()]);
    const target = await render();
    expect(target.querySelector('[data-testid="net-score-value"]')?.textContent).toBe('58');
    expect(target.querySelector('[data-testid="net-profile"]')?.textContent).toBe(
      'Not changed by Orvane since it started',
    );
    const rows = target.querySelectorAll('tr[data-check]');
    expect(rows).toHaveLength(9);
    const throttle = target.querySelector('tr[data-check="throttle"]')!;
    expect([...throttle.querySelectorAll('td')].slice(1).map((c) => c.textContent)).toEqual([
      '0xa',
      '0xffffffff',
      'no',
      '15',
    ]);
    expect(throttle.textContent).toContain('0xffffffff switches the limit off');
    expect(target.querySelectorAll('[data-profile]')).toHaveLength(4);
  });

  it('without administrator rights shows a notice and no change controls', async () => {
    connect([scanReply({ can_apply: false })]);
    const target = await render();
    expect(target.querySelector('[data-testid="net-admin-notice"]')?.textContent).toContain(
      'run it as administrator',
    );
    expect(target.querySelector('[data-testid="net-profiles"]')).toBeNull();
    expect(target.querySelector('[data-testid="net-repair"]')).toBeNull();
    expect(target.querySelector('[data-testid="net-auto"]')).toBeNull();
  });

  it('applies a profile only after a confirmation that a backup comes first, then scans again', async () => {
    const invoke = connect(
      [scanReply(), scanReply({ active_profile: 'gaming', score: 100 })],
      (command) =>
        command === 'netopt_apply_profile'
          ? { applied: ['verified'], profile: 'gaming', snapshot_saved: true }
          : null,
    );
    const target = await render();
    const card = target.querySelector('[data-profile="gaming"]')!;
    button(card, 'Apply gaming').click();
    flushSync();
    const question = card.querySelector('[role="alertdialog"]')!;
    expect(question.textContent).toContain('backed up first');
    expect(calls(invoke)).toEqual([]);
    button(question, 'Apply').click();
    await settle();
    expect(calls(invoke)).toEqual([['netopt_apply_profile', { profile: 'gaming' }]]);
    expect(card.querySelector('[role="status"]')?.textContent).toContain(
      'gaming profile is in force',
    );
    expect(scans(invoke)).toBe(2);
    expect(target.querySelector('[data-testid="net-profile"]')?.textContent).toBe('Gaming');
  });

  it('shows a refusal where the user acted, and restores after confirming', async () => {
    const invoke = connect([scanReply()], (command) => {
      if (command === 'netopt_apply_profile') {
        throw new Error(
          'A previous network change was incomplete. Restore the existing backup before applying another profile.',
        );
      }
      return { applied: ['verified'], profile: 'restored', snapshot_saved: true };
    });
    const target = await render();
    const streaming = target.querySelector('[data-profile="streaming"]')!;
    const question = await confirm(streaming, 'Apply streaming', 'Apply');
    expect(question).toContain('backed up first');
    expect(streaming.querySelector('[role="alert"]')?.textContent).toContain(
      'previous network change was incomplete',
    );

    const profiles = target.querySelector('[data-testid="net-profiles"]')!;
    const restoreQuestion = await confirm(profiles, 'Restore saved settings', 'Restore');
    expect(restoreQuestion).toContain('written back and confirmed');
    expect(calls(invoke).at(-1)).toEqual(['netopt_restore_snapshot', {}]);
  });

  it('switches automatic gaming and tells when a scan finds it switched itself off', async () => {
    const invoke = connect([
      scanReply(),
      scanReply({ auto_game: true }),
      scanReply({ auto_game: false }),
    ]);
    const target = await render();
    const auto = target.querySelector('[data-testid="net-auto"]')!;
    expect(auto.textContent).toContain('more than a minute');
    const box = auto.querySelector<HTMLInputElement>('input[type="checkbox"]')!;
    box.click();
    await settle();
    expect(calls(invoke)).toEqual([['netopt_auto_game', { enable: true }]]);
    expect(target.querySelector('[data-testid="net-auto-stopped"]')).toBeNull();
    button(target, 'Scan again').click();
    await settle();
    expect(target.querySelector('[data-testid="net-auto-stopped"]')?.textContent).toContain(
      'switched itself off',
    );
  });

  it('puts the automatic gaming switch back when the change is refused', async () => {
    connect([scanReply()], () => {
      throw new Error('Access is denied.');
    });
    const target = await render();
    const auto = target.querySelector('[data-testid="net-auto"]')!;
    const box = auto.querySelector<HTMLInputElement>('input[type="checkbox"]')!;
    box.click();
    await settle();
    expect(auto.querySelector('[role="alert"]')?.textContent).toContain('Access is denied.');
    expect(box.checked).toBe(false);
  });

  it('repairs with the chosen resets and says a restart is needed', async () => {
    const invoke = connect([scanReply()], () => ({
      actions: ['flushdns', 'winsock reset'],
      reboot_required: true,
    }));
    const target = await render();
    const repair = target.querySelector('[data-testid="net-repair"]')!;
    const [winsock] = repair.querySelectorAll<HTMLInputElement>('input[type="checkbox"]');
    winsock.click();
    flushSync();
    const question = await confirm(repair, 'Repair', 'Repair');
    expect(question).toContain('Winsock catalog is reset');
    expect(question).toContain('after Windows restarts');
    expect(calls(invoke)).toEqual([['netopt_repair', { doWinsock: true, doIpReset: false }]]);
    expect(repair.querySelector('[role="status"]')?.textContent).toContain(
      'Done: flushdns, winsock reset. Restart Windows to finish the repair.',
    );
  });

  it('asks nothing of the program outside it', async () => {
    setBridge(null);
    const target = await render(false);
    expect(target.textContent).toContain('open this page inside it');
  });

  it('the Network page opens on the Tuning tab among five', async () => {
    connect([scanReply()]);
    const target = await render(true, Network as unknown as typeof TuningTab);
    expect(target.querySelectorAll('[role="tab"]')).toHaveLength(5);
    expect(target.querySelector('[data-testid="net-score"]')).not.toBeNull();
  });
});
