// The stand-in host's answers: what a machine answers to the commands the areas call when they
// open, every list filled with a few rows in the forms the program's commands write. A command the
// run should see fail is named in `failures`; the run fails on a call that has neither, so a list
// added to a page cannot be opened empty. emptyFixtures() answers every list with nothing, for the
// pages' empty states.
export function program(displayName, key = displayName) {
  return {
    key: `HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${key}`,
    displayName,
    publisher: 'Example Publisher',
    installLocation: `C:\\Program Files\\${key}`,
    uninstallString: `"C:\\Program Files\\${key}\\uninstall.exe"`,
    quietUninstallString: '',
    displayIcon: '',
    installDate: '20260112',
    displayVersion: '2.4.1',
    estimatedSizeKb: 51200,
    isOrphaned: false,
    noUninstaller: false,
  };
}

export function updatePackage(id, name, installedVersion = '1.0.0', availableVersion = '1.1.0') {
  return { id, name, installedVersion, availableVersion, source: 'winget', canUpdate: true };
}

export function appxPackage(name, displayName, safe, preSelected) {
  return {
    name,
    package_full_name: `${name}_1.0.0.0_x64__8wekyb3d8bbwe`,
    install_location: `C:\\Program Files\\WindowsApps\\${name}`,
    origin: 'curated',
    display_name: displayName,
    publisher: 'Example Publisher',
    category: 'Entertainment',
    impact: 'low',
    description_en: `${displayName || name}, preinstalled.`,
    description_es: '',
    safe_to_remove: safe,
    pre_selected: preSelected,
    related_services: [],
    uninstall_string: '',
    quiet_uninstall_string: '',
  };
}

export function autorun(name, origin = 'Run', enabled = true) {
  return {
    id: `${origin}:${name}`,
    origin,
    kind: 'registry',
    originPath: 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run',
    hive: 'HKCU',
    name,
    command: `"C:\\Program Files\\${name}\\${name}.exe" --tray`,
    exePath: `C:\\Program Files\\${name}\\${name}.exe`,
    publisher: 'Example Publisher',
    exists: true,
    startupDurationMs: 420,
    startupDelayMs: null,
    startupMeasuredAt: null,
    startupCpuMs: null,
    startupCpuWindowMs: null,
    startupCpuMeasuredAt: null,
    startupDiskBytes: null,
    startupMeasurement: null,
    startupMeasurementError: null,
    status: enabled ? 'enabled' : 'disabled',
  };
}

// Rows of a table written as lists of values, read into objects whose fields are named in the
// order the values stand.
function record(...fields) {
  return (values) => Object.fromEntries(fields.map((field, i) => [field, values[i]]));
}

// A name and a folder of the length a real machine gives, for the places outside names stand.
const LONG_VENDOR = 'Example Publisher International Software Distribution';
const longPath = (folder, file) =>
  `C:\\Program Files\\${LONG_VENDOR}\\${folder}\\bin\\x64\\Release\\${file}`;

function disk(id, name, disk_type, total_space, used_space) {
  return {
    id,
    name,
    disk_type,
    total_space,
    used_space,
    temperature: 38,
    health: 97,
    health_status: 'Good',
    read_speed: 12,
    write_speed: 3,
  };
}

function systemStats() {
  const threads = 8;
  const per = (f) => Array.from({ length: threads }, (_, i) => f(i));
  return {
    cpu: {
      usage: 23.5,
      temperature: 54,
      frequency: 4.2,
      cores: threads,
      brand: 'Example Semiconductor 8-Core Processor with Integrated Graphics @ 3.80 GHz',
      physical_cores: 4,
      threads,
      core_temps: per((i) => 50 + i),
      core_usages: per((i) => 10 + 7 * i),
      core_frequencies: per(() => 4.2),
      parked_cores: per((i) => i === threads - 1),
      voltage: 1.21,
      soc_voltage: 1.05,
      package_power: 42.5,
      core_power: 30.1,
      vrm_temp: 48,
      has_hybrid: false,
      p_core_count: 0,
      e_core_count: 0,
      core_types: per(() => ''),
      power_plan_min_cpu: 5,
      power_plan_core_parking_min: 100,
    },
    ram: { used: 11.2, total: 31.9, percentage: 35.1, frequency: 3600, type: 'DDR4' },
    processes: [
      [4120, 'PhotoViewerBackgroundIndexingService.exe', 31.5, 1840],
      [1880, 'svchost.exe', 4.2, 96],
      [9312, 'Archive Tool.exe', 12.8, 412],
    ].map(record('pid', 'name', 'cpu_usage', 'memory')),
    storage: [
      disk('disk-0', 'Example NVMe SSD 2TB (C:)', 'NVMe', 2000, 1210),
      disk('disk-1', 'Drive Backup: Photos and Documents 2026 (E:)', 'HDD', 4000, 3100),
    ],
    motherboard: {
      name: 'Example Board Co. X570 Gaming Pro WiFi',
      manufacturer: 'Example Board Co.',
      model: 'X570 Gaming Pro WiFi (MS-7C37)',
      chipset: 'Rev 1.1',
      bios_version: 'F20',
      bios_vendor: 'Example Firmware Inc.',
      bios_date: '01/02/2026',
      serial_number: 'SN-0000-1111-2222',
      cpu_socket: 'AM4',
      temperature: 41,
      chipset_temp: 52,
      vrm_temp: 48,
      power_consumption: 0,
      voltages: {},
      fan_speeds: {},
      all_temps: {},
      ram_slots: ['DIMM_A2', 'DIMM_B2'].map((slot) => ({
        slot,
        capacity_gb: 16,
        speed_mhz: 3600,
        manufacturer: 'Example Memory',
        part_number: 'EXM-3600C18-16GB',
        rank: 'Dual Rank',
      })),
      tpm_version: '2.0',
      tpm_enabled: true,
      secure_boot: true,
      uefi_mode: true,
      lhm_available: true,
    },
    uptime: 93_700,
  };
}

function allStats() {
  return {
    system: systemStats(),
    gpu: {
      name: 'Example Graphics 4070 Ti SUPER 16GB',
      usage: 37,
      temperature: 61,
      hotspot_temperature: 72,
      memory_used: 5120,
      memory_total: 16384,
      memory_percentage: 31.25,
      core_clock: 2610,
      memory_clock: 10501,
      power_usage: 142,
      power_limit: 285,
      fan_speed: 42,
      available: true,
      vendor: 'NVIDIA',
      error: null,
    },
    network: {
      download_speed: 12.4,
      upload_speed: 1.8,
      total_download: 5_400_000_000,
      total_upload: 820_000_000,
      interfaces: [
        ['Ethernet', 'aa:bb:cc:00:11:22', 40_000, 8_000],
        ['Wi-Fi 2 (Example Wireless AX210 160MHz)', 'aa:bb:cc:33:44:55', 1_200, 300],
      ].map(record('name', 'mac', 'download_speed', 'upload_speed')),
    },
    timestamp: 1768000000,
  };
}

function netmonStatus() {
  const policy = (over = {}) => ({
    priority: 0,
    recv_limit: 0,
    send_limit: 0,
    recv_delay: 0,
    send_delay: 0,
    blocked: false,
    skipped: false,
    pinned: false,
    ...over,
  });
  const usage = (path, name, pid, recv, send, over = {}) => ({
    identity: path,
    active: pid !== 0,
    pid,
    name,
    path,
    recv_total: recv * 10,
    send_total: send * 10,
    recv_today: recv,
    send_today: send,
    policy: policy(),
    other_account: false,
    ...over,
  });
  const viewer = longPath('Photo Viewer', 'PhotoViewerBackgroundIndexingService.exe');
  return {
    running: true,
    paused: false,
    error: null,
    mode: 'full',
    etw_active: true,
    totals: [5_400_000_000, 820_000_000],
    today: [640_000_000, 92_000_000],
    stats: {
      captured: 120_400,
      reinjected: 120_380,
      blocked_drops: 20,
      unknown_flow: 3,
      send_fail: 0,
    },
    shaper: { queued: 0, queued_bytes: 0, shaped_drops: 0, high_active: false },
    processes: [
      usage(viewer, 'PhotoViewerBackgroundIndexingService.exe', 4120, 410_000_000, 52_000_000, {
        policy: policy({ recv_limit: 1_048_576 }),
      }),
      usage('C:\\Windows\\System32\\svchost.exe', 'svchost.exe', 1880, 220_000_000, 38_000_000, {
        other_account: true,
        policy: policy({ blocked: true }),
      }),
      usage(
        'C:\\Program Files\\Archive Tool\\Archive Tool.exe',
        'Archive Tool.exe',
        0,
        10_000,
        2_000,
      ),
    ],
    policies: {
      [viewer]: policy({ recv_limit: 1_048_576 }),
      'D:\\Games\\': policy({ priority: 1 }),
      [`C:\\Users\\Example User With A Long Name\\AppData\\Local\\${LONG_VENDOR}\\`]: policy({
        send_limit: 262_144,
      }),
    },
    device: { recv_limit: 0, send_limit: 0 },
    exclude_lan: true,
  };
}

function usageHistory() {
  const dates = [
    '2026-01-13',
    '2026-01-14',
    '2026-01-15',
    '2026-01-16',
    '2026-01-17',
    '2026-01-18',
    '2026-01-19',
  ];
  const app = (path, name, scale) => {
    const days = dates.map((date, i) => ({
      date,
      recv: scale * (i + 1),
      send: scale * 0.1 * (i + 1),
    }));
    return { path, name, days, total: days.reduce((t, d) => t + d.recv + d.send, 0) };
  };
  return {
    dates,
    apps: [
      app(
        longPath('Photo Viewer', 'PhotoViewerBackgroundIndexingService.exe'),
        'PhotoViewerBackgroundIndexingService.exe',
        80_000_000,
      ),
      app('C:\\Windows\\System32\\svchost.exe', 'svchost.exe', 30_000_000),
    ],
  };
}

function pollingDevice(deviceId, name, kinds, over = {}) {
  return {
    deviceId,
    name,
    kinds,
    driverKey: '{745a17a0-74d3-11d0-b6fe-00a0c90f57da}\\0007',
    reason: '',
    connected: true,
    supported: true,
    rates: [125, 250, 500, 1000],
    effectiveHz: [1000],
    requestedHz: null,
    restoreAvailable: false,
    ...over,
  };
}

function peripheral(kind, name, over = {}) {
  return {
    kind,
    name,
    manufacturer: 'Example Peripherals',
    vid: '046D',
    pid: 'C539',
    connection: 'USB',
    connected: true,
    battery_percent: -1,
    is_wireless: false,
    ...over,
  };
}

function stick() {
  return {
    center: [0, 0],
    deadzone: 0.08,
    outer: 0.95,
    sensitivity: 1,
    exponent: 1,
    invertY: false,
  };
}

function controllerProfile(id, name) {
  return {
    id,
    name,
    left: stick(),
    right: stick(),
    buttons: Array.from({ length: 14 }, (_, i) => i + 1),
  };
}

function controllerState(slot, kind, name, bluetooth) {
  return {
    slot,
    packet: 1,
    left: [0.02, -0.01],
    right: [0, 0],
    triggers: [0, 0.4],
    buttons: 0,
    kind,
    name,
    bluetooth,
  };
}

const CONTROLLER_STOPPED = { running: false, slot: null, device: null, error: null, profile: null };

// The network tuning checks as netopt_scan lists them.
export const TUNING_CHECKS = [
  ['autotuning', 'normal', 'normal', true, 15],
  ['throttle', '10', '0xffffffff', false, 15],
  ['responsiveness', '20', '10', false, 10],
  ['nagle', '0/0', '1/1', false, 15],
  ['congestion', 'CUBIC', 'CUBIC', true, 10],
  ['ecn', 'disabled', 'disabled', true, 0],
  ['rsc', 'enabled', 'disabled', false, 10],
  ['mtu', '1500', '1500', true, 10],
  ['dnsnegcache', '300', '5', false, 15],
].map(record('id', 'current', 'optimal', 'ok', 'weight'));

export function baseFixtures() {
  return {
    commands: {
      scan_installed_programs: [
        program('Archive Tool'),
        program('Photo Viewer'),
        program('Über Player'),
      ],
      software_updates_scan: {
        ready: true,
        code: 'ok',
        provider: 'winget',
        packages: [
          updatePackage('Example.Archive', 'Archive Tool'),
          updatePackage('Example.Viewer', 'Photo Viewer'),
        ],
        skipped: 0,
        warning: null,
        scanId: 'scan-1',
      },
      get_scheduled_tasks: [
        ['GoogleUpdateTaskMachineCore', '\\', 'Ready'],
        ['Backup Reminder', '\\Vendor\\', 'Disabled'],
      ],
      take_pending_auth_links: [],
      scan_autoruns: [autorun('Archive Tool'), autorun('Photo Viewer', 'RunOnce', false)],
      get_restore_points: [
        [41, 'Before installing Archive Tool', '2026-01-12 09:30:00', 'Application install', 0],
        [42, 'Weekly', '2026-01-19 03:00:00', 'System', 7],
      ].map(([sequence_number, name, date, restore_type, point_type]) => ({
        sequence_number,
        name,
        date,
        restore_type,
        restore_point_type: point_type,
        event_type: 100,
        size: '312 MB',
        size_bytes: 327155712,
      })),
      get_other_snapshots: [
        {
          created_at_ms: 1768000000000,
          size_bytes: 104857600,
          shadow_id: '{0b6e7700-0000-4000-8000-000000000001}',
        },
      ],
      get_local_backups: [
        {
          id: '20260112-093000',
          created: '2026-01-12 09:30:00',
          size_bytes: 2097152,
          registry_files: 3,
        },
      ],
      get_launchers_status: [
        {
          id: 'steam',
          install_path: 'C:\\Program Files (x86)\\Steam',
          running: false,
          cache_supported: true,
          caches: [
            { path: 'C:\\Program Files (x86)\\Steam\\appcache', present: true, backup: false },
          ],
        },
        { id: 'epic', install_path: null, running: true, cache_supported: true, caches: [] },
      ],
      get_browsers_status: [
        {
          id: 'edge',
          installed: true,
          path: 'C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe',
          running: false,
          optimized: false,
          has_backup: false,
          tweaks: [
            { id: 'StartupBoostEnabled', applied: false, machine_override: false },
            { id: 'BackgroundModeEnabled', applied: true, machine_override: true },
          ],
        },
        {
          id: 'firefox',
          installed: false,
          path: null,
          running: false,
          optimized: false,
          has_backup: false,
          tweaks: [],
        },
      ],
      netmon_connections: [
        ['TCP', '192.0.2.10:52144', '198.51.100.7:443', 'ESTABLISHED', 4120, 'Photo Viewer'],
        ['UDP', '0.0.0.0:5353', '*:*', '', 1880, 'svchost.exe'],
      ].map(record('proto', 'local', 'remote', 'state', 'pid', 'name')),
      scan_bloatware: [
        appxPackage('Microsoft.BingWeather', 'Weather', true, true),
        appxPackage('Microsoft.GamingApp', 'Xbox app', true, false),
        appxPackage('Contoso.Helper', '', false, false),
      ],
      // Hardware: one reading feeds the live view and the board's memory modules.
      get_all_stats: allStats(),
      get_system_stats: systemStats(),
      get_cpu_topology: {
        e_cores: 0,
        has_hybrid: false,
        method: 'cpuid-0x1a+glpi',
        p_cores: 4,
        per_logical_processor: Array.from({ length: 8 }, (_, i) => `${i}P`),
        total_logical_processors: 8,
      },
      get_extended_sensor_data: {
        lhm_available: true,
        fan_speeds: { 'CPU Fan': 1180, 'Chassis Fan #2 (front intake, lower)': 860 },
        voltages: { Vcore: 1.21, '+12V': 12.1, '+3.3V': 3.34 },
        ssd_temps: { 'Example NVMe SSD 2TB': 41 },
        mobo_all_temps: { System: 36, Chipset: 52, 'VRM MOS': 48 },
        cpu_package_power: 42.5,
        cpu_core_power: 30.1,
        cpu_soc_voltage: 1.05,
        chipset_temp: 52,
        vrm_temp: 48,
        gpu_hotspot: 72,
        gpu_fan_rpm: 1450,
        gpu_power: 142,
      },
      check_gpu_available: true,
      get_system_fingerprint: {
        hwid: '4C4C4544-0042-3510-8052-B4C04F565032',
        machine_name: 'DESKTOP-EXAMPLE01',
        os_version: '10.0.26100',
        cpu: 'Example Semiconductor 8-Core Processor with Integrated Graphics @ 3.80 GHz',
        ram_gb: '31,9',
        gpu: 'Example Graphics 4070 Ti SUPER 16GB',
        app_version: '1.0.0',
        screen_resolution: '2560x1440',
        system_language: 'en-US',
        windows_edition: 'Windows 11 Pro',
        gaming_apps: 'Steam, Epic Games',
        monitor_count: '2',
        disk_free_gb: '790',
        disk_total_gb: '2000',
        antivirus: 'Microsoft Defender Antivirus',
      },
      get_sensor_backends: {
        ring0: 'pawnio',
        ring0_active: true,
        nvml_active: true,
        elevated: true,
        streaming: true,
        last_update_ms: 900,
        respawns: 0,
        not_started: '',
      },
      // Games.
      get_games_status: [
        [
          'cs2',
          true,
          true,
          longPath(
            'Steam\\steamapps\\common\\Counter-Strike Global Offensive\\game\\csgo\\cfg',
            '',
          ),
        ],
        [
          'valorant',
          true,
          false,
          'C:\\Users\\Example User With A Long Name\\AppData\\Local\\VALORANT\\Saved\\Config\\Windows',
        ],
        ['fortnite', false, false, ''],
        [
          'gta_v_enhanced',
          true,
          false,
          'C:\\Users\\Example User With A Long Name\\Documents\\Rockstar Games\\GTAV Enhanced',
        ],
      ].map(([game_id, installed, optimized, default_path]) => ({
        game_id,
        installed,
        optimized,
        default_path,
        dir_exists: installed,
        config_file_exists: installed,
      })),
      // Input.
      polling_inventory: {
        driverReady: true,
        driverReason: '',
        devices: [
          pollingDevice(
            'HID\\VID_046D&PID_C539&MI_00\\7&2A1B3C4D&0&0000',
            'Example Lightspeed Wireless Gaming Mouse Receiver',
            ['mouse'],
          ),
          pollingDevice(
            'HID\\VID_1532&PID_0084\\6&11A2B3C4&0&0000',
            'Example Keyboard',
            ['keyboard', 'consumer'],
            {
              supported: false,
              reason: 'shared_input_device',
              rates: [],
            },
          ),
          pollingDevice('HID\\VID_054C&PID_0CE6\\8&3B2C1D0E&0&0000', '', ['controller'], {
            connected: false,
            reason: 'recovery_only',
            supported: false,
            rates: [],
            effectiveHz: [],
            requestedHz: 500,
            restoreAvailable: true,
          }),
        ],
        operation: null,
      },
      get_peripherals_devices: {
        mouse: [
          peripheral('mouse', 'Example Lightspeed Wireless Gaming Mouse', {
            connection: 'Wireless (USB receiver)',
            is_wireless: true,
            battery_percent: 64,
          }),
          peripheral('mouse', 'HID-compliant mouse', { manufacturer: '', vid: '', pid: '' }),
        ],
        keyboard: [peripheral('keyboard', 'Example Mechanical Keyboard TKL', { pid: 'C33F' })],
        controller: [],
        audio: [
          peripheral('audio', 'Headset Earphone (Example Wireless Gaming Headset)', {
            connection: 'Bluetooth',
            is_wireless: true,
            battery_percent: 15,
            connected: false,
          }),
        ],
      },
      controller_list: [
        controllerState(0, 'xinput', 'Controller (Xbox One For Windows)', false),
        controllerState(4, 'ps5', 'DualSense Wireless Controller', true),
      ],
      controller_profiles: [
        controllerProfile('default', 'Default'),
        controllerProfile('racing-soft-sticks', 'Racing: soft sticks, wide dead zone'),
      ],
      controller_environment: { vjoyInstalled: false, output: CONTROLLER_STOPPED },
      controller_snapshot: {
        raw: controllerState(0, 'xinput', 'Controller (Xbox One For Windows)', false),
        left: [0.02, -0.01],
        right: [0, 0],
        mappedButtons: Array.from({ length: 14 }, (_, i) => i === 0),
        output: CONTROLLER_STOPPED,
      },
      // Maintenance.
      get_startup_apps: [
        ['Example Cloud Storage Sync Client', true, 'HKCU'],
        ['SecurityHealth', true, 'HKLM'],
        ['Archive Tool Quick Launcher.lnk', false, 'UserStartup'],
        ['Microsoft.GamingApp_8wekyb3d8bbwe!App', false, 'UWP'],
      ],
      get_startup_collection_status: { enabled: false, ready: false, error: null },
      get_cleanup_sizes: {
        temp: '1.2 GB',
        browser: '640 MB',
        prefetch: '48 MB',
        recycle_bin: '0 B',
      },
      // Netmon: the capture answers the same status to both.
      netmon_status: netmonStatus(),
      netmon_reconcile: netmonStatus(),
      netmon_get_usage_range: usageHistory(),
      // Network.
      get_connections_info: {
        network: [
          ['Ethernet', 'Example 2.5GbE Family Controller', 'ethernet', true, 2_500_000_000, null],
          [
            'Wi-Fi 2',
            'Example Wi-Fi 6E AX210 160MHz Wireless Network Adapter',
            'wifi',
            true,
            1_201_000_000,
            'Wi-Fi 6E (802.11ax)',
          ],
        ].map(([name, description, kind, connected, rx_bps, wifi_standard]) => ({
          name,
          description,
          kind,
          connected,
          rx_bps,
          tx_bps: rx_bps,
          wifi_standard,
        })),
        usb_controllers: [
          {
            name: 'Example USB 3.20 eXtensible Host Controller - 1.20 (Microsoft)',
            kind: 'usb3',
            version: '3.2',
          },
          { name: 'Standard Enhanced PCI to USB Host Controller', kind: 'usb2', version: '2.0' },
        ],
        usb_devices: [
          {
            name: 'Example Lightspeed Wireless Gaming Mouse Receiver',
            class: 'HIDClass',
            port: 2,
            hub: 1,
          },
          { name: 'USB Composite Device', class: 'USB', port: 4, hub: 1 },
          { name: 'Generic SuperSpeed USB Hub', class: 'USB', port: null, hub: null },
        ],
        pcie: [
          {
            name: 'Example Graphics 4070 Ti SUPER 16GB',
            class: 'Display',
            current_gen: 4,
            current_width: 16,
            max_gen: 4,
            max_width: 16,
          },
          {
            name: 'Example NVMe SSD 2TB',
            class: 'SCSIAdapter',
            current_gen: 3,
            current_width: 4,
            max_gen: 4,
            max_width: 4,
          },
        ],
        displays: [
          {
            name: 'Example 27" QHD 165 Hz Gaming Monitor',
            connection: 'DisplayPort',
            active: true,
          },
          { name: 'Generic PnP Monitor', connection: 'HDMI', active: false },
        ],
      },
      get_physical_adapters: [
        [
          'Ethernet',
          'Example 2.5GbE Family Controller',
          12,
          'ethernet',
          true,
          true,
          2500,
          '192.0.2.254',
          true,
        ],
        [
          'Wi-Fi 2',
          'Example Wi-Fi 6E AX210 160MHz Wireless Network Adapter',
          18,
          'wifi',
          true,
          false,
          0,
          '',
          false,
        ],
      ].map(
        record(
          'name',
          'description',
          'if_index',
          'kind',
          'enabled',
          'connected',
          'link_mbps',
          'gateway',
          'carries_internet',
        ),
      ),
      get_network_adapters: [
        ['Ethernet', 'ethernet', '192.0.2.1', '255.255.255.0', '192.0.2.254', 1000, 0],
        ['Wi-Fi', 'wifi', '198.51.100.23', '255.255.254.0', '198.51.100.1', 866, 78],
      ].map(([name, adapter_type, ip, subnet_mask, gateway, speed, signal]) => ({
        name,
        adapter_type,
        status: 'Up',
        ip,
        subnet_mask,
        dns_servers: ['192.0.2.53', '198.51.100.53'],
        gateway,
        dhcp_enabled: true,
        speed,
        signal,
      })),
      get_wifi_bands: {
        has_wifi: true,
        service_stopped: false,
        location_blocked: false,
        link: {
          interface: 'Wi-Fi 2',
          ssid: 'Example Home Network 5G (upstairs)',
          bssid: 'aa:bb:cc:dd:ee:01',
          band: '5',
          channel: 44,
          radio: '802.11ax',
          signal: 78,
          rssi: -58,
          rx_mbps: 1201,
          tx_mbps: 864,
          connected: true,
        },
        bands: [
          ['2.4', false, 64, 6, 1, 9],
          ['5', true, 78, 44, 1, 5],
          ['6', false, null, null, 0, 0],
        ].map(
          record(
            'band',
            'connected',
            'best_signal',
            'best_channel',
            'same_ssid_count',
            'networks_visible',
          ),
        ),
      },
      netopt_interfaces: [
        ['Ethernet', 1500],
        ['Wi-Fi 2', 1500],
        ['vEthernet (Default Switch)', 1500],
      ],
      netopt_scan: {
        items: TUNING_CHECKS,
        score: 58,
        active_profile: 'unknown',
        auto_game: false,
        can_apply: true,
      },
      // Optimisations: the machine's state of the catalogue's switches and services.
      get_optimizations_status: {
        g1: true,
        g3: false,
        sys1: true,
        n0: false,
        WinRM: false,
        RemoteRegistry: false,
        SessionEnv: true,
      },
      get_power_plans: [
        ['381b4222-f694-41f0-9685-ff5bb260df2e', 'Balanced', true, 5, 100, true, 30],
        ['8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c', 'High performance', false, 100, 100, true, 0],
        [
          'e9a42b02-d5df-448d-aa00-03f14749eb61',
          'Orvane PRO Plan (created 2026-01-12, tuned for low latency)',
          false,
          100,
          100,
          true,
          0,
        ],
      ].map(record('id', 'name', 'is_active', 'cpu_min', 'cpu_max', 'boost', 'sleep_timeout')),
      get_advanced_power_settings: {
        processor_min: 5,
        processor_max: 100,
        pcie_link_state: 1,
        disk_timeout: 20,
        display_timeout: 10,
        sleep_timeout: 30,
        usb_selective_suspend: true,
        wireless_power_mode: 0,
        core_parking_min: 100,
      },
      get_hybrid_power_settings: {
        scheduling_policy: 0,
        p_core_boost: 0,
        e_core_max: 100,
        p_core_max: 100,
        is_supported: false,
      },
      get_startup_settings: {
        fast_startup: true,
        hibernate: false,
        hybrid_sleep: false,
        clear_pagefile_on_shutdown: false,
        numlock_on_startup: true,
      },
      get_trim_status: { trim_enabled: true, has_ssd: true },
      // Protection.
      get_restore_storage: {
        used_bytes: 3_221_225_472,
        allocated_bytes: 4_294_967_296,
        system_maximum_bytes: 21_474_836_480,
        volumes: [
          [
            '\\\\?\\Volume{0b6e7700-0000-4000-8000-000000000010}\\',
            'C:',
            3_221_225_472,
            4_294_967_296,
            21_474_836_480,
            false,
          ],
          ['\\\\?\\Volume{0b6e7700-0000-4000-8000-000000000020}\\', null, 0, 0, null, true],
        ].map(([volume, letter, used_bytes, allocated_bytes, maximum_bytes, unlimited]) => ({
          volume,
          storage_volume: volume,
          drive_letter: letter,
          storage_drive_letter: letter,
          used_bytes,
          allocated_bytes,
          maximum_bytes,
          unlimited,
        })),
        source: 'wmi',
        wmi_storage_error: null,
        volume_metadata_error: null,
        snapshots: [],
        snapshot_error: null,
      },
      get_backups: [
        {
          version: '01/12/2026 09:30:00',
          date: '2026-01-12 09:30:00',
          size: '48.2 GB',
          location: 'E:\\WindowsImageBackup\\DESKTOP-EXAMPLE01\\Backup Set 2026-01-12 093000',
          items: ['C:\\Users\\Example User With A Long Name', 'System image'],
        },
        {
          version: '01/19/2026 03:00:00',
          date: '2026-01-19 03:00:00',
          size: '1.3 GB',
          location: 'E:\\WindowsImageBackup\\DESKTOP-EXAMPLE01',
          items: ['C:\\Users'],
        },
      ],
      // Lists a button fills (OPENERS).
      process_priority_list: {
        processes: [
          [
            4120,
            'PhotoViewerBackgroundIndexingService.exe',
            longPath('Photo Viewer', 'PhotoViewerBackgroundIndexingService.exe'),
            'below_normal',
            16384,
            null,
            'below_normal',
          ],
          [
            9312,
            'Archive Tool.exe',
            'C:\\Program Files\\Archive Tool\\Archive Tool.exe',
            'normal',
            32,
            null,
            null,
          ],
          [
            7760,
            'game.exe',
            'D:\\Games\\Example Studio\\Example Game\\Binaries\\Win64\\game.exe',
            'high',
            128,
            null,
            null,
          ],
          [688, 'csrss.exe', null, null, null, 'A protected system process', null],
        ].map(([pid, name, path, priority, priorityRaw, blockedReason, persistent]) => ({
          pid,
          createdAt: blockedReason ? null : String(133_800_000_000_000_000 + pid),
          name,
          path,
          priority,
          priorityRaw,
          blockedReason,
          persistent,
        })),
        rules: [
          {
            executable: 'photoviewerbackgroundindexingservice.exe',
            priority: 'below_normal',
            externallyChanged: false,
          },
          { executable: 'game.exe', priority: 'high', externallyChanged: true },
        ],
      },
      run_registry_cleaner: [
        `software|HKLM|Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{6F1E2A3B-0000-4000-8000-ABCDEF012345}::DisplayIcon`,
        `software|HKLM|Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\ArchiveToolProfessionalEdition.exe`,
        `dll|HKLM|SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDLLs::${longPath('Shared', 'example-runtime-helper.dll')}`,
        'startup|HKCU|Software\\Microsoft\\Windows\\CurrentVersion\\Run::Example Cloud Storage Sync Client',
      ],
      get_hardware_scores: {
        can_run: true,
        low_fps: 144,
        med_fps: 98,
        high_fps: 61,
        ultra_fps: 24,
        user_gpu: 'Example Graphics 4070 Ti SUPER 16GB',
        user_cpu: 'Example Semiconductor 8-Core Processor with Integrated Graphics @ 3.80 GHz',
        user_ram_gb: '31.9',
        user_gpu_score: 28_400,
        user_cpu_score: 21_900,
        matched_gpu: 'Example Graphics 4070 Ti SUPER',
        matched_cpu: null,
        game_name: 'Example Open World',
        is_laptop: false,
        resolution: '1080p',
        bottleneck: 'CPU',
        recommended_preset: 'High',
        confidence: 'medium',
      },
      run_managed_program_uninstaller: {
        exitCode: 0,
        rebootRequired: false,
        restartInitiated: false,
        registrationRemoved: true,
        canScanLeftovers: true,
      },
      scan_leftovers: {
        items: [
          [
            'folder',
            'C:\\Program Files\\Archive Tool',
            "the program's install folder is still there",
            'strong',
            '',
          ],
          [
            'folder',
            `C:\\Users\\Example User With A Long Name\\AppData\\Roaming\\${LONG_VENDOR}\\Archive Tool\\Cache`,
            'named after the program',
            'weak',
            '',
          ],
          [
            'registry',
            'HKCU\\Software\\Example Publisher\\Archive Tool',
            "the program's own settings key",
            'strong',
            '',
          ],
          [
            'registry-value',
            'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run',
            'starts the removed program',
            'weak',
            'Archive Tool Quick Launcher',
          ],
          [
            'task',
            '\\Example Publisher\\Archive Tool Update',
            'runs the removed program',
            'weak',
            '',
          ],
        ].map(record('kind', 'path', 'detail', 'confidence', 'value')),
        scanMs: 1840,
        warnings: [],
        partial: false,
      },
      get_folder_size: 73_400_320,
      delete_autoruns: [
        ['HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run|Archive Tool'],
        [
          'C:\\Users\\Example User With A Long Name\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\Archive Tool Quick Launcher.lnk — could not send to Recycle Bin',
        ],
      ],
      run_smart_cleanup: 'Freed 1.2 GB (4,812 files); 37 files in use were left.',
      fix_registry_issues: 1,
      netopt_residue_audit: {
        lsp_outside_system: [
          longPath('Network Filter', 'example-winsock-layered-provider64.dll'),
          'C:\\ProgramData\\Example VPN\\lsp\\examplelsp.dll',
        ],
        proxy_enabled: true,
        proxy_server: 'proxy.example.test:8080',
      },
      // Settings.
      get_monitors: [
        [
          '\\\\.\\DISPLAY1',
          'Example 27" QHD 165 Hz Gaming Monitor (DisplayPort)',
          true,
          '2560x1440',
          '165Hz',
        ],
        ['\\\\.\\DISPLAY2', 'Generic PnP Monitor', false, 'Unknown', 'Unknown'],
      ].map(record('id', 'name', 'is_primary', 'current_resolution', 'current_refresh_rate')),
      get_all_display_modes: [
        [2560, 1440, 165],
        [2560, 1440, 59.95],
        [1920, 1080, 60],
        [1280, 720, null],
      ].map(record('width', 'height', 'refresh_rate')),
      get_display_info: { resolution: '2560x1440', refresh_rate: '165Hz', scaling: '125%' },
      get_run_in_background: true,
      get_start_with_windows: false,
    },
    // Answered as failed: replies that fill no list, whose failure states the run opens.
    failures: Object.fromEntries(
      [
        'tessly_ai_get_config',
        'check_obs_installations',
        'get_obs_settings',
        'get_peripherals_status',
      ].map((name) => [name, `${name} is not available in this run.`]),
    ),
    shell: {},
  };
}

// The same machine with every list empty: where a list sits inside a reply, only the list is.
export function emptyFixtures() {
  const f = baseFixtures();
  const c = f.commands;
  const lists = [
    'scan_installed_programs',
    'get_scheduled_tasks',
    'scan_autoruns',
    'get_restore_points',
    'get_other_snapshots',
    'get_local_backups',
    'get_launchers_status',
    'get_browsers_status',
    'netmon_connections',
    'scan_bloatware',
    'get_games_status',
    'controller_list',
    'controller_profiles',
    'get_startup_apps',
    'get_physical_adapters',
    'get_network_adapters',
    'netopt_interfaces',
    'get_power_plans',
    'get_backups',
    'get_monitors',
    'get_all_display_modes',
  ];
  for (const name of lists) c[name] = [];
  c.software_updates_scan.packages = [];
  c.polling_inventory.devices = [];
  for (const kind of Object.keys(c.get_peripherals_devices)) c.get_peripherals_devices[kind] = [];
  for (const status of [c.netmon_status, c.netmon_reconcile]) {
    status.processes = [];
    status.policies = {};
  }
  c.netmon_get_usage_range.apps = [];
  for (const part of Object.keys(c.get_connections_info)) c.get_connections_info[part] = [];
  c.get_wifi_bands.bands = [];
  c.netopt_scan.items = [];
  c.get_restore_storage.volumes = [];
  for (const stats of [c.get_all_stats.system, c.get_system_stats]) {
    stats.processes = [];
    stats.storage = [];
    stats.motherboard.ram_slots = [];
  }
  c.get_all_stats.network.interfaces = [];
  for (const map of ['fan_speeds', 'voltages', 'ssd_temps', 'mobo_all_temps'])
    c.get_extended_sensor_data[map] = {};
  c.get_cpu_topology.per_logical_processor = [];
  c.process_priority_list.processes = [];
  c.process_priority_list.rules = [];
  c.run_registry_cleaner = [];
  c.scan_leftovers.items = [];
  c.netopt_residue_audit.lsp_outside_system = [];
  return f;
}

// Every list the areas show at once, by area: a selector of one list's rows, and how many rows its
// fixture gives it (a list the page groups counts every group). Any other table on
// screen must show a row too.
const rows = (list) => `${list} tbody > tr`;
export const LIST_ROWS = {
  optimizations: [['tr[data-plan]', 3]],
  hardware: [
    [rows('[data-testid="processes"]'), 3],
    [rows('[data-testid="volumes"]'), 2],
    [rows('[data-testid="interfaces"]'), 2],
    [rows('[data-testid="modules"]'), 2],
    ['[data-testid="topology-grid"] li', 8],
    ['[data-testid="fans"] dt', 3],
  ],
  maintenance: [
    [rows('table[aria-label="Start-up entries"]'), 2],
    ['[data-testid="app-switch"]', 4],
    ['[data-testid="drive-select"] option', 2],
    ['[data-testid="tasks-list"] li', 2],
  ],
  programs: [
    [rows('table[aria-label="Installed programs"]'), 3],
    [rows('table[aria-label="Preinstalled applications"]'), 3],
  ],
  network: [
    [rows('[data-testid="net-score"]'), 9],
    [rows('[data-testid="mtu-interfaces"]'), 3],
    [rows('[data-testid="net-adapters"]'), 2],
    [rows('[data-testid="net-config"]'), 2],
    ['[data-testid="wifi-bands"] .band', 3],
    [rows('section[data-section]'), 11],
  ],
  netmon: [
    ['[data-testid="program-row"]', 3],
    [rows('table[aria-label="Connections"]'), 2],
    ['[data-testid="netmon-history"] .legend li', 2],
    ['[data-testid="netmon-folders"] .folder', 2],
  ],
  input: [
    ['[data-testid="polling-row"]', 3],
    ['[data-testid="device"]', 4],
    ['[data-testid="pad"]', 2],
    ['[data-testid="stored-profile"]', 2],
  ],
  games: [
    ['main .cards > *', 2],
    ['[data-testid^="game-"]', 4],
  ],
  protection: [
    [rows('[data-testid="points-table"]'), 2],
    [rows('[data-testid="snapshots-table"]'), 1],
    [rows('[data-testid="backups-table"]'), 2],
    [rows('[data-testid="local-table"]'), 1],
    ['[data-testid="storage-bar"]', 2],
  ],
  settings: [
    ['article.monitor', 2],
    ['article.monitor option', 8],
  ],
};

// An uninstall of the first program, confirmed, then its leftovers scanned.
const TO_LEFTOVERS = [
  '[data-testid="uninstall"]',
  '[data-testid="confirm-uninstall"]',
  '[data-testid="scan-leftovers"]',
  '[data-testid="leftovers-scan"]',
];

// The lists that only buttons fill, by area: the tab they sit on (none: the area's first view),
// the buttons in turn, and the rows of each list they fill, as in LIST_ROWS. What they confirm
// (an uninstall, a deletion, a cleanup) reaches only the stand-in host. `filledOnly` openers need
// the filled lists' rows to start from.
export const OPENERS = {
  programs: [
    {
      tab: 'updates',
      click: ['[data-testid="scan-updates"]'],
      lists: [[rows('[data-testid="updates-table"]'), 2]],
    },
    {
      tab: 'updates',
      click: ['[data-testid="scan-updates"]', '[data-testid="update-all"]'],
      lists: [['[data-testid="update-all-question"] li', 2]],
      filledOnly: true,
    },
    {
      tab: 'preinstalled',
      click: ['[data-testid="preinstalled-remove"]'],
      lists: [['[data-testid="preinstalled-confirm"] li', 1]],
      filledOnly: true,
    },
    {
      tab: null,
      click: TO_LEFTOVERS,
      lists: [[rows('[data-testid="leftovers-table"]'), 5]],
      filledOnly: true,
    },
    {
      tab: null,
      click: [...TO_LEFTOVERS, '[data-testid="leftovers-remove"]'],
      lists: [['[data-testid="leftovers-confirm"] li', 2]],
      filledOnly: true,
    },
  ],
  optimizations: [
    {
      tab: 'processes',
      click: ['button:has-text("Show running processes")'],
      lists: [
        [rows('[data-testid="process-table"]'), 3],
        ['ul.rules li', 2],
      ],
    },
  ],
  maintenance: [
    {
      tab: null,
      click: [
        'input[aria-label^="Select"]',
        '[data-testid="delete-selected"]',
        '[data-testid="delete-confirm-yes"]',
      ],
      lists: [
        ['[data-testid="deleted-list"] li', 1],
        ['[data-testid="failed-list"] li', 1],
      ],
      filledOnly: true,
    },
    {
      tab: 'cleanup',
      click: [
        '[data-testid="cleanup-list"] li:nth-child(1) input',
        '[data-testid="cleanup-list"] li:nth-child(2) input',
        '[data-testid="cleanup-start"]',
        '[data-testid="cleanup-confirm"]',
      ],
      lists: [['[data-testid="cleanup-results"] li', 2]],
      filledOnly: true,
    },
    {
      tab: 'registry',
      click: [
        '[data-testid="registry-scan"]',
        'main ul.plain li:nth-child(1) input',
        'main ul.plain li:nth-child(2) input',
        '[data-testid="registry-fix"]',
        '[data-testid="registry-confirm"]',
      ],
      lists: [['[data-testid="registry-outcomes"] li', 2]],
      filledOnly: true,
    },
    {
      tab: 'registry',
      click: ['[data-testid="registry-scan"]'],
      lists: [['main li:has(> label > input[type="checkbox"])', 4]],
    },
  ],
  network: [
    {
      tab: 'tests',
      click: ['[data-testid="net-audit"] button'],
      lists: [['[data-testid="audit-result"] li', 2]],
    },
  ],
  hardware: [
    {
      tab: null,
      click: ['[data-testid="scores-run"]'],
      lists: [['[data-testid="scores-bars"] li', 4]],
    },
  ],
};
