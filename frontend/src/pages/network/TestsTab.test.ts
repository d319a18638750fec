import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import TestsTab from './TestsTab.svelte';
import Network from './Network.svelte';
import { setBridge } from '../../lib/bridge';
import { installBridge, settleRounds } from '../../lib/testBridge';
import { httpsOrigin, type BloatTest, type SpeedProgress } from './testsApi';
import { MTU_PROBE } from './network.samples';

const { plots } = vi.hoisted(() => ({ plots: [] as { data: (number | null)[][] }[] }));

vi.mock('uplot', () => ({
  default: class {
    data: (number | null)[][];
    constructor(_opts: unknown, data: (number | null)[][]) {
      this.data = data;
      plots.push(this);
    }
    setData(data: (number | null)[][]) {
      this.data = data;
    }
    setSize() {}
    destroy() {}
  },
}));

const settle = () => settleRounds(6);

type Handler = (args: Record<string, unknown>) => unknown;

function connect(
  handlers: Record<string, Handler>,
  store: Record<string, unknown> = {
    speedTestOrigin: 'https://speed.example',
    bloatServer: 'https://files.example',
  },
) {
  const listeners = new Map<string, (payload: unknown) => void>();
  const unlistened: string[] = [];
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    const handler =
      handlers[command] ?? (command === 'netopt_interfaces' ? () => [['Ethernet', 1500]] : null);
    if (!handler) throw new Error(`unexpected ${command}`);
    return handler(args ?? {});
  });
  const shell = vi.fn(async (op: string, args?: Record<string, unknown>) => {
    const key = String(args?.key);
    if (op === 'store:get') return store[key] ?? null;
    if (op === 'store:set') store[key] = args?.value;
    return null;
  });
  const listen = vi.fn(async (event: string, handler: (payload: unknown) => void) => {
    listeners.set(event, handler);
    return async () => {
      unlistened.push(event);
      listeners.delete(event);
    };
  });
  installBridge({ invoke, shell, listen });
  return { invoke, shell, listen, listeners, unlistened, store };
}

let app: ReturnType<typeof mount> | null = null;

async function render(connected = true) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(TestsTab, { target, props: { connected } });
  flushSync();
  await settle();
  return target;
}

function button(scope: Element, label: string): HTMLButtonElement {
  const found = [...scope.querySelectorAll('button')].find((b) => b.textContent?.trim() === label);
  if (!found) throw new Error(`no button ${label}`);
  return found;
}

const card = (target: Element, id: string) => target.querySelector(`[data-testid="${id}"]`)!;

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
  setBridge(null);
  plots.length = 0;
  vi.useRealTimers();
});

describe('server settings', () => {
  it('accepts only https origins', () => {
    expect(httpsOrigin('https://Speed.Example/')).toBe('https://speed.example');
    expect(httpsOrigin('https://speed.example:8443')).toBe('https://speed.example:8443');
    for (const bad of [
      '',
      '-o /tmp/x',
      'http://speed.example',
      'https://u:p@speed.example',
      'https://a/b',
      'https://a?x',
      'https://a#f',
      'speed.example',
    ])
      expect(httpsOrigin(bad)).toBeNull();
  });

  it('starts empty, refuses a bad value and saves origins to network.json', async () => {
    const bridge = connect({}, {});
    const target = await render();
    const servers = card(target, 'net-servers');
    expect(button(card(target, 'net-speed'), 'Start speed test').disabled).toBe(true);
    expect(button(card(target, 'net-bloat'), 'Start bufferbloat test').disabled).toBe(true);
    const [speed, bloat] = servers.querySelectorAll('input');
    speed.value = '-K /etc/passwd';
    speed.dispatchEvent(new Event('input'));
    flushSync();
    expect(servers.querySelector('[data-testid="speed-origin-invalid"]')).not.toBeNull();
    expect(button(servers, 'Save servers').disabled).toBe(true);
    speed.value = 'https://Speed.Example/';
    speed.dispatchEvent(new Event('input'));
    bloat.value = 'https://files.example:8443';
    bloat.dispatchEvent(new Event('input'));
    flushSync();
    button(servers, 'Save servers').click();
    await settle();
    expect(bridge.shell).toHaveBeenCalledWith('store:set', {
      path: 'network.json',
      key: 'speedTestOrigin',
      value: 'https://speed.example',
    });
    expect(bridge.store.bloatServer).toBe('https://files.example:8443');
    expect(card(target, 'speed-hosts').textContent).toContain('https://speed.example');
    expect(card(target, 'bloat-hosts').textContent).toContain(
      'https://files.example:8443/20mb.test',
    );
  });
});

describe('speed test', () => {
  it('charts the progress events by stage and shows the result', async () => {
    let finish: (value: unknown) => void = () => {};
    const bridge = connect({ run_speed_test: () => new Promise((resolve) => (finish = resolve)) });
    const target = await render();
    const speed = card(target, 'net-speed');
    button(speed, 'Start speed test').click();
    await settle();
    const send = bridge.listeners.get('speed-progress')!;
    expect(send).toBeDefined();
    const events: SpeedProgress[] = [
      { current_mbps: 80.2, stage: 'download', progress: 0 },
      { current_mbps: 95.4, stage: 'download', progress: 0.5 },
      { current_mbps: 20.1, stage: 'upload', progress: 0.25 },
    ];
    for (const e of events) send(e);
    flushSync();
    await settle();
    expect(card(target, 'speed-current').textContent).toContain('Upload: 20.1 Mbps');
    expect(speed.querySelector('progress')!.value).toBe(25);
    const plot = plots[plots.length - 1];
    expect(plot.data[1]).toEqual([80.2, 95.4, null]);
    expect(plot.data[2]).toEqual([null, null, 20.1]);
    finish({ download_mbps: 95.4, upload_mbps: 21, status: 'success' });
    await settle();
    expect(card(target, 'speed-result').textContent).toContain('95.4 Mbps');
    expect(card(target, 'speed-result').textContent).toContain('21.0 Mbps');
    expect(bridge.unlistened).toEqual(['speed-progress']);
  });

  it('gives the button back when the progress events cannot be followed', async () => {
    const bridge = connect({
      run_speed_test: () => ({ download_mbps: 1, upload_mbps: 1, status: 'success' }),
    });
    bridge.listen.mockRejectedValueOnce(new Error('events unavailable'));
    const target = await render();
    button(card(target, 'net-speed'), 'Start speed test').click();
    await settle();
    expect(card(target, 'net-speed').querySelector('[role="alert"]')!.textContent).toContain(
      'events unavailable',
    );
    expect(button(card(target, 'net-speed'), 'Start speed test').disabled).toBe(false);
    expect(bridge.invoke.mock.calls.map((c) => c[0])).not.toContain('run_speed_test');
  });

  it('reports a refusal', async () => {
    connect({
      run_speed_test: () =>
        Promise.reject(
          new Error(
            'Set an https server address (https://host) for this test in the network settings.',
          ),
        ),
    });
    const target = await render();
    button(card(target, 'net-speed'), 'Start speed test').click();
    await settle();
    expect(card(target, 'net-speed').querySelector('[role="alert"]')!.textContent).toContain(
      'Set an https server',
    );
  });
});

describe('bufferbloat', () => {
  it('shows the stage while it runs, then the bars, verdict and cap in KiB/s', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    let finish: (value: BloatTest) => void = () => {};
    connect({ netopt_bloat_test: () => new Promise((resolve) => (finish = resolve)) });
    const target = await render();
    button(card(target, 'net-bloat'), 'Start bufferbloat test').click();
    await settle();
    expect(card(target, 'bloat-stage').textContent).toContain('idle latency to 1.1.1.1');
    vi.advanceTimersByTime(9000);
    flushSync();
    expect(card(target, 'bloat-stage').textContent).toContain('https://files.example');
    finish({
      idle_ms: 20,
      loaded_ms: 80,
      delta_ms: 60,
      bloat: true,
      down_rate_bps: 2_000_000,
      suggested_cap_kbps: 1797,
    });
    await settle();
    expect(card(target, 'bloat-verdict').textContent).toContain(
      'Bufferbloat: latency rises by 60.0 ms',
    );
    expect(card(target, 'bloat-cap').textContent).toContain('1797 KiB/s');
    const bars = card(target, 'bloat-result').querySelectorAll<HTMLElement>('.meter-bar > span');
    expect(bars[0].style.width).toBe('25%');
    expect(bars[1].style.width).toBe('100%');
  });

  it('says the rate could not be measured when the network monitor counted nothing', async () => {
    connect({
      netopt_bloat_test: () => ({
        idle_ms: 20,
        loaded_ms: 80,
        delta_ms: 60,
        bloat: true,
        down_rate_bps: 0,
        suggested_cap_kbps: null,
      }),
    });
    const target = await render();
    button(card(target, 'net-bloat'), 'Start bufferbloat test').click();
    await settle();
    expect(card(target, 'bloat-verdict').textContent).not.toContain('KiB/s');
    expect(card(target, 'bloat-no-rate').textContent).toContain(
      'could not be measured because the network monitor is not running',
    );
    expect(target.querySelector('[data-testid=bloat-cap]')).toBeNull();
  });
});

describe('MTU', () => {
  it('lists the interfaces, probes and applies the measured value after confirmation', async () => {
    const setMtu = vi.fn(() => null);
    connect({ netopt_mtu_probe: () => MTU_PROBE, netopt_set_mtu: setMtu });
    const target = await render();
    expect(card(target, 'mtu-interfaces').textContent).toContain('Ethernet');
    const mtu = card(target, 'net-mtu');
    button(mtu, 'Probe').click();
    await settle();
    expect(card(target, 'mtu-probe').textContent).toContain('1492');
    expect(card(target, 'mtu-countdown').textContent).toContain('120');
    button(mtu, 'Apply MTU 1492').click();
    flushSync();
    const question = mtu.querySelector('[role="alertdialog"]')!;
    expect(question.textContent).toContain('from 1500 to 1492');
    button(question, 'Apply').click();
    await settle();
    expect(setMtu).toHaveBeenCalledWith({ iface: 'Ethernet', mtu: 1492, probeToken: '77-0' });
    // The probe is spent, but the answer stays.
    expect(card(target, 'mtu-expired')).not.toBeNull();
    expect(mtu.querySelector('[role="status"]')?.textContent).toContain(
      'The MTU of Ethernet is now 1492',
    );
  });

  it('withdraws the change after 120 seconds and never offers it for a fine result', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    const answers = [
      MTU_PROBE,
      { ...MTU_PROBE, max_payload: 1472, max_mtu: 1500, suggestion: 'fine' },
    ];
    connect({ netopt_mtu_probe: () => answers.shift() });
    const target = await render();
    const mtu = card(target, 'net-mtu');
    button(mtu, 'Probe').click();
    await settle();
    vi.advanceTimersByTime(119_000);
    flushSync();
    expect(card(target, 'mtu-countdown').textContent).toContain('1 more seconds');
    vi.advanceTimersByTime(1000);
    flushSync();
    expect(card(target, 'mtu-expired')).not.toBeNull();
    expect(() => button(mtu, 'Apply MTU 1492')).toThrow();
    button(mtu, 'Probe').click();
    await settle();
    expect(card(target, 'mtu-fine')).not.toBeNull();
  });
});

describe('audit', () => {
  it('lists foreign providers and the proxy', async () => {
    connect({
      netopt_residue_audit: () => ({
        lsp_outside_system: ['c:\\program files\\vendor\\lsp.dll'],
        proxy_enabled: true,
        proxy_server: 'proxy:8080',
      }),
    });
    const target = await render();
    button(card(target, 'net-audit'), 'Check').click();
    await settle();
    const text = card(target, 'audit-result').textContent ?? '';
    expect(text).toContain('c:\\program files\\vendor\\lsp.dll');
    expect(text).toContain('A proxy is switched on: proxy:8080');
  });
});

describe('page', () => {
  it('shows the Tests tab in the Network page', async () => {
    connect({
      netopt_scan: () => ({
        items: [],
        score: 0,
        active_profile: 'custom(unverified)',
        auto_game: false,
        can_apply: true,
      }),
    });
    const target = document.body.appendChild(document.createElement('div'));
    app = mount(Network, { target, props: { connected: true } });
    flushSync();
    await settle();
    const tab = [...target.querySelectorAll('[role="tab"]')].find(
      (t) => t.textContent?.trim() === 'Tests',
    ) as HTMLElement;
    tab.click();
    await settle();
    expect(target.querySelector('[data-testid="net-speed"]')).not.toBeNull();
  });
});
