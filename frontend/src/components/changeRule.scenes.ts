// The pages the rule's test opens, each with what the machine answers to its reads: enough rows
// for every kind of control to show once.
import type { Component } from 'svelte';
import type { CommandName } from '../lib/commandNames';
import Optimizations from '../pages/optimizations/Optimizations.svelte';
import SmartModeTab from '../pages/optimizations/SmartModeTab.svelte';
import ServicesTab from '../pages/optimizations/ServicesTab.svelte';
import PowerTab from '../pages/optimizations/PowerTab.svelte';
import ProcessPriorities from '../pages/optimizations/ProcessPriorities.svelte';
import InstalledPrograms from '../pages/programs/InstalledPrograms.svelte';
import SoftwareUpdates from '../pages/programs/SoftwareUpdates.svelte';
import Preinstalled from '../pages/programs/Preinstalled.svelte';
import Leftovers from '../pages/programs/Leftovers.svelte';
import StartupTab from '../pages/maintenance/StartupTab.svelte';
import CleanupTab from '../pages/maintenance/CleanupTab.svelte';
import RepairTab from '../pages/maintenance/RepairTab.svelte';
import DrivesTab from '../pages/maintenance/DrivesTab.svelte';
import RegistryTab from '../pages/maintenance/RegistryTab.svelte';
import TasksTab from '../pages/maintenance/TasksTab.svelte';
import Netmon from '../pages/netmon/Netmon.svelte';
import AdaptersTab from '../pages/network/AdaptersTab.svelte';
import TuningTab from '../pages/network/TuningTab.svelte';
import TestsTab from '../pages/network/TestsTab.svelte';
import WifiTab from '../pages/network/WifiTab.svelte';
import PollingTab from '../pages/input/PollingTab.svelte';
import TweaksTab from '../pages/input/TweaksTab.svelte';
import ControllersTab from '../pages/input/ControllersTab.svelte';
import GameConfigsTab from '../pages/games/GameConfigsTab.svelte';
import LaunchersTab from '../pages/games/LaunchersTab.svelte';
import BrowsersTab from '../pages/games/BrowsersTab.svelte';
import StreamingTab from '../pages/games/StreamingTab.svelte';
import Protection from '../pages/protection/Protection.svelte';
import Running from '../pages/settings/Running.svelte';
import Privacy from '../pages/settings/Privacy.svelte';
import DisplaySection from '../pages/settings/DisplaySection.svelte';
import RegionSection from '../pages/settings/RegionSection.svelte';
import Assistant from '../pages/assistant/Assistant.svelte';
import { emptySettings } from '../pages/games/streaming';
import { ZERO_POLICY } from '../pages/netmon/units';
import { netmonStatus } from '../pages/netmon/netmon.samples';
import { IDLE_OUTPUT, padState, pollingDevice } from '../pages/input/input.samples';
import { autorunEntry } from '../pages/maintenance/maintenance.samples';
import { MTU_PROBE } from '../pages/network/network.samples';
import {
  ADVANCED_POWER,
  GAME_PROCESS,
  STARTUP_SETTINGS,
} from '../pages/optimizations/optimizations.samples';

export interface Scene {
  name: string;
  component: Component<never>;
  props?: Record<string, unknown>;
  replies: Partial<Record<CommandName, unknown>>;
  /** What the user does first each time the page opens (a read that shows the rows, say). */
  prepare?: (root: HTMLElement) => void;
}

function program(displayName: string, over: Record<string, unknown> = {}) {
  return {
    key: `HKLM\\Uninstall\\${displayName}`,
    displayName,
    publisher: 'Example Publisher',
    installLocation: `C:\\Program Files\\${displayName}`,
    uninstallString: `"C:\\Program Files\\${displayName}\\uninstall.exe"`,
    quietUninstallString: '',
    displayIcon: '',
    installDate: '20260112',
    displayVersion: '2.4.1',
    estimatedSizeKb: 51200,
    isOrphaned: false,
    noUninstaller: false,
    ...over,
  };
}

function autorun(name: string, enabled = true) {
  return autorunEntry({
    id: `Run:${name}`,
    origin: 'Run',
    name,
    command: `"C:\\Program Files\\${name}\\${name}.exe" --tray`,
    exePath: `C:\\Program Files\\${name}\\${name}.exe`,
    startupDurationMs: 420,
    status: enabled ? 'enabled' : 'disabled',
  });
}

const NETMON_STATUS = netmonStatus({
  running: true,
  processes: [true, false].map((blocked) => ({
    identity: `c:\\apps\\${blocked ? 'held' : 'free'}.exe`,
    active: true,
    pid: blocked ? 300 : 301,
    name: `${blocked ? 'held' : 'free'}.exe`,
    path: `c:\\apps\\${blocked ? 'held' : 'free'}.exe`,
    recv_total: 1,
    send_total: 0,
    recv_today: 1,
    send_today: 0,
    policy: { ...ZERO_POLICY, blocked },
    other_account: false,
  })),
  policies: { 'c:\\games\\': { ...ZERO_POLICY, recv_limit: 250000 } },
});

function adapter(name: string, ifIndex: number, carriesInternet: boolean, enabled = true) {
  return {
    name,
    description: `${name} adapter`,
    if_index: ifIndex,
    kind: 'ethernet',
    enabled,
    connected: enabled,
    link_mbps: 1000,
    gateway: '192.168.1.1',
    carries_internet: carriesInternet,
  };
}

const POLLING = {
  driverReady: true,
  driverReason: '',
  devices: [pollingDevice({ restoreAvailable: true })],
  operation: null,
};

const PAD = padState();

const click = (label: string) => (root: HTMLElement) =>
  [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === label)?.click();

const type = (selector: string, value: string) => (root: HTMLElement) => {
  const input = root.querySelector<HTMLInputElement>(selector)!;
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
};

export const SCENES: Scene[] = [
  {
    name: 'optimisations',
    component: Optimizations,
    replies: {
      get_optimizations_status: {},
      get_trim_status: { trim_enabled: true, has_ssd: true },
    },
  },
  { name: 'smart mode', component: SmartModeTab, replies: {} },
  { name: 'services', component: ServicesTab, replies: {} },
  {
    name: 'power',
    component: PowerTab,
    replies: {
      get_power_plans: [
        ['381b4222', 'Balanced', true],
        ['a1841308', 'Power saver', false],
      ].map(([id, name, active]) => ({
        id,
        name,
        is_active: active,
        cpu_min: 5,
        cpu_max: 100,
        boost: true,
        sleep_timeout: 30,
      })),
      get_advanced_power_settings: ADVANCED_POWER,
      get_hybrid_power_settings: {
        scheduling_policy: 2,
        p_core_boost: 1,
        e_core_max: 100,
        p_core_max: 100,
        is_supported: true,
      },
      get_startup_settings: STARTUP_SETTINGS,
    },
  },
  {
    name: 'process priorities',
    component: ProcessPriorities,
    replies: {
      process_priority_list: {
        processes: [GAME_PROCESS],
        rules: [{ executable: 'game.exe', priority: 'high', externallyChanged: false }],
      },
      process_priority_set: { processes: [GAME_PROCESS], rules: [] },
      process_priority_restore: {
        snapshot: { processes: [GAME_PROCESS], rules: [] },
        warnings: [],
      },
    },
    prepare: click('Show running processes'),
  },
  {
    name: 'installed programs',
    component: InstalledPrograms,
    replies: {
      scan_installed_programs: [program('Archive Tool')],
      run_managed_program_uninstaller: {
        exitCode: 0,
        rebootRequired: false,
        restartInitiated: false,
        registrationRemoved: true,
        canScanLeftovers: true,
      },
      force_remove_program: {
        killedProcesses: 0,
        deleted: [],
        failed: [],
        backupDir: 'C:\\Backups\\1',
        remaining: [],
      },
    },
  },
  {
    name: 'leftovers',
    component: Leftovers,
    props: { program: program('Archive Tool'), onclose: () => {} },
    replies: {
      scan_leftovers: {
        items: [
          {
            kind: 'folder',
            path: 'C:\\Users\\ann\\AppData\\Local\\Archive Tool',
            detail: '',
            confidence: 'strong',
            value: '',
          },
        ],
        scanMs: 12,
        warnings: [],
        partial: false,
      },
      get_folder_size: 4096,
      delete_leftovers: { deleted: [], failed: [], backupDir: 'C:\\Backups\\2' },
    },
  },
  {
    name: 'software updates',
    component: SoftwareUpdates,
    replies: {
      software_updates_scan: {
        ready: true,
        code: 'ok',
        provider: 'winget',
        packages: ['Archive', 'Viewer'].map((name) => ({
          id: `Example.${name}`,
          name,
          installedVersion: '1.0.0',
          availableVersion: '1.1.0',
          source: 'winget',
          canUpdate: true,
        })),
        skipped: 0,
        warning: null,
        scanId: 'scan-1',
      },
      software_updates_apply: (args: { ids: string[] }) =>
        args.ids.map((id) => ({ id, status: 'updated', exitCode: 0, message: '' })),
    },
    prepare: click('Check for updates'),
  },
  {
    name: 'preinstalled applications',
    component: Preinstalled,
    replies: {
      scan_bloatware: [
        {
          name: 'Microsoft.BingWeather',
          package_full_name: 'Microsoft.BingWeather_1.0.0.0_x64__8wekyb3d8bbwe',
          install_location: 'C:\\Program Files\\WindowsApps\\Microsoft.BingWeather',
          origin: 'curated',
          display_name: 'Weather',
          publisher: 'Example Publisher',
          category: 'Entertainment',
          impact: 'low',
          description_en: 'Weather, preinstalled.',
          description_es: '',
          safe_to_remove: true,
          pre_selected: true,
          related_services: [],
          uninstall_string: '',
          quiet_uninstall_string: '',
        },
      ],
    },
  },
  {
    name: 'start-up',
    component: StartupTab,
    replies: {
      scan_autoruns: [autorun('Archive Tool'), autorun('Photo Viewer', false)],
      get_startup_collection_status: { enabled: true, ready: true, error: null },
      get_startup_apps: [['OneDrive', true, 'HKCU']],
      delete_autoruns: [[], []],
      set_startup_collection_enabled: { enabled: false, ready: false, error: null },
    },
  },
  {
    name: 'cleanup',
    component: CleanupTab,
    replies: { get_cleanup_sizes: { temp: '1.50 KB', browser: '3.00 KB' } },
  },
  { name: 'repair', component: RepairTab, replies: {} },
  {
    name: 'drives',
    component: DrivesTab,
    replies: {
      get_system_stats: {
        storage: [{ id: 'drive-0', name: 'Drive System (C:)', disk_type: 'SSD' }],
      },
      get_drive_fragmentation: 0,
    },
  },
  {
    name: 'registry',
    component: RegistryTab,
    replies: { run_registry_cleaner: ['software|HKLM|Software\\Uninstall\\A'] },
  },
  {
    name: 'scheduled tasks',
    component: TasksTab,
    replies: { get_scheduled_tasks: [['Backup Reminder', '\\Vendor\\', 'Ready']] },
  },
  {
    name: 'network monitor',
    component: Netmon,
    replies: {
      netmon_reconcile: NETMON_STATUS,
      netmon_status: NETMON_STATUS,
      netmon_start: NETMON_STATUS,
      netmon_stop: { ...NETMON_STATUS, paused: true },
      netmon_get_usage_range: { dates: [], apps: [] },
      netmon_connections: [],
    },
  },
  {
    name: 'network monitor, stopped',
    component: Netmon,
    replies: {
      netmon_reconcile: { ...NETMON_STATUS, paused: true, processes: [] },
      netmon_status: { ...NETMON_STATUS, paused: true, processes: [] },
      netmon_start: NETMON_STATUS,
      netmon_get_usage_range: { dates: [], apps: [] },
      netmon_connections: [],
    },
  },
  {
    name: 'network adapters',
    component: AdaptersTab,
    replies: {
      get_physical_adapters: [
        adapter('Ethernet', 7, true),
        adapter('Spare', 8, false),
        adapter('Off', 9, false, false),
      ],
      get_network_adapters: [],
      get_optimizations_status: { dns_cloudflare: true },
      set_adapter_enabled: [adapter('Ethernet', 7, true)],
    },
  },
  {
    name: 'network tuning',
    component: TuningTab,
    replies: {
      netopt_scan: {
        items: [{ id: 'throttle', ok: false, current: '0xa', optimal: '0xffffffff', weight: 15 }],
        score: 58,
        active_profile: 'custom(unverified)',
        auto_game: false,
        can_apply: true,
      },
    },
  },
  {
    name: 'network tests',
    component: TestsTab,
    replies: {
      netopt_interfaces: [['Ethernet', 1500]],
      netopt_mtu_probe: MTU_PROBE,
    },
  },
  { name: 'Wi-Fi', component: WifiTab, replies: {} },
  {
    name: 'polling rate',
    component: PollingTab,
    replies: {
      polling_inventory: POLLING,
      polling_apply: POLLING,
      polling_restore: POLLING,
    },
  },
  { name: 'input tweaks', component: TweaksTab, replies: { get_peripherals_status: {} } },
  {
    name: 'controllers',
    component: ControllersTab,
    replies: {
      controller_list: [PAD],
      controller_snapshot: {
        raw: PAD,
        left: [0, 0],
        right: [0, 0],
        mappedButtons: Array.from({ length: 14 }, () => false),
        output: IDLE_OUTPUT,
      },
      controller_profiles: [],
      controller_environment: { vjoyInstalled: true, output: IDLE_OUTPUT },
      controller_start: { ...IDLE_OUTPUT, running: true, slot: 0, device: 1 },
      controller_stop: IDLE_OUTPUT,
    },
  },
  {
    name: 'game settings files',
    component: GameConfigsTab,
    replies: {
      get_games_status: [
        {
          game_id: 'cs2',
          installed: true,
          optimized: false,
          default_path: 'C:\\Games\\cs2',
          dir_exists: true,
          config_file_exists: true,
        },
      ],
      optimize_game_config: { success: true, message: 'Done.', backup_path: null },
      restore_game_config: { success: true, message: 'Done.', backup_path: null },
    },
  },
  {
    name: 'launchers',
    component: LaunchersTab,
    replies: {
      get_launchers_status: [
        {
          id: 'steam',
          install_path: 'C:\\Steam',
          running: false,
          cache_supported: true,
          caches: [{ path: 'C:\\Steam\\appcache', present: true, backup: true }],
        },
      ],
      repair_launcher_cache: { changed: [], retained: [], errors: [] },
      restore_launcher_cache: { changed: [], retained: [], errors: [] },
    },
  },
  {
    name: 'browsers',
    component: BrowsersTab,
    replies: {
      get_browsers_status: [
        {
          id: 'edge',
          installed: true,
          path: 'C:\\Edge\\msedge.exe',
          running: false,
          optimized: true,
          has_backup: true,
          tweaks: [{ id: 'BackgroundModeEnabled', applied: true, machine_override: false }],
        },
      ],
      optimize_browser: [],
      restore_browser: [],
    },
  },
  {
    name: 'streaming',
    component: StreamingTab,
    replies: {
      check_obs_installations: {
        obs: false,
        streamlabs: false,
        aitum: false,
        streamelements: false,
      },
      get_obs_settings: { ...emptySettings(), fps: 30, desktop_audio: true },
    },
  },
  {
    name: 'protection',
    component: Protection,
    replies: {
      get_restore_points: [
        {
          sequence_number: 41,
          name: 'Weekly',
          date: '2026-01-19 03:00:00',
          restore_type: 'System',
          restore_point_type: 7,
          event_type: 100,
          size: '312 MB',
          size_bytes: 327155712,
        },
      ],
      get_other_snapshots: [
        { created_at_ms: 1768000000000, size_bytes: 104857600, shadow_id: '{0b6e7700}' },
      ],
      get_restore_storage: {
        used_bytes: 1,
        allocated_bytes: 2,
        system_maximum_bytes: 10,
        volumes: [],
        source: 'wmi',
        wmi_storage_error: null,
        volume_metadata_error: null,
        snapshots: [],
        snapshot_error: null,
      },
      get_backups: [
        { version: 'v1', date: '2026-01-12', size: '1 GB', location: 'E:\\', items: ['C:\\'] },
      ],
      get_local_backups: [
        {
          id: '20260112-093000',
          created: '2026-01-12 09:30:00',
          size_bytes: 2048,
          registry_files: 1,
        },
      ],
      restore_local_backup: [],
    },
    prepare: type('[data-testid=limit]', '20'),
  },
  {
    name: 'running',
    component: Running,
    replies: { get_run_in_background: true, get_start_with_windows: false },
  },
  { name: 'privacy', component: Privacy, replies: {} },
  {
    name: 'display',
    component: DisplaySection,
    replies: {
      get_monitors: [
        {
          id: '\\\\.\\DISPLAY1',
          name: 'Panel A',
          is_primary: true,
          current_resolution: '1920x1080',
          current_refresh_rate: '60Hz',
        },
      ],
      get_display_info: { resolution: '1920x1080', refresh_rate: '60Hz', scaling: '100%' },
      get_all_display_modes: [
        { width: 2560, height: 1440, refresh_rate: 144 },
        { width: 1920, height: 1080, refresh_rate: 60 },
      ],
    },
  },
  { name: 'region and language', component: RegionSection, replies: {} },
  {
    name: 'assistant',
    component: Assistant,
    replies: {
      tessly_ai_get_config: { configured: true, model: 'small', daily_limit: 50, enabled: true },
      tessly_ai_set_config: { configured: true, model: 'small', daily_limit: 50, enabled: true },
    },
    prepare: click('Settings'),
  },
];
