// The Windows services the Services tab offers, grouped by what they serve. `stops` says what no
// longer works while the service is disabled; the tab shows it before disabling.

import { textMatch } from '../../components/table';

export interface ServiceEntry {
  name: string;
  title: string;
  stops: string;
  /** One per signed-in user, made from this template. */
  perUser?: boolean;
}

export interface ServiceGroup {
  id: string;
  title: string;
  services: readonly ServiceEntry[];
}

const s = (name: string, title: string, stops: string): ServiceEntry => ({ name, title, stops });
const u = (name: string, title: string, stops: string): ServiceEntry => ({
  name,
  title,
  stops,
  perUser: true,
});

export const SERVICE_GROUPS: readonly ServiceGroup[] = [
  {
    id: 'remote',
    title: 'Remote access',
    services: [
      s(
        'WinRM',
        'Windows Remote Management',
        'Remote PowerShell and remote management of this PC.',
      ),
      s('SessionEnv', 'Remote Desktop Configuration', 'Setting up Remote Desktop sessions.'),
      s('RemoteRegistry', 'Remote Registry', "Other computers reading this PC's registry."),
      s('TermService', 'Remote Desktop Services', 'Connecting to this PC with Remote Desktop.'),
      s(
        'RpcLocator',
        'Remote Procedure Call Locator',
        'Old programs that look up RPC servers by name.',
      ),
    ],
  },
  {
    id: 'xbox',
    title: 'Xbox and gaming',
    services: [
      s(
        'XblAuthManager',
        'Xbox Live Auth Manager',
        'Signing in to Xbox services in games and apps.',
      ),
      s('XblGameSave', 'Xbox Live Game Save', 'Cloud saves of Xbox games.'),
      s('XboxNetApiSvc', 'Xbox Live Networking', 'Xbox multiplayer connection checks.'),
      u(
        'BcastDVRUserService',
        'Game recording and broadcast',
        'Game Bar recording and broadcasting.',
      ),
    ],
  },
  {
    id: 'store',
    title: 'Store, apps and accounts',
    services: [
      s('InstallService', 'Microsoft Store Install Service', 'Installing and updating Store apps.'),
      s('AppXSvc', 'AppX Deployment Service', 'Installing, updating and removing Store apps.'),
      s(
        'wlidsvc',
        'Microsoft Account Sign-in Assistant',
        'Signing in with a Microsoft account in apps.',
      ),
      s('WalletService', 'Wallet Service', 'Payment cards in the Wallet.'),
      s('RetailDemo', 'Retail Demo Service', 'The shop demonstration mode.'),
      s('wisvc', 'Windows Insider Service', 'Windows Insider preview builds.'),
      s('MapsBroker', 'Downloaded Maps Manager', 'Offline maps in the Maps app.'),
      s('SEMgrSvc', 'Payments and NFC Manager', 'Tap-to-pay with NFC.'),
      s('SmsRouter', 'SMS Router', 'Text messages through Phone Link.'),
      s('PhoneSvc', 'Phone Service', 'Phone calls through connected phones.'),
      s('TapiSrv', 'Telephony', 'Dial-up and telephony programs.'),
      s('VacSvc', 'Volumetric Audio Compositor', 'Spatial sound in mixed-reality apps.'),
      u('MessagingService', 'Messaging', 'Text messaging for apps.'),
      u('UnistoreSvc', 'User Data Storage', 'Contacts, calendar and mail data for apps.'),
      u('UserDataSvc', 'User Data Access', 'Apps reading contacts, calendar and mail.'),
      u('PimIndexMaintenanceSvc', 'Contact Data', 'Searching contacts in apps.'),
      u('OneSyncSvc', 'Sync Host', 'Syncing mail, contacts and calendar.'),
      u(
        'CloudBackupRestoreSvc',
        'Cloud Backup and Restore',
        'Backing up and restoring app settings.',
      ),
    ],
  },
  {
    id: 'devices',
    title: 'Devices, Bluetooth and mixed reality',
    services: [
      s('bthserv', 'Bluetooth Support Service', 'Bluetooth devices: mice, headsets, controllers.'),
      s('BTAGService', 'Bluetooth Audio Gateway', 'Bluetooth headsets for calls.'),
      u('BluetoothUserService', 'Bluetooth User Support', 'Bluetooth features of your account.'),
      u('DevicePickerUserSvc', 'Device Picker', 'Choosing devices to cast or connect to.'),
      u(
        'DevicesFlowUserSvc',
        'Devices Flow',
        'Connecting displays and Bluetooth devices from Settings.',
      ),
      s('spectrum', 'Windows Perception Service', 'Mixed-reality headsets.'),
      s('MixedRealityOpenXRSvc', 'Mixed Reality OpenXR', 'OpenXR apps on mixed-reality headsets.'),
      s(
        'FrameServerMonitor',
        'Camera Frame Server Monitor',
        'Sharing the camera between several apps.',
      ),
      s('WbioSrvc', 'Windows Biometric Service', 'Windows Hello fingerprint and face sign-in.'),
      s('RmSvc', 'Radio Management', 'Airplane mode and radio switches.'),
      s('icssvc', 'Mobile Hotspot', "Sharing this PC's connection as a hotspot."),
    ],
  },
  {
    id: 'smartcards',
    title: 'Smart cards and certificates',
    services: [
      s('CertPropSvc', 'Certificate Propagation', 'Certificates from smart cards.'),
      s('SCPolicySvc', 'Smart Card Removal Policy', 'Locking the PC when a smart card is removed.'),
      s('ScDeviceEnum', 'Smart Card Device Enumeration', 'Smart-card readers for apps.'),
      s('SCardSvr', 'Smart Card', 'Every smart-card reader.'),
    ],
  },
  {
    id: 'printing',
    title: 'Printing and fax',
    services: [
      s('Spooler', 'Print Spooler', 'All printing.'),
      s('PrintNotify', 'Printer Extensions and Notifications', 'Printer pop-ups and extensions.'),
      s('Fax', 'Fax', 'Sending and receiving faxes.'),
      s('PrintScanBrokerService', 'Print and Scan Broker', 'Printing and scanning from apps.'),
      u('PrintWorkflowUserSvc', 'Print Workflow', 'Print dialogs of Store apps.'),
    ],
  },
  {
    id: 'diagnostics',
    title: 'Diagnostics and telemetry',
    services: [
      s(
        'DiagTrack',
        'Connected User Experiences and Telemetry',
        'Sending diagnostic data to Microsoft.',
      ),
      s('diagsvc', 'Diagnostic Execution', 'Troubleshooters that run diagnostics.'),
      s('WdiSystemHost', 'Diagnostic System Host', 'Automatic problem detection.'),
      s('WdiServiceHost', 'Diagnostic Service Host', 'Automatic problem detection.'),
      s('DPS', 'Diagnostic Policy Service', 'Problem detection and troubleshooting.'),
      s('wercplsupport', 'Problem Reports', 'Viewing and sending problem reports.'),
      s('WpcMonSvc', 'Parental Controls', 'Family safety limits on this PC.'),
      s('wctmsvc', 'Windows Copilot Telemetry', 'Copilot diagnostic data.'),
    ],
  },
  {
    id: 'hyperv',
    title: 'Hyper-V guest services',
    services: [
      s(
        'vmicguestinterface',
        'Hyper-V Guest Service Interface',
        'Host services inside a virtual machine.',
      ),
      s(
        'vmicshutdown',
        'Hyper-V Guest Shutdown',
        'Shutting this virtual machine down from the host.',
      ),
      s('HvHost', 'Hyper-V Host Service', 'Hyper-V performance features.'),
      s('vmickvpexchange', 'Hyper-V Data Exchange', 'Data exchange with the host.'),
      s('vmicheartbeat', 'Hyper-V Heartbeat', 'The host seeing that this machine runs.'),
      s('vmictimesync', 'Hyper-V Time Synchronization', 'Taking the clock from the host.'),
      s(
        'vmicrdv',
        'Hyper-V Remote Desktop Virtualization',
        'Remote Desktop to this virtual machine.',
      ),
      s('vmicvmsession', 'Hyper-V PowerShell Direct', 'PowerShell Direct from the host.'),
      s('vmicvss', 'Hyper-V Volume Shadow Copy', 'Consistent backups from the host.'),
    ],
  },
  {
    id: 'updates',
    title: 'Browsers, OneDrive and sync',
    services: [
      s(
        'MicrosoftEdgeElevationService',
        'Microsoft Edge Elevation',
        'Some Edge features that need administrator rights.',
      ),
      s('edgeupdate', 'Microsoft Edge Update', 'Automatic updates of Edge.'),
      s('edgeupdatem', 'Microsoft Edge Update (on demand)', 'Automatic updates of Edge.'),
      s('OneDriveStandaloneUpdaterService', 'OneDrive Updater', 'Automatic updates of OneDrive.'),
      s('CldFlt', 'Cloud Files Filter', 'OneDrive files on demand.'),
      s('CDPSvc', 'Connected Devices Platform', 'Nearby sharing and Phone Link.'),
      u('CDPUserSvc', 'Connected Devices Platform User', 'Nearby sharing and clipboard sync.'),
      u('WpnUserService', 'Push Notifications', 'Notifications from apps and websites.'),
    ],
  },
  {
    id: 'ai',
    title: 'AI features',
    services: [
      s('WSAIFabricSvc', 'AI Fabric Service', 'Windows AI features on this PC.'),
      s('McpManagementService', 'Agent Connector Management', 'AI agents connecting to apps.'),
    ],
  },
];

/** A service with the title of its group, as one row of the services table. */
export interface ServiceRow extends ServiceEntry {
  group: string;
}

export const SERVICE_ROWS: readonly ServiceRow[] = SERVICE_GROUPS.flatMap((g) =>
  g.services.map((service) => ({ ...service, group: g.title })),
);

/** Whether the service's title, name or group holds the (lower-case) text. */
export function serviceMatches(row: ServiceRow, query: string): boolean {
  return textMatch(query, row.title, row.name, row.group);
}
