// The optimisations of the catalogue, in plain words: what each one changes when it is applied,
// what reverting does, and what it takes to come into effect. The ids and categories are the ones
// the program's apply_optimization command knows.

export type Category = 'gaming' | 'system' | 'network' | 'privacy' | 'storage';

/** What must happen before a change is fully in effect. */
export type TakesEffect = 'now' | 'sign-out' | 'restart';

export interface Optimization {
  category: Category;
  id: string;
  title: string;
  /** What applying changes. */
  change: string;
  /** What reverting does. */
  revert: string;
  takesEffect: TakesEffect;
  /** Applying works only when the system drive is a solid-state drive. */
  needsSsd?: boolean;
}

export const TAKES_EFFECT_LABEL: Record<TakesEffect, string> = {
  now: 'Takes effect right away',
  'sign-out': 'Takes full effect after signing out',
  restart: 'Needs a restart',
};

const gpuScheduling = {
  title: 'Hardware-accelerated GPU scheduling',
  change: 'Lets the graphics card schedule its own work, which can lower latency in games.',
  revert: 'Turns it off again.',
  takesEffect: 'restart',
} as const;

const multimediaReserve = {
  title: 'Multimedia processor reserve',
  change:
    'Stops Windows from keeping 20% of processor time for background tasks while games or media play.',
  revert: 'Restores the 20% reserve.',
  takesEffect: 'restart',
} as const;

export const GAMING: readonly Optimization[] = [
  {
    category: 'gaming',
    id: 'g1',
    title: 'Platform clock',
    change:
      'Stops Windows from forcing the platform timer (HPET) as its clock, through a boot option.',
    revert: 'Removes the boot option so Windows chooses its clock again.',
    takesEffect: 'restart',
  },
  {
    category: 'gaming',
    id: 'g3',
    title: 'Full-screen optimisations and game recording policy',
    change: 'Turns off full-screen optimisations for games and disallows game recording by policy.',
    revert: 'Turns full-screen optimisations back on and allows game recording.',
    takesEffect: 'now',
  },
  {
    category: 'gaming',
    id: 'g4',
    title: 'Background game capture',
    change: 'Stops the Game Bar from recording gameplay in the background.',
    revert: 'Allows background capture again.',
    takesEffect: 'now',
  },
  {
    category: 'gaming',
    id: 'g5',
    title: 'Mouse acceleration',
    change:
      'Turns off "Enhance pointer precision", so the pointer moves exactly as far as the mouse does.',
    revert: 'Restores the Windows defaults (speed 1, thresholds 6 and 10).',
    takesEffect: 'sign-out',
  },
  {
    category: 'gaming',
    id: 'g6',
    title: 'Graphics driver power saving',
    change: 'Turns off PowerMizer power saving for the first graphics adapter.',
    revert: 'Turns power saving back on.',
    takesEffect: 'restart',
  },
  {
    category: 'gaming',
    id: 'g7',
    title: 'Game task priority',
    change: 'Gives games a higher graphics and processor priority in the multimedia scheduler.',
    revert: 'Restores the normal priorities.',
    takesEffect: 'restart',
  },
  { category: 'gaming', id: 'g8', ...multimediaReserve },
  { category: 'gaming', id: 'p4', ...gpuScheduling },
  {
    category: 'gaming',
    id: 'sys2',
    title: 'Large system cache',
    change: 'Lets Windows use more memory to cache files.',
    revert: 'Restores the normal cache size.',
    takesEffect: 'restart',
  },
  {
    category: 'gaming',
    id: 'g_ram_reserve',
    title: 'Keep the kernel in memory',
    change: 'Keeps drivers and system code in memory instead of moving them to the page file.',
    revert: 'Allows Windows to page them out again.',
    takesEffect: 'restart',
  },
  {
    category: 'gaming',
    id: 'g_nvidia_refresh',
    title: 'NVIDIA preferred refresh rate',
    change:
      'Sets the NVIDIA driver to prefer the highest available refresh rate. The setting it replaces is saved first. Needs an NVIDIA graphics driver.',
    revert: 'Puts the saved setting back, or the driver default when none was saved.',
    takesEffect: 'now',
  },
];

export const SYSTEM: readonly Optimization[] = [
  { category: 'system', id: 'p4', ...gpuScheduling },
  {
    category: 'system',
    id: 'sys1',
    title: 'Visual effects for performance',
    change:
      'Turns off animations, transparency, shadows and dynamic lighting. Also switches apps and Windows to the dark theme.',
    revert: 'Turns the effects back on and switches apps and Windows to the light theme.',
    takesEffect: 'sign-out',
  },
  {
    category: 'system',
    id: 'sys3',
    title: 'Automatic Game Mode',
    change: 'Lets Windows turn on Game Mode by itself when a game starts.',
    revert: 'Turns automatic Game Mode off.',
    takesEffect: 'now',
  },
  {
    category: 'system',
    id: 'sys4',
    title: 'Memory compression',
    change: 'Turns off memory compression, which saves processor time but uses more memory.',
    revert: 'Turns memory compression back on.',
    takesEffect: 'restart',
  },
  {
    category: 'system',
    id: 'sys5',
    title: 'Manual page file',
    change:
      'Stops Windows from sizing the page file by itself. Set the sizes in the page file form below.',
    revert: 'Gives the page file back to Windows to manage.',
    takesEffect: 'restart',
  },
  {
    category: 'system',
    id: 'sys6',
    title: 'Copilot and AI features',
    change:
      "Turns off Copilot and its taskbar button, AI data analysis (Recall) and apps' access to the Windows AI models.",
    revert: 'Removes those policies and allows access to the AI models again.',
    takesEffect: 'sign-out',
  },
  {
    category: 'system',
    id: 'sys7',
    title: 'GPU scheduling (system setting)',
    change:
      'The same setting as hardware-accelerated GPU scheduling, written with the registry tool.',
    revert: 'Turns it off again.',
    takesEffect: 'restart',
  },
  { category: 'system', id: 'sys9', ...multimediaReserve },
  {
    category: 'system',
    id: 'sys10',
    title: 'Faster shutdown',
    change:
      'Waits 2 seconds instead of 5 for apps and services to close at shutdown, and 1 second before treating an app as hung.',
    revert: 'Sets all three waits back to 5 seconds.',
    takesEffect: 'restart',
  },
  {
    category: 'system',
    id: 'sys_bgapps',
    title: 'Background apps',
    change: 'Stops apps from the Microsoft Store from running in the background.',
    revert: 'Allows background apps again.',
    takesEffect: 'now',
  },
];

export const NETWORK: readonly Optimization[] = [
  {
    category: 'network',
    id: 'n0',
    title: 'Wired adapter and TCP tuning',
    change:
      'Turns off power saving and energy-efficient Ethernet on wired adapters, sets flow control and interrupt moderation, and tunes TCP acknowledgements, ports and netsh global settings.',
    revert:
      'Turns adapter power saving back on and restores the netsh defaults; the per-connection and TCP values stay as they are.',
    takesEffect: 'restart',
  },
  {
    category: 'network',
    id: 'n5',
    title: 'Network throttling',
    change: 'Stops Windows from throttling network traffic while media plays.',
    revert: 'Restores the default throttling.',
    takesEffect: 'restart',
  },
  {
    category: 'network',
    id: 'n8',
    title: 'System timer interrupt priority',
    change: 'Raises the priority of the real-time clock interrupt (IRQ 8).',
    revert: 'Removes the setting.',
    takesEffect: 'restart',
  },
  {
    category: 'network',
    id: 'n9',
    title: 'Game traffic priority',
    change:
      'Adds a quality-of-service policy that marks traffic of programs named *game.exe as high priority.',
    revert: 'Removes the policy.',
    takesEffect: 'now',
  },
  {
    category: 'network',
    id: 'n11',
    title: 'Wireless adapter tuning',
    change:
      'Turns off power saving, background scanning and random addresses on Wi-Fi adapters, prefers the 5 GHz band at full transmit power, and stops Windows from switching Wi-Fi networks by itself.',
    revert: 'Turns power saving, background scanning and automatic network switching back on.',
    takesEffect: 'now',
  },
  {
    category: 'network',
    id: 'n12',
    title: 'Peer-to-peer update downloads',
    change: 'Stops Windows from downloading updates from and uploading them to other PCs.',
    revert: 'Lets Windows decide again.',
    takesEffect: 'now',
  },
];

export const PRIVACY: readonly Optimization[] = [
  {
    category: 'privacy',
    id: 'pr1',
    title: 'Telemetry',
    change:
      'Sets diagnostic data to the minimum by policy, turns off tailored experiences, and stops and disables the Connected User Experiences and Telemetry service.',
    revert: 'Allows diagnostic data again and sets the telemetry service to start automatically.',
    takesEffect: 'now',
  },
  {
    category: 'privacy',
    id: 'pr2',
    title: 'Location access',
    change: 'Denies apps access to your location.',
    revert: 'Allows location access again.',
    takesEffect: 'now',
  },
  {
    category: 'privacy',
    id: 'pr3',
    title: 'Activity history',
    change: 'Stops Windows from keeping and publishing a history of your activities.',
    revert: 'Turns activity history back on.',
    takesEffect: 'sign-out',
  },
  {
    category: 'privacy',
    id: 'pr4',
    title: 'Advertising ID and suggestions',
    change:
      'Turns off the advertising ID and the suggestions and tips in Start and on the lock screen.',
    revert: 'Turns them back on.',
    takesEffect: 'now',
  },
  {
    category: 'privacy',
    id: 'pr5',
    title: 'Recent documents',
    change: 'Stops Windows from listing recently opened files and frequent folders.',
    revert: 'Shows them again.',
    takesEffect: 'now',
  },
];

export const STORAGE: readonly Optimization[] = [
  {
    category: 'storage',
    id: 's6',
    title: 'TRIM',
    change: 'Turns TRIM on and trims the system drive now, which keeps a solid-state drive fast.',
    revert: 'Turns TRIM off.',
    takesEffect: 'now',
    needsSsd: true,
  },
  {
    category: 'storage',
    id: 's9',
    title: 'Storage Sense and app archiving',
    change:
      'Turns on Storage Sense, which cleans temporary files by itself, and archives apps you do not use.',
    revert: 'Stops the automatic clean-up runs and app archiving.',
    takesEffect: 'now',
  },
  {
    category: 'storage',
    id: 's10',
    title: 'Windows Search indexing',
    change: 'Stops and disables the Windows Search service. Searching files becomes slower.',
    revert: 'Starts the service again (delayed start).',
    takesEffect: 'now',
  },
  {
    category: 'storage',
    id: 's11',
    title: 'Clear the page file at shutdown',
    change:
      'Overwrites the page file at every shutdown, so no memory contents stay on the disk. Shutdown takes longer.',
    revert: 'Stops clearing it.',
    takesEffect: 'restart',
  },
  {
    category: 'storage',
    id: 'st1',
    title: 'Prefetch and Superfetch',
    change: 'Stops Windows from preloading programs it expects you to start.',
    revert: 'Turns preloading back on.',
    takesEffect: 'restart',
  },
  {
    category: 'storage',
    id: 'st2',
    title: 'Boot-time defragmentation',
    change: 'Stops Windows from rearranging boot files on the disk.',
    revert: 'Turns it back on.',
    takesEffect: 'now',
  },
  {
    category: 'storage',
    id: 'st3',
    title: 'Short 8.3 file names',
    change: 'Stops NTFS from making old-style short names for new files.',
    revert: 'Lets each drive decide again.',
    takesEffect: 'restart',
  },
  {
    category: 'storage',
    id: 'st4',
    title: 'AHCI driver at boot',
    change: 'Loads the AHCI disk driver at boot. The value it replaces is saved first.',
    revert: 'Puts the saved value back. Without a saved value nothing is changed.',
    takesEffect: 'restart',
  },
  {
    category: 'storage',
    id: 'st5',
    title: 'Last-access time stamps',
    change: 'Stops NTFS from recording when each file was last read.',
    revert: 'Records them again.',
    takesEffect: 'now',
  },
  {
    category: 'storage',
    id: 'st6',
    title: 'Hibernation',
    change:
      'Turns hibernation off and frees the disk space of its file. Fast start-up stops working.',
    revert: 'Turns hibernation back on.',
    takesEffect: 'now',
  },
];
