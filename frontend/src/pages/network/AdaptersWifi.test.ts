import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import AdaptersTab from './AdaptersTab.svelte';
import WifiTab from './WifiTab.svelte';
import { setBridge } from '../../lib/bridge';
import { handlerTable, installBridge, settleRounds, button } from '../../lib/testBridge';
import { isIpAddress, type PhysicalAdapter, type WifiBands } from './adapters';

const settle = () => settleRounds(6);

function adapter(over: Partial<PhysicalAdapter> = {}): PhysicalAdapter {
  return {
    name: 'Ethernet',
    description: 'Intel(R) Ethernet I219-V',
    if_index: 7,
    kind: 'ethernet',
    enabled: true,
    connected: true,
    link_mbps: 1000,
    gateway: '192.168.1.1',
    carries_internet: true,
    ...over,
  };
}

const config = {
  name: 'Intel(R) Ethernet I219-V',
  adapter_type: 'ethernet',
  status: 'connected',
  ip: '192.168.1.20',
  subnet_mask: '255.255.255.0',
  dns_servers: ['1.1.1.1', '1.0.0.1'],
  gateway: '192.168.1.1',
  dhcp_enabled: true,
  speed: 1000,
  signal: 100,
};

let app: ReturnType<typeof mount> | null = null;

async function render(component: typeof AdaptersTab | typeof WifiTab) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(component, { target, props: { connected: true } });
  flushSync();
  await settle();
  return target;
}

function toggle(target: Element, index: number) {
  const box = target.querySelector(
    `tr[data-adapter="${index}"] input[type="checkbox"]`,
  ) as HTMLInputElement;
  box.click();
  flushSync();
}

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
  setBridge(null);
});

describe('address rule', () => {
  it('accepts the standard forms only, as the program does', () => {
    for (const good of ['8.8.8.8', '::1', '2001:db8::1', '::ffff:1.2.3.4', '1:2:3:4:5:6:7:8'])
      expect(isIpAddress(good), good).toBe(true);
    for (const bad of [
      '1.1.1.1 ',
      '8.8.8.8;x',
      '01.1.1.1',
      '1.1.1',
      'fe80::1%eth0',
      '::/0',
      '1::2::3',
      '',
    ])
      expect(isIpAddress(bad), bad).toBe(false);
  });
});

describe('Adapters tab', () => {
  function connect(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
    const invoke = handlerTable({
      get_physical_adapters: () => [
        adapter(),
        adapter({
          name: 'Wi-Fi',
          if_index: 5,
          kind: 'wifi',
          connected: false,
          carries_internet: false,
          description: 'Intel Wi-Fi 6',
          gateway: '',
        }),
        adapter({
          name: 'eth1',
          if_index: 9,
          description: 'e1000e',
          link_mbps: 100,
          gateway: '',
          carries_internet: false,
        }),
      ],
      get_network_adapters: () => [config, { ...config, name: 'eth1', ip: '10.0.0.5' }],
      get_optimizations_status: () => ({ dns_cloudflare: true, dns_google: false }),
      ...extra,
    });
    installBridge({ invoke });
    return invoke;
  }

  it('lists the adapters with kind, state, speed, gateway and the internet mark, and the configuration', async () => {
    connect();
    const target = await render(AdaptersTab);
    const wired = target.querySelector('tr[data-adapter="7"]')!;
    expect(wired.textContent).toContain('internet');
    expect(wired.textContent).toContain('1000 Mbit/s');
    expect(wired.textContent).toContain('Wired');
    const wifi = target.querySelector('tr[data-adapter="5"]')!;
    expect(wifi.textContent).toContain('not connected');
    expect(wifi.querySelector('[data-testid="internet-mark"]')).toBeNull();
    const row = target.querySelector('tr[data-config="192.168.1.20"]')!;
    expect(row.textContent).toContain('255.255.255.0');
    expect(row.textContent).toContain('1.1.1.1, 1.0.0.1');
    expect(row.textContent).toContain('1000 Mbit/s'); // from the physical list
    // A configuration named by its interface, as the Linux host lists it.
    expect(target.querySelector('tr[data-config="10.0.0.5"]')?.textContent).toContain('100 Mbit/s');
    expect(target.querySelector('[data-preset="dns_cloudflare"]')?.textContent).toContain('active');
  });

  it('asks before switching off, says when the internet goes, and asks again on CONFIRM_DISCONNECT', async () => {
    const calls: Record<string, unknown>[] = [];
    connect({
      get_physical_adapters: () => [adapter({ carries_internet: false })],
      set_adapter_enabled: (args) => {
        calls.push(args);
        if (!args.confirmDisconnect) throw new Error('CONFIRM_DISCONNECT');
        return [adapter({ enabled: true })]; // Windows has not switched it yet
      },
    });
    const target = await render(AdaptersTab);
    toggle(target, 7);
    let question = target.querySelector('[role="alertdialog"]')!;
    expect(question.textContent).not.toContain('internet connection');
    expect(calls).toHaveLength(0);
    button(question, 'Switch off').click();
    await settle();
    expect(calls).toEqual([{ ifIndex: 7, enabled: false, confirmDisconnect: false }]);
    question = target.querySelector('[role="alertdialog"]')!;
    expect(question.textContent).toContain("carries this computer's internet connection");
    button(question, 'Switch off').click();
    await settle();
    expect(calls[1]).toEqual({ ifIndex: 7, enabled: false, confirmDisconnect: true });
    expect(target.textContent).toContain('Windows has not switched Ethernet off yet');
  });

  it('switches on without asking and cancels without a call', async () => {
    const set = vi.fn((args: Record<string, unknown>) => [
      adapter({ if_index: 5, enabled: args.enabled as boolean }),
    ]);
    connect({
      get_physical_adapters: () => [
        adapter({ if_index: 5, enabled: false, connected: false, carries_internet: false }),
      ],
      set_adapter_enabled: set,
    });
    const target = await render(AdaptersTab);
    toggle(target, 5);
    await settle();
    expect(set).toHaveBeenCalledWith({ ifIndex: 5, enabled: true, confirmDisconnect: false });
    expect(target.textContent).toContain('Ethernet is on.');
    toggle(target, 5);
    button(target.querySelector('[role="alertdialog"]')!, 'Cancel').click();
    flushSync();
    expect(set).toHaveBeenCalledTimes(1);
  });

  it('asks before a preset or a custom pair, and checks the pair before sending it', async () => {
    const dns = vi.fn(() => ({
      success: true,
      message: 'DNS settings updated',
      needs_reboot: false,
    }));
    const invoke = connect({ apply_dns: dns });
    const target = await render(AdaptersTab);
    button(target, 'Use Google').click();
    await settle();
    expect(dns).not.toHaveBeenCalled();
    const question = () => target.querySelector<HTMLElement>('[role=alertdialog]')!;
    expect(question().textContent).toContain('8.8.8.8 and 8.8.4.4 (Google)');
    expect(question().textContent).toContain('those given by DHCP too');
    button(question(), 'Use Google').click();
    await settle();
    expect(dns).toHaveBeenCalledWith({ primary: '8.8.8.8', secondary: '8.8.4.4' });
    expect(target.textContent).toContain('DNS settings updated');
    const [primary, secondary] = [
      ...target.querySelectorAll('.custom input'),
    ] as HTMLInputElement[];
    primary.value = '9.9.9.9 ';
    primary.dispatchEvent(new Event('input'));
    secondary.value = '149.112.112.112';
    secondary.dispatchEvent(new Event('input'));
    flushSync();
    expect(target.textContent).toContain('The primary server is not an IPv4 or IPv6 address.');
    expect(button(target, 'Use these servers').disabled).toBe(true);
    primary.value = '9.9.9.9';
    primary.dispatchEvent(new Event('input'));
    flushSync();
    button(target, 'Use these servers').click();
    await settle();
    expect(dns).toHaveBeenCalledTimes(1);
    button(question(), 'Use custom').click();
    await settle();
    expect(dns).toHaveBeenLastCalledWith({ primary: '9.9.9.9', secondary: '149.112.112.112' });
    expect(
      invoke.mock.calls.filter(([c]) => c === 'get_optimizations_status').length,
    ).toBeGreaterThan(1);
  });
});

describe('Wi-Fi tab', () => {
  const bands = (over: Partial<WifiBands> = {}): WifiBands => ({
    has_wifi: true,
    service_stopped: false,
    location_blocked: false,
    link: {
      interface: 'Wi-Fi',
      ssid: 'HomeNet',
      bssid: 'aa:bb:cc:dd:ee:01',
      band: '5',
      channel: 36,
      radio: '802.11ax',
      signal: 92,
      rssi: -48,
      rx_mbps: 866.7,
      tx_mbps: 780,
      connected: true,
    },
    bands: [
      {
        band: '2.4',
        connected: false,
        best_signal: 60,
        best_channel: 6,
        same_ssid_count: 1,
        networks_visible: 7,
      },
      {
        band: '5',
        connected: true,
        best_signal: 92,
        best_channel: 44,
        same_ssid_count: 2,
        networks_visible: 3,
      },
      {
        band: '6',
        connected: false,
        best_signal: null,
        best_channel: null,
        same_ssid_count: 0,
        networks_visible: 0,
      },
    ],
    ...over,
  });

  it('shows the link and the three bands', async () => {
    installBridge({ invoke: handlerTable({ get_wifi_bands: () => bands() }) });
    const target = await render(WifiTab);
    expect(target.querySelector('[data-testid="wifi-link"]')?.textContent).toContain('HomeNet');
    expect(target.textContent).toContain('92% (-48 dBm)');
    const card = target.querySelector('[data-testid="wifi-bands"]')!;
    expect(card.querySelector('h2')?.textContent).toBe('Bands');
    expect(card.getAttribute('aria-labelledby')).toBe(card.querySelector('h2')?.id);
    const five = card.querySelector('[data-band="5"]')!;
    expect(five.textContent).toContain('in use');
    expect(five.textContent).toContain('92%, channel 44');
    expect(target.querySelector('[data-band="6"]')?.textContent).toContain('—');
  });

  it('names a stopped service, and offers the location settings when the scan is blocked', async () => {
    installBridge({
      invoke: handlerTable({
        get_wifi_bands: () => bands({ has_wifi: false, service_stopped: true, link: null }),
      }),
    });
    let target = await render(WifiTab);
    expect(target.querySelector('[data-testid="wifi-none"]')?.textContent).toContain(
      'WLAN service',
    );
    expect(target.querySelector('[data-testid="wifi-bands"]')).toBeNull();
    unmount(app!);
    app = null;
    const open = vi.fn(() => null);
    installBridge({
      invoke: handlerTable({
        get_wifi_bands: () => bands({ location_blocked: true, link: null }),
        open_location_settings: open,
      }),
    });
    target = await render(WifiTab);
    button(
      target.querySelector('[data-testid="wifi-location"]')!,
      'Open location settings',
    ).click();
    await settle();
    expect(open).toHaveBeenCalled();
  });

  it('says what the stability test sends, shows progress and its results', async () => {
    let finish: (value: unknown) => void = () => {};
    installBridge({
      invoke: handlerTable({
        get_wifi_bands: () => bands(),
        run_wifi_stability_test: () => new Promise((resolve) => (finish = resolve)),
      }),
    });
    const target = await render(WifiTab);
    expect(target.querySelector('[data-testid="wifi-traffic"]')?.textContent).toContain('25 pings');
    button(target, 'Run the stability test').click();
    await settle();
    expect(target.querySelector('progress')).not.toBeNull();
    finish({
      band: '5',
      ssid: 'HomeNet',
      channel: 36,
      gateway: '192.168.1.1',
      sent: 25,
      received: 24,
      avg_ms: 3.3,
      min_ms: 2,
      max_ms: 5,
      jitter_ms: 2.5,
      loss_pct: 4,
      signal_min: 79,
      signal_max: 81,
      signal_avg: 80,
      roamed: true,
      dropped: false,
      wired_same_gateway: true,
      duration_s: 12.4,
    });
    await settle();
    const result = target.querySelector('[data-testid="wifi-result"]')!;
    expect(result.textContent).toContain('24 of 25 (4% lost)');
    expect(result.textContent).toContain('jitter 2.5 ms');
    expect(result.textContent).toContain('roamed to another access point');
    expect(target.querySelector('progress')).toBeNull();
  });

  it('offers no stability test where the Wi-Fi cannot be read or there is none', async () => {
    for (const read of [
      () => {
        throw new Error('netsh.exe could not be started: not found');
      },
      () => bands({ has_wifi: false, link: null }),
    ]) {
      installBridge({ invoke: handlerTable({ get_wifi_bands: read }) });
      const target = await render(WifiTab);
      expect(button(target, 'Run the stability test').disabled).toBe(true);
      expect(target.querySelector('[data-testid=wifi-stability-off]')).not.toBeNull();
      target.remove();
    }
  });

  it('shows the reason when the test fails', async () => {
    installBridge({
      invoke: handlerTable({
        get_wifi_bands: () => bands(),
        run_wifi_stability_test: () => {
          throw new Error('A stability test is already running');
        },
      }),
    });
    const target = await render(WifiTab);
    button(target, 'Run the stability test').click();
    await settle();
    expect(target.textContent).toContain('A stability test is already running');
  });
});
