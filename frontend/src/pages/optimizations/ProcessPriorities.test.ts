import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ProcessPriorities from './ProcessPriorities.svelte';
import { setBridge } from '../../lib/bridge';
import { installBridge, settleRounds as settle, button } from '../../lib/testBridge';
import type { LiveEntry, PriorityList } from './priorities';
import { GAME_PROCESS as game } from './optimizations.samples';

type InvokeFn = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

function connect(invoke: InvokeFn) {
  const fn = vi.fn(invoke);
  installBridge({ invoke: fn });
  return fn;
}

const system: LiveEntry = {
  pid: 4,
  createdAt: null,
  name: 'System',
  path: null,
  priority: null,
  priorityRaw: null,
  blockedReason: 'This process is protected',
  persistent: null,
};
const tool: LiveEntry = {
  ...game,
  pid: 80,
  createdAt: '9',
  name: 'tool.exe',
  path: 'D:\\t\\tool.exe',
  priorityRaw: 256,
  priority: null,
};
const initial: PriorityList = { processes: [game, tool, system], rules: [] };

let app: ReturnType<typeof mount> | null = null;

async function render(connected = true) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(ProcessPriorities, { target, props: { connected } });
  flushSync();
  if (connected) {
    button(target, 'Show running processes').click();
    await settle();
  }
  return target;
}

const rows = (target: HTMLElement) =>
  [...target.querySelectorAll<HTMLTableRowElement>('tbody tr')].map((r) => r.dataset.pid);

function row(target: HTMLElement, pid: number): HTMLElement {
  const found = target.querySelector<HTMLElement>(`tr[data-pid="${pid}"]`);
  if (!found) throw new Error(`no row ${pid}`);
  return found;
}

function change(input: HTMLInputElement | HTMLSelectElement, value: string | boolean) {
  if (input instanceof HTMLInputElement && input.type === 'checkbox')
    input.checked = value as boolean;
  else input.value = value as string;
  input.dispatchEvent(
    new Event(input instanceof HTMLInputElement && input.type !== 'checkbox' ? 'input' : 'change', {
      bubbles: true,
    }),
  );
  flushSync();
}

afterEach(() => {
  if (app) unmount(app);
  app = null;
  setBridge(null);
  document.body.innerHTML = '';
});

describe('the processes tab', () => {
  it('lists accessible processes, hides protected ones behind the switch and searches', async () => {
    const invoke = connect(async () => initial);
    const target = await render();
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledWith('process_priority_list', {});
    expect(rows(target)).toEqual(['77', '80']);
    expect(row(target, 80).textContent).toContain('Real-time');

    const toggle = target.querySelector<HTMLInputElement>('.switch input')!;
    change(toggle, true);
    expect(rows(target)).toEqual(['77', '80', '4']);
    expect(row(target, 4).classList.contains('blocked')).toBe(true);
    expect(row(target, 4).textContent).toContain('This process is protected');
    expect(row(target, 4).querySelector('select')).toBeNull();

    const search = target.querySelector<HTMLInputElement>('input[type="search"]')!;
    change(search, 'games');
    expect(rows(target)).toEqual(['77']);
    change(search, '4');
    expect(rows(target)).toEqual(['4']);
  });

  it('sorts by the clicked heading', async () => {
    connect(async () => initial);
    const target = await render();
    change(target.querySelector<HTMLInputElement>('.switch input')!, true);
    const pid = [...target.querySelectorAll('th button')].find((b) =>
      b.textContent?.startsWith('PID'),
    ) as HTMLButtonElement;
    pid.click();
    flushSync();
    expect(rows(target)).toEqual(['4', '77', '80']);
    pid.click();
    flushSync();
    expect(rows(target)).toEqual(['80', '77', '4']);
  });

  it('sets a lasting priority with the row identity and takes the list the reply carries', async () => {
    const after: PriorityList = {
      processes: [
        { ...game, priority: 'high', priorityRaw: 128, persistent: 'high' },
        tool,
        system,
      ],
      rules: [{ executable: 'game.exe', priority: 'high', externallyChanged: false }],
    };
    const invoke = connect(async (command) =>
      command === 'process_priority_set' ? after : initial,
    );
    const target = await render();
    const r = row(target, 77);
    change(r.querySelector('select')!, 'high');
    change(r.querySelector<HTMLInputElement>('.keep input')!, true);
    button(r, 'Apply').click();
    await settle();
    expect(invoke).toHaveBeenCalledWith('process_priority_set', {
      pid: 77,
      createdAt: '17',
      priority: 'high',
      persistent: true,
    });
    const updated = row(target, 77);
    expect(updated.textContent).toContain('High now and for future starts of Game.exe.');
    expect(target.querySelector('[data-executable="game.exe"]')?.textContent).toContain('High');
  });

  it('shows a refusal in its row and asks for a refresh when the process restarted', async () => {
    connect(async (command) => {
      if (command === 'process_priority_set') {
        throw 'The process restarted. Refresh the list before applying a priority';
      }
      return initial;
    });
    const target = await render();
    button(row(target, 77), 'Apply').click();
    await settle();
    expect(row(target, 77).querySelector('.action-reply.error')?.textContent).toContain(
      'The process restarted',
    );
    expect(target.querySelector('[role="alert"]')?.textContent).toContain('Refresh the list');
  });

  it('restores a rule marked as changed outside and lists its warnings', async () => {
    const withRule: PriorityList = {
      processes: [game],
      rules: [{ executable: 'game.exe', priority: 'above_normal', externallyChanged: true }],
    };
    const invoke = connect(async (command) =>
      command === 'process_priority_restore'
        ? {
            snapshot: { processes: [game], rules: [] },
            warnings: ['90: exited or inaccessible; no live process was changed'],
          }
        : withRule,
    );
    const target = await render();
    const rule = target.querySelector<HTMLElement>('[data-executable="game.exe"]')!;
    expect(rule.textContent).toContain('changed outside Orvane');
    button(rule, 'Restore').click();
    await settle();
    expect(invoke).toHaveBeenCalledWith('process_priority_restore', { executable: 'game.exe' });
    expect(target.querySelector('[data-executable="game.exe"]')).toBeNull();
    expect(target.querySelector('[data-warnings="game.exe"]')?.textContent).toContain(
      '90: exited or inaccessible; no live process was changed',
    );
  });

  it('calls nothing outside the program', async () => {
    const invoke = connect(async () => initial);
    const target = await render(false);
    expect(invoke).not.toHaveBeenCalled();
    expect(target.textContent).toContain('when this page runs inside Orvane Davov');
  });
});
