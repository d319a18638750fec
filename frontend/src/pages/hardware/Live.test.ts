import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Hardware from './Hardware.svelte';
import type { AllStats, ExtendedSensorData } from './liveApi';
import { append, perCoreAligned, sampleOf } from './history';
import { setBridge } from '../../lib/bridge';
import { installBridge } from '../../lib/testBridge';

interface FakePlot {
  title: string;
  data: (number | null)[][];
  destroyed: boolean;
}

const { plots } = vi.hoisted(() => ({ plots: [] as FakePlot[] }));

vi.mock('uplot', () => ({
  default: class {
    data: (number | null)[][];
    destroyed = false;
    title: string;
    constructor(
      opts: { series: { label?: string }[] },
      data: (number | null)[][],
      host: HTMLElement,
    ) {
      this.data = data;
      this.title = host.parentElement?.querySelector('figcaption')?.textContent ?? '';
      void opts;
      plots.push(this as unknown as FakePlot);
    }
    setData(data: (number | null)[][]) {
      this.data = data;
    }
    setSize() {}
    destroy() {
      this.destroyed = true;
    }
  },
}));

function stats(cpu: number, down = 1.5): AllStats {
  return {
    system: {
      cpu: {
        usage: cpu,
        temperature: 48,
        frequency: 3.6,
        cores: 2,
        brand: 'Test CPU',
        physical_cores: 1,
        threads: 2,
        core_temps: [0, 0],
        core_usages: [cpu - 5, cpu + 5],
        core_frequencies: [3.6, 3.6],
        parked_cores: [false, false],
        voltage: 0,
        soc_voltage: 0,
        package_power: 0,
        core_power: 0,
        vrm_temp: 0,
        has_hybrid: false,
        p_core_count: 0,
        e_core_count: 0,
        core_types: ['', ''],
      },
      ram: { used: 6, total: 16, percentage: 37.5, frequency: 3200, type: 'DDR4' },
      processes: [{ pid: 42, name: 'game.exe', cpu_usage: 130.5, memory: 2048 }],
      storage: [
        {
          id: 'drive-0',
          name: 'Samsung 990 (C:)',
          disk_type: 'NVMe',
          total_space: 1000,
          used_space: 250,
          temperature: 41,
          health: null,
          health_status: 'Good',
          read_speed: 12,
          write_speed: 3,
        },
      ],
      motherboard: {
        name: 'Board Co X570',
        manufacturer: 'Board Co',
        model: 'X570',
        chipset: 'Rev 1.1',
        bios_version: 'F20',
        bios_vendor: 'Firmware Inc.',
        bios_date: '01/02/2024',
        serial_number: 'SN1',
        cpu_socket: 'AM4',
        temperature: 0,
        chipset_temp: 0,
        vrm_temp: 0,
        power_consumption: 0,
        voltages: {},
        fan_speeds: {},
        all_temps: {},
        ram_slots: [
          {
            slot: 'DIMM_A1',
            capacity_gb: 8,
            speed_mhz: 3200,
            manufacturer: 'Mem Co',
            part_number: 'F4-3200C16D',
            rank: 'Single Rank',
          },
        ],
        tpm_version: '2.0',
        tpm_enabled: true,
        secure_boot: false,
        uefi_mode: true,
        lhm_available: false,
      },
      uptime: 3700,
    },
    gpu: {
      name: 'Unknown GPU',
      usage: 0,
      temperature: 0,
      hotspot_temperature: 0,
      memory_used: 0,
      memory_total: 0,
      memory_percentage: 0,
      core_clock: 0,
      memory_clock: 0,
      power_usage: 0,
      power_limit: 0,
      fan_speed: 0,
      available: false,
      vendor: 'Unknown',
      error: 'NVML not available',
    },
    network: {
      download_speed: down,
      upload_speed: 0.25,
      total_download: 5e9,
      total_upload: 1e9,
      interfaces: [
        { name: 'eth0', mac: 'aa:bb:cc:dd:ee:ff', download_speed: 40000, upload_speed: 8000 },
      ],
    },
    timestamp: 1700000000,
  };
}

const NO_SENSORS: ExtendedSensorData = {
  lhm_available: false,
  fan_speeds: {},
  voltages: {},
  ssd_temps: {},
  mobo_all_temps: {},
  cpu_package_power: 0,
  cpu_core_power: 0,
  cpu_soc_voltage: 0,
  chipset_temp: 0,
  vrm_temp: 0,
  gpu_hotspot: 0,
  gpu_fan_rpm: 0,
  gpu_power: 0,
};

type Reply = unknown | Error | (() => unknown);

function connect(replies: Record<string, Reply[] | Reply>) {
  const counts: Record<string, number> = {};
  const invoke = vi.fn(async (command: string) => {
    const entry = replies[command];
    if (entry === undefined) return new Promise(() => {}); // other panels: never answered
    const n = (counts[command] = (counts[command] ?? 0) + 1);
    const list = Array.isArray(entry) ? entry : [entry];
    let reply = list[Math.min(n, list.length) - 1];
    if (typeof reply === 'function') reply = (reply as () => unknown)();
    if (reply instanceof Error) throw reply;
    return reply;
  });
  const shell = vi.fn(async () => null);
  installBridge({ invoke, shell });
  return {
    invoke,
    shell,
    calls: (name: string) => invoke.mock.calls.filter((c) => c[0] === name).length,
  };
}

let app: ReturnType<typeof mount> | null = null;
let hidden = false;

async function render() {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(Hardware, { target, props: { connected: true } });
  flushSync();
  await vi.advanceTimersByTimeAsync(0);
  flushSync();
  return target;
}

async function tick(ms = 2000) {
  await vi.advanceTimersByTimeAsync(ms);
  flushSync();
}

const text = (target: HTMLElement, id: string) =>
  target.querySelector(`[data-testid=${id}]`)?.textContent?.replace(/\s+/g, ' ').trim();
const plot = (title: string) => plots.filter((p) => p.title === title && !p.destroyed).at(-1);

function setHidden(value: boolean) {
  hidden = value;
  document.dispatchEvent(new Event('visibilitychange'));
}

beforeEach(() => {
  vi.useFakeTimers();
  plots.length = 0;
  hidden = false;
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
});

afterEach(() => {
  if (app) unmount(app);
  app = null;
  setBridge(null);
  document.body.innerHTML = '';
  vi.useRealTimers();
});

describe('hardware page, live figures', () => {
  it('shows the first-load state until the first reading, then feeds the charts every two seconds', async () => {
    let release: (value: AllStats) => void = () => {};
    const first = new Promise<AllStats>((r) => (release = r));
    const bridge = connect({ get_all_stats: [() => first, stats(20, 4), stats(30, 8)] });
    const target = await render();
    expect(text(target, 'live-loading')).toContain('Gathering the first figures');
    await tick(); // the first call is still under way: no second one starts
    expect(bridge.calls('get_all_stats')).toBe(1);

    release(stats(10));
    await tick(0);
    expect(target.querySelector('[data-testid=live-loading]')).toBeNull();
    expect(text(target, 'fig-cpu')).toBe('10.0 %');
    expect(text(target, 'fig-memory')).toBe('6.0 of 16.0 GiB (37.5 %)');

    await tick();
    await tick();
    expect(bridge.calls('get_all_stats')).toBe(3);
    expect(plot('Processor use')?.data[1]).toEqual([10, 20, 30]);
    expect(plot('Network')?.data.slice(1)).toEqual([
      [1.5, 4, 8],
      [0.25, 0.25, 0.25],
    ]);
    expect(plot('Disk activity')?.data[1]).toEqual([12, 12, 12]);
    expect(plot('Memory in use')?.data[1]).toEqual([6, 6, 6]);
    expect(text(target, 'fig-network')).toBe('↓ 8.00 · ↑ 0.25 Mbit/s');
  });

  it('draws one line per logical processor on request', async () => {
    connect({ get_all_stats: [stats(10), stats(20)] });
    const target = await render();
    await tick();
    const toggle = target.querySelector<HTMLInputElement>('[data-testid=per-core]')!;
    toggle.click();
    flushSync();
    await tick(0);
    expect(plot('Processor use')?.data.slice(1)).toEqual([
      [5, 15],
      [15, 25],
    ]);
  });

  it('asks nothing while the page is hidden and reads at once when it shows again', async () => {
    const bridge = connect({ get_all_stats: stats(10) });
    await render();
    expect(bridge.calls('get_all_stats')).toBe(1);
    setHidden(true);
    await tick(20000);
    expect(bridge.calls('get_all_stats')).toBe(1);
    setHidden(false);
    await tick(0);
    expect(bridge.calls('get_all_stats')).toBe(2);
    await tick();
    expect(bridge.calls('get_all_stats')).toBe(3);
  });

  it('shows a rejected reading in place and keeps the charts and figures', async () => {
    connect({
      get_all_stats: [stats(10), new Error('poisoned lock: another task failed inside'), stats(40)],
    });
    const target = await render();
    await tick();
    expect(text(target, 'live-error')).toBe(
      'The figures could not be read: poisoned lock: another task failed inside',
    );
    expect(plot('Processor use')?.data[1]).toEqual([10]);
    expect(text(target, 'fig-cpu')).toBe('10.0 %');
    await tick();
    expect(target.querySelector('[data-testid=live-error]')).toBeNull();
    expect(plot('Processor use')?.data[1]).toEqual([10, 40]);
  });

  it('lists the graphics error, the busiest processes, volumes and interfaces', async () => {
    connect({ get_all_stats: stats(10) });
    const target = await render();
    expect(text(target, 'gpu-error')).toBe('Unknown GPU: NVML not available');
    expect(text(target, 'processes')).toContain('game.exe');
    const volume = target.querySelector('[data-testid=volumes] tbody tr')!.textContent!;
    expect(volume).toContain('NVMe');
    expect(volume).toContain('250 of 1000 GB');
    expect(volume).toContain('41 °C');
    expect(volume).toContain('Good');
    expect(text(target, 'interfaces')).toContain('aa:bb:cc:dd:ee:ff');
  });
});

describe('hardware page, inventory and sensors', () => {
  it('describes the board, firmware, security state and memory modules', async () => {
    connect({ get_all_stats: stats(10) });
    const target = await render();
    target.querySelector<HTMLButtonElement>('[data-testid=tab-inventory]')!.click();
    flushSync();
    expect(text(target, 'inventory')).toContain('Board Co X570');
    expect(text(target, 'tpm')).toBe('2.0, enabled');
    expect(text(target, 'secure-boot')).toBe('No');
    expect(text(target, 'uefi')).toBe('Yes');
    expect(text(target, 'modules')).toContain('F4-3200C16D');
  });

  it('says why there are no board sensors, with the sidecar and the register driver', async () => {
    const bridge = connect({
      get_all_stats: stats(10),
      get_extended_sensor_data: NO_SENSORS,
      get_sensor_backends: {
        ring0: '',
        ring0_active: false,
        nvml_active: false,
        elevated: true,
        streaming: false,
        last_update_ms: null,
        respawns: 2,
      },
      get_pawnio_status: {
        installed: false,
        install_location: null,
        download_url: 'https://pawnio.eu/',
      },
    });
    const target = await render();
    target.querySelector<HTMLButtonElement>('[data-testid=tab-sensors]')!.click();
    flushSync();
    await tick(0);
    expect(text(target, 'sidecar-status')).toContain('has not sent a record yet (2 restarts)');
    expect(text(target, 'pawnio')).toContain('not installed');
    target.querySelector<HTMLButtonElement>('[data-testid=pawnio] button')!.click();
    await tick(0);
    expect(bridge.shell).toHaveBeenCalledWith('opener:open', { path: 'https://pawnio.eu/' });
  });

  it('says in plain words why the register drivers stay off', async () => {
    const why =
      'The register drivers are off: C:\\Users\\me\\Downloads\\Orvane can be changed without administrator rights. Install Orvane Davov in a folder only administrators can change, such as Program Files.';
    connect({
      get_all_stats: stats(10),
      get_extended_sensor_data: NO_SENSORS,
      get_sensor_backends: {
        ring0: why,
        ring0_active: false,
        nvml_active: false,
        elevated: true,
        streaming: true,
        last_update_ms: 400,
        respawns: 0,
      },
      get_pawnio_status: {
        installed: true,
        install_location: 'C:\\Program Files\\PawnIO',
        download_url: 'https://pawnio.eu/',
      },
    });
    const target = await render();
    target.querySelector<HTMLButtonElement>('[data-testid=tab-sensors]')!.click();
    flushSync();
    await tick(0);
    const shown = text(target, 'sidecar-status');
    expect(shown).toContain(`Register access: ${why}`);
    expect(shown).not.toContain('..');
  });

  it('says in plain words why the sidecar was not started', async () => {
    const why =
      'Sensors and the drivers are off: C:\\Users\\me\\Downloads\\Orvane can be changed without administrator rights. Install Orvane Davov in a folder only administrators can change, such as Program Files.';
    connect({
      get_all_stats: stats(10),
      get_extended_sensor_data: NO_SENSORS,
      get_sensor_backends: {
        ring0: '',
        ring0_active: false,
        nvml_active: false,
        elevated: true,
        streaming: false,
        last_update_ms: null,
        respawns: 0,
        not_started: why,
      },
      get_pawnio_status: {
        installed: false,
        install_location: null,
        download_url: 'https://pawnio.eu/',
      },
    });
    const target = await render();
    target.querySelector<HTMLButtonElement>('[data-testid=tab-sensors]')!.click();
    flushSync();
    await tick(0);
    expect(text(target, 'sidecar-status')).toContain(why);
  });

  it('lists fans in turns per minute, voltages and temperatures when the sidecar reads them', async () => {
    connect({
      get_all_stats: stats(10),
      get_extended_sensor_data: [
        new Error('Task panicked'),
        {
          ...NO_SENSORS,
          lhm_available: true,
          fan_speeds: { 'CPU Fan': 1200 },
          voltages: { Vcore: 1.25 },
          mobo_all_temps: { System: 33 },
          ssd_temps: { 'Samsung 990 (C:)': 41 },
          cpu_package_power: 88,
        },
      ],
    });
    const target = await render();
    target.querySelector<HTMLButtonElement>('[data-testid=tab-sensors]')!.click();
    flushSync();
    await tick(0);
    expect(text(target, 'sensors-error')).toBe('The sensors could not be read: Task panicked');
    await tick();
    expect(target.querySelector('[data-testid=sensors-error]')).toBeNull();
    expect(target.querySelector('[data-testid=sensors-unavailable]')).toBeNull();
    expect(text(target, 'fans')).toBe('CPU Fan 1200 rpm');
    expect(text(target, 'voltages')).toBe('Vcore 1.250 V');
    expect(text(target, 'temperatures')).toContain('Drive Samsung 990 (C:) 41.0 °C');
    expect(text(target, 'powers')).toContain('88.0 W');
  });

  it('lists a board sensor named like a drive entry beside it', async () => {
    connect({
      get_all_stats: stats(10),
      get_extended_sensor_data: {
        ...NO_SENSORS,
        lhm_available: true,
        mobo_all_temps: { 'Drive X': 30 },
        ssd_temps: { X: 40 },
      },
    });
    const target = await render();
    target.querySelector<HTMLButtonElement>('[data-testid=tab-sensors]')!.click();
    flushSync();
    await tick();
    expect(text(target, 'temperatures')).toContain('Drive X 30.0 °C');
    expect(text(target, 'temperatures')).toContain('Drive X 40.0 °C');
  });
});

describe('live history', () => {
  it('keeps the last readings only and one line per processor of the latest', () => {
    let history = [sampleOf(stats(10), 1)];
    for (let t = 2; t <= 5; t++) history = append(history, sampleOf(stats(10 * t), t), 3);
    expect(history.map((s) => s.t)).toEqual([3, 4, 5]);
    expect(perCoreAligned(history)).toEqual([
      [3, 4, 5],
      [25, 35, 45],
      [35, 45, 55],
    ]);
  });
});
