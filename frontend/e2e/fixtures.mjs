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
