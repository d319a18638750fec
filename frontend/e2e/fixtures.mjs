// The stand-in host's answers: what a machine answers to the commands the areas call when they
// open, for the lists whose tables are worth checking full. A command without an answer here fails
// as the program's failed commands do, so the pages' failure states are opened too.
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
      ].map(([proto, local, remote, state, pid, name]) => ({
        proto,
        local,
        remote,
        state,
        pid,
        name,
      })),
      scan_bloatware: [
        appxPackage('Microsoft.BingWeather', 'Weather', true, true),
        appxPackage('Microsoft.GamingApp', 'Xbox app', true, false),
        appxPackage('Contoso.Helper', '', false, false),
      ],
    },
    failures: {},
    shell: {},
  };
}
