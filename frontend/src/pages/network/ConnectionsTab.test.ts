import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ConnectionsTab from './ConnectionsTab.svelte';
import { installBridge, settleRounds } from '../../lib/testBridge';
import {
  groupByHub,
  isPingableHost,
  linkSpeed,
  pcieBelowMax,
  pcieLink,
  type ConnectionsInfo,
} from './connections';

const settle = () => settleRounds(5);

const inventory: ConnectionsInfo = {
  network: [
    {
      name: 'Wi-Fi',
      description: 'Intel AX210',
      kind: 'wifi',
      connected: true,
      rx_bps: 1201000000,
      tx_bps: 866700000,
      wifi_standard: '802.11ax',
    },
    {
      name: 'Ethernet',
      description: 'Realtek',
      kind: 'ethernet',
      connected: false,
      rx_bps: 0,
      tx_bps: 0,
      wifi_standard: null,
    },
  ],
  usb_controllers: [{ name: 'USB 3.20 eXtensible Host Controller', kind: 'usb3', version: '3.2' }],
  usb_devices: [
    { name: 'Flash Drive', class: 'USB', port: null, hub: null },
    { name: 'Keyboard', class: 'Keyboard', port: 3, hub: 1 },
    { name: 'Mouse', class: 'HIDClass', port: 1, hub: 1 },
    { name: 'Webcam', class: 'Camera', port: 2, hub: 2 },
  ],
  pcie: [
    { name: 'GPU', class: 'Display', current_gen: 3, current_width: 8, max_gen: 4, max_width: 16 },
    {
      name: 'NVMe',
      class: 'SCSIAdapter',
      current_gen: 4,
      current_width: 4,
      max_gen: 4,
      max_width: 4,
    },
  ],
  displays: null,
};

let app: ReturnType<typeof mount> | null = null;

async function render(
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>,
) {
  installBridge({ invoke: vi.fn(invoke) });
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(ConnectionsTab, { target, props: { connected: true } });
  flushSync();
  await settle();
  return target;
}

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
});

function typeHost(target: Element, value: string) {
  const input = target.querySelector<HTMLInputElement>('[data-testid="ping-box"] input')!;
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

function pingButton(target: Element) {
  return target.querySelector<HTMLButtonElement>('[data-testid="ping-box"] button')!;
}

describe('connections helpers', () => {
  it('applies the program host rule', () => {
    for (const ok of ['1.1.1.1', 'example.com', 'fe80::1', 'a-b'])
      expect(isPingableHost(ok), ok).toBe(true);
    for (const bad of ['', '-t', 'a b', 'x"y', 'h/q', 'é.fr'])
      expect(isPingableHost(bad), bad).toBe(false);
  });

  it('writes links, speeds and hub groups', () => {
    expect(pcieLink(inventory.pcie![0])).toBe('Gen 3 of 4, x8 of x16');
    expect(pcieBelowMax(inventory.pcie![0])).toBe(true);
    expect(pcieBelowMax(inventory.pcie![1])).toBe(false);
    expect(
      pcieLink({
        name: '',
        class: '',
        current_gen: null,
        current_width: null,
        max_gen: 4,
        max_width: 4,
      }),
    ).toBe('up to Gen 4, up to x4');
    expect(linkSpeed(1201000000)).toBe('1.2 Gbit/s');
    expect(linkSpeed(866700000)).toBe('866.7 Mbit/s');
    const groups = groupByHub(inventory.usb_devices!);
    expect(groups.map((g) => [g.hub, g.devices.map((d) => d.name)])).toEqual([
      [1, ['Mouse', 'Keyboard']],
      [2, ['Webcam']],
      [null, ['Flash Drive']],
    ]);
  });
});

describe('ConnectionsTab', () => {
  it('shows the five sections, a failed probe and an empty one', async () => {
    const target = await render(async (command) => {
      if (command === 'get_connections_info') return { ...inventory, usb_controllers: [] };
      throw new Error(`unexpected ${command}`);
    });
    const section = (name: string) => target.querySelector(`[data-section="${name}"]`)!;
    expect(section('network').textContent).toContain('802.11ax');
    expect(section('network').textContent).toContain('1.2 Gbit/s');
    expect(section('usb_controllers').querySelector('[data-state="empty"]')?.textContent).toBe(
      'None found.',
    );
    expect(section('displays').querySelector('[data-state="failed"]')?.textContent).toBe(
      'Could not be read.',
    );
    expect([...section('usb_devices').querySelectorAll('h3')].map((h) => h.textContent)).toEqual([
      'Hub 1',
      'Hub 2',
      'Hub not reported',
    ]);
    const gpu = section('pcie').querySelector('tbody tr')!;
    expect(gpu.classList.contains('below')).toBe(true);
    expect(gpu.textContent).toContain('Gen 3 of 4, x8 of x16');
  });

  it('refreshes with a loading state', async () => {
    let release: (value: ConnectionsInfo) => void = () => {};
    let calls = 0;
    const target = await render((command) => {
      if (command !== 'get_connections_info') throw new Error(command);
      calls += 1;
      return calls === 1
        ? Promise.resolve(inventory)
        : new Promise((resolve) => (release = resolve));
    });
    const refresh = [...target.querySelectorAll('button')].find(
      (b) => b.textContent?.trim() === 'Refresh',
    )!;
    refresh.click();
    flushSync();
    expect(refresh.textContent?.trim()).toBe('Reading…');
    expect(refresh.disabled).toBe(true);
    release({ ...inventory, network: [] });
    await settle();
    expect(refresh.textContent?.trim()).toBe('Refresh');
    expect(target.querySelector('[data-section="network"] [data-state="empty"]')).not.toBeNull();
  });

  it('pings only hosts the program accepts and shows each outcome in place', async () => {
    const pinged: unknown[] = [];
    const answers: Record<string, unknown> = {
      '8.8.8.8': { host: '8.8.8.8', time: 14, status: 'success' },
      '10.9.9.9': { host: '10.9.9.9', time: 1000, status: 'timeout' },
      'nowhere.invalid': { host: 'nowhere.invalid', time: 0, status: 'error' },
    };
    const target = await render(async (command, args) => {
      if (command === 'get_connections_info') return inventory;
      if (command === 'execute_ping_test') {
        pinged.push(args?.host);
        return answers[String(args?.host)];
      }
      throw new Error(command);
    });
    typeHost(target, '-t 8.8.8.8');
    expect(pingButton(target).disabled).toBe(true);
    expect(target.querySelector('[data-testid="ping-host-rule"]')).not.toBeNull();
    for (const [host, status, text] of [
      ['8.8.8.8', 'success', '8.8.8.8: 14 ms'],
      ['10.9.9.9', 'timeout', 'timed out'],
      ['nowhere.invalid', 'error', 'could not be run'],
    ]) {
      typeHost(target, host);
      target
        .querySelector('form')!
        .dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
      await settle();
      const result = target.querySelector('[data-testid="ping-result"]')!;
      expect(result.getAttribute('data-status')).toBe(status);
      expect(result.textContent).toContain(text);
    }
    expect(pinged).toEqual(['8.8.8.8', '10.9.9.9', 'nowhere.invalid']);
  });
});
