import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ControllersTab from './ControllersTab.svelte';
import type {
  ControllerSnapshot,
  ControllerState,
  ControllerStatus,
  Profile,
  StickCalibration,
} from './controllerApi';
import { connectionText, defaultProfile, profileProblem, stickPoint } from './controller';
import { CommandError } from '../../lib/bridge';
import { handlerTable, installBridge, type Handler } from '../../lib/testBridge';
import { IDLE_OUTPUT as IDLE, padState as pad } from './input.samples';

const settle = () => new Promise((r) => setTimeout(r, 0));

function snapshotOf(state: ControllerState, lit: number[]): ControllerSnapshot {
  return {
    raw: state,
    left: state.left,
    right: state.right,
    mappedButtons: Array.from({ length: 14 }, (_, i) => lit.includes(i + 1)),
    output: IDLE,
  };
}

function connect(handlers: Record<string, Handler>) {
  const invoke = handlerTable({
    controller_list: () => [],
    controller_profiles: () => [defaultProfile()],
    controller_environment: () => ({ vjoyInstalled: false, output: IDLE }),
    ...handlers,
  });
  installBridge({ invoke });
  return invoke;
}

let app: ReturnType<typeof mount> | null = null;

async function render(connected = true) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(ControllersTab, { target, props: { connected } });
  flushSync();
  await settle();
  await settle();
  flushSync();
  return target;
}

async function act(fn: () => void) {
  fn();
  flushSync();
  await settle();
  await settle();
  flushSync();
}

const byTest = (target: HTMLElement, id: string) => [
  ...target.querySelectorAll<HTMLElement>(`[data-testid=${id}]`),
];

function type(input: HTMLInputElement, value: string) {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
  vi.useRealTimers();
});

describe('controller words', () => {
  it('names connections, checks profiles and places sticks', () => {
    expect(connectionText({ kind: 'xinput', bluetooth: false })).toBe('XInput');
    expect(connectionText({ kind: 'ps5', bluetooth: true })).toBe('Bluetooth');
    expect(connectionText({ kind: 'ps4', bluetooth: false })).toBe('USB');
    const p = defaultProfile();
    expect(profileProblem(p)).toBeNull();
    expect(profileProblem({ ...p, id: 'a'.repeat(49) })).toBe('Invalid profile ID');
    expect(profileProblem({ ...p, id: '../x' })).toBe('Invalid profile ID');
    expect(profileProblem({ ...p, name: '   ' })).toBe('Invalid profile name');
    expect(profileProblem({ ...p, name: 'a\tb' })).toBe('Invalid profile name');
    expect(profileProblem({ ...p, name: 'é'.repeat(50) })).toBeNull();
    expect(profileProblem({ ...p, name: 'é'.repeat(51) })).toBe('Invalid profile name');
    expect(stickPoint([0, 1], 100)).toEqual({ x: 50, y: 4 }); // up is up on screen
    expect(stickPoint([Number.NaN, -2], 100)).toEqual({ x: 50, y: 96 });
  });
});

describe('controllers tab', () => {
  it('lists the pads by slot 1 to 8 and says when none is connected', async () => {
    connect({
      controller_list: () => [
        pad({}),
        pad({ slot: 5, kind: 'ps5', name: 'DualSense (PS5)', bluetooth: true }),
      ],
      controller_snapshot: () => snapshotOf(pad({}), []),
    });
    const target = await render();
    expect(byTest(target, 'pad').map((p) => p.parentElement!.textContent!.trim())).toEqual([
      'Slot 1: Xbox / XInput · XInput',
      'Slot 6: DualSense (PS5) · Bluetooth',
    ]);

    unmount(app!);
    document.body.innerHTML = '';
    connect({});
    const empty = await render();
    expect(byTest(empty, 'pads-empty')).toHaveLength(1);
    expect(byTest(empty, 'vjoy-missing')[0].textContent).toMatch(
      /Install the official 64-bit vJoy/,
    );
  });

  it('shows the chosen pad live about 20 times a second', async () => {
    vi.useFakeTimers();
    const moved = pad({ left: [0, 1], triggers: [0.5, 1], buttons: 0x1000 });
    const snapshot = vi.fn((args: Record<string, unknown>) => {
      expect(args.slot).toBe(0);
      expect((args.profile as Profile).id).toBe('default');
      return snapshotOf(moved, [1, 7]);
    });
    connect({ controller_list: () => [pad({})], controller_snapshot: snapshot });
    const target = document.body.appendChild(document.createElement('div'));
    app = mount(ControllersTab, { target, props: { connected: true } });
    await vi.advanceTimersByTimeAsync(1000);
    flushSync();
    expect(snapshot.mock.calls.length).toBeGreaterThanOrEqual(15);
    expect(snapshot.mock.calls.length).toBeLessThanOrEqual(21);
    const lit = byTest(target, 'mapped-button').map((b) => b.classList.contains('lit'));
    expect(lit.filter(Boolean)).toHaveLength(2);
    expect(lit[0] && lit[6]).toBe(true);
    expect(byTest(target, 'raw-left')[0].getAttribute('cy')).toBe('4');
    expect(byTest(target, 'trigger').map((t) => (t as HTMLProgressElement).value)).toEqual([
      0.5, 1,
    ]);
  });

  it('keeps the live view while a profile id or name is half typed', async () => {
    vi.useFakeTimers();
    const sent: Profile[] = [];
    connect({
      controller_list: () => [pad({})],
      controller_snapshot: (args) => {
        sent.push(args.profile as Profile);
        return snapshotOf(pad({}), []);
      },
    });
    const target = document.body.appendChild(document.createElement('div'));
    app = mount(ControllersTab, { target, props: { connected: true } });
    await vi.advanceTimersByTimeAsync(100);
    type(byTest(target, 'profile-id')[0] as HTMLInputElement, 'fps aim');
    type(byTest(target, 'profile-name')[0] as HTMLInputElement, ' ');
    type(byTest(target, 'left-deadzone')[0] as HTMLInputElement, '0.2');
    sent.length = 0;
    await vi.advanceTimersByTimeAsync(200);
    flushSync();
    expect(sent.length).toBeGreaterThan(0);
    expect(sent.at(-1)).toMatchObject({ id: 'default', name: 'Default', left: { deadzone: 0.2 } });
    expect(byTest(target, 'raw-left')).toHaveLength(1);
  });

  it('shows the rules before saving and lists the saved profile', async () => {
    let saved: Profile | null = null;
    const invoke = connect({
      controller_save_profile: (args) => {
        saved = args.profile as Profile;
        return null;
      },
      controller_profiles: () => (saved ? [saved] : [defaultProfile()]),
    });
    const target = await render();
    const save = byTest(target, 'save-profile')[0] as HTMLButtonElement;
    await act(() => type(byTest(target, 'profile-id')[0] as HTMLInputElement, 'fps aim'));
    expect(byTest(target, 'profile-problem')[0].textContent).toBe('Invalid profile ID');
    expect(save.disabled).toBe(true);
    await act(() => type(byTest(target, 'profile-id')[0] as HTMLInputElement, 'fps-aim'));
    await act(() => type(byTest(target, 'profile-name')[0] as HTMLInputElement, 'FPS aim'));
    const deadzone = byTest(target, 'left-deadzone')[0] as HTMLInputElement;
    expect([deadzone.min, deadzone.max]).toEqual(['0', '0.4']);
    await act(() => type(deadzone, '0.2'));
    const map = byTest(target, 'map-choice')[1] as HTMLSelectElement;
    await act(() => {
      map.value = '0';
      map.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await act(() => save.click());
    expect(invoke).toHaveBeenCalledWith('controller_save_profile', expect.anything());
    expect(saved!.id).toBe('fps-aim');
    expect(saved!.left.deadzone).toBe(0.2);
    expect(saved!.buttons[1]).toBe(0);
    expect(byTest(target, 'profile-reply')[0].textContent).toMatch(/Saved "FPS aim"/);
    expect(byTest(target, 'stored-profile').map((b) => b.textContent!.trim())).toEqual(['FPS aim']);
  });

  it('calibrates for 3 seconds and copies the values into the profile', async () => {
    const result: StickCalibration = {
      left: { center: [0.05, -0.02], deadzone: 0.07, peakJitter: 0.05, samples: 300 },
      right: { center: [0, 0], deadzone: 0.02, peakJitter: 0, samples: 300 },
    };
    let finish: (v: StickCalibration) => void = () => {};
    let saved: Profile | null = null;
    connect({
      controller_list: () => [pad({})],
      controller_snapshot: () => snapshotOf(pad({}), []),
      controller_calibrate: () => new Promise<StickCalibration>((r) => (finish = r)),
      controller_save_profile: (args) => {
        saved = args.profile as Profile;
        return null;
      },
    });
    const target = await render();
    await act(() => byTest(target, 'calibrate')[0].click());
    expect(byTest(target, 'calibration-progress')).toHaveLength(1);
    await act(() => finish(result));
    expect(byTest(target, 'calibration')[0].textContent).toMatch(/0\.05, -0\.02/);
    await act(() => byTest(target, 'use-calibration')[0].click());
    await act(() => byTest(target, 'save-profile')[0].click());
    expect(saved!.left.center).toEqual([0.05, -0.02]);
    expect(saved!.left.deadzone).toBe(0.07);
  });

  it('starts and stops the virtual output and shows its last error', async () => {
    const running: ControllerStatus = {
      running: true,
      slot: 0,
      device: 3,
      error: null,
      profile: defaultProfile(),
    };
    let refuse = false;
    let current = IDLE; // what the program's status is; the live view shows it too
    const invoke = connect({
      controller_list: () => [pad({})],
      controller_snapshot: () => ({ ...snapshotOf(pad({}), []), output: current }),
      controller_environment: () => ({ vjoyInstalled: true, output: IDLE }),
      controller_start: () => {
        if (refuse) {
          throw new CommandError(
            'controller_start',
            'The selected vJoy device is missing or already in use',
          );
        }
        current = running;
        return running;
      },
      controller_stop: () => (current = { ...IDLE, error: 'Controller disconnected' }),
    });
    const target = await render();
    const device = byTest(target, 'vjoy-device')[0] as HTMLSelectElement;
    expect(device.options).toHaveLength(16);
    await act(() => {
      device.value = '3';
      device.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await act(() => byTest(target, 'output-start')[0].click());
    expect(invoke).toHaveBeenCalledWith('controller_start', {
      slot: 0,
      device: 3,
      profile: defaultProfile(),
    });
    expect(byTest(target, 'output-status')[0].textContent).toMatch(/vJoy device 3 from Slot 1/);
    await act(() => byTest(target, 'output-stop')[0].click());
    expect(byTest(target, 'output-last-error')[0].textContent).toMatch(/Controller disconnected/);

    refuse = true;
    await act(() => byTest(target, 'output-start')[0].click());
    expect(byTest(target, 'output-reply')[0].textContent).toMatch(/already in use/);
    expect(byTest(target, 'output-reply')[0].getAttribute('role')).toBe('alert');
  });
});
