// The smart-mode tweaks, grouped, each with one plain sentence. They are one-way: turning one
// off only marks it off, except the HPET and NVIDIA tweaks, which the program undoes.

export interface SmartTweak {
  id: string;
  title: string;
  sentence: string;
}

export interface SmartGroup {
  id: string;
  title: string;
  tweaks: readonly SmartTweak[];
}

/** The only tweaks that turning off undoes for real. */
export const UNDONE_ON_TURN_OFF: ReadonlySet<string> = new Set(['p5', 'nvidia_panel']);

/** Tweaks the status scan does not read, so nothing can say whether they are in effect. */
const NOT_SCANNED: ReadonlySet<string> = new Set(['sys20', 'sys21']);

/** The status scan's id for a tweak, or null where the scan leaves it out. */
export function scanId(id: string): string | null {
  return NOT_SCANNED.has(id) ? null : `sm_${id}`;
}

export const SMART_GROUPS: readonly SmartGroup[] = [
  {
    id: 'performance',
    title: 'Performance',
    tweaks: [
      {
        id: 'p1',
        title: 'Game Mode',
        sentence: 'Lets Windows turn on Game Mode when a game starts.',
      },
      {
        id: 'p2',
        title: 'Full-screen optimisations',
        sentence: 'Turns off full-screen optimisations for games.',
      },
      { id: 'p3', title: 'Timer resolution', sentence: 'Asks Windows for a 0.5 ms system timer.' },
      {
        id: 'p4',
        title: 'GPU scheduling',
        sentence: 'Lets the graphics card schedule its own work.',
      },
      {
        id: 'p5',
        title: 'HPET fine-tuning',
        sentence: 'Disables the HPET timer device and sets the boot timer options for low latency.',
      },
    ],
  },
  {
    id: 'graphics',
    title: 'Graphics',
    tweaks: [
      {
        id: 'g6',
        title: 'Graphics power saving',
        sentence: 'Turns off PowerMizer power saving of the graphics driver.',
      },
      {
        id: 'g7',
        title: 'Game priority',
        sentence: 'Gives games high graphics and processor priority.',
      },
      {
        id: 'd1',
        title: 'Windowed games optimisations',
        sentence:
          'Turns on the DirectX optimisations for games in windows and variable refresh rate.',
      },
      {
        id: 'nvidia_panel',
        title: 'NVIDIA refresh rate',
        sentence:
          'Sets the NVIDIA driver to prefer the highest refresh rate. Needs an NVIDIA driver.',
      },
    ],
  },
  {
    id: 'network',
    title: 'Network',
    tweaks: [
      {
        id: 'n1',
        title: 'No-delay TCP',
        sentence: 'Sends small TCP packets at once on every connection.',
      },
      {
        id: 'n2',
        title: 'Receive window tuning',
        sentence: 'Sets TCP receive window auto-tuning to restricted.',
      },
      {
        id: 'n4',
        title: 'Ethernet MTU',
        sentence: 'Sets the packet size of the adapter named Ethernet to 1500.',
      },
      {
        id: 'n5',
        title: 'Black hole detection',
        sentence: 'Lets Windows detect routers that drop large packets.',
      },
      {
        id: 'n6',
        title: 'TCP offloads',
        sentence: 'Turns on direct cache access and NetDMA, turns off TCP chimney.',
      },
      {
        id: 'n7',
        title: 'Immediate acknowledgements',
        sentence: 'Acknowledges every TCP packet at once.',
      },
      {
        id: 'n8',
        title: 'Network throttling',
        sentence: 'Stops Windows from throttling network traffic.',
      },
    ],
  },
  {
    id: 'input',
    title: 'Keyboard and mouse',
    tweaks: [
      {
        id: 'l1',
        title: 'Keyboard response',
        sentence: 'Makes keys repeat at once, without filter delays.',
      },
      { id: 'l2', title: 'USB power saving', sentence: 'Turns off power saving of USB devices.' },
      {
        id: 'l5',
        title: 'Mouse acceleration',
        sentence: 'Turns off pointer acceleration and its curves.',
      },
    ],
  },
  {
    id: 'privacy',
    title: 'Privacy',
    tweaks: [
      {
        id: 'pr1',
        title: 'Telemetry',
        sentence: 'Stops and disables the telemetry service and sets telemetry to off.',
      },
      { id: 'pr2', title: 'Cortana', sentence: 'Turns Cortana off by policy.' },
      {
        id: 'pr3',
        title: 'Background apps',
        sentence: 'Stops Store apps from running in the background.',
      },
      {
        id: 'pr4',
        title: 'Game Bar capture',
        sentence: 'Turns off background recording and the Game Bar shortcut.',
      },
    ],
  },
  {
    id: 'storage',
    title: 'Storage',
    tweaks: [
      { id: 'st1', title: 'Prefetch', sentence: 'Stops Windows from preloading programs.' },
      {
        id: 'st2',
        title: 'Boot defragmentation',
        sentence: 'Turns on defragmentation of boot files.',
      },
      { id: 'st3', title: 'Short file names', sentence: 'Stops NTFS from making 8.3 short names.' },
      { id: 'st4', title: 'AHCI driver at boot', sentence: 'Loads the AHCI disk driver at boot.' },
      {
        id: 'st5',
        title: 'Last-access time',
        sentence: 'Stops NTFS from recording when files were last read.',
      },
      {
        id: 'st6',
        title: 'Smaller hibernation file',
        sentence: 'Shrinks the hibernation file to what fast start-up needs.',
      },
    ],
  },
  {
    id: 'system',
    title: 'System',
    tweaks: [
      {
        id: 'sys1',
        title: 'Free memory',
        sentence: 'Trims the working memory of every running program once.',
      },
      {
        id: 'sys2',
        title: 'Large system cache',
        sentence: 'Lets Windows use more memory to cache files.',
      },
      {
        id: 'sys3',
        title: 'PCI Express power saving',
        sentence: 'Turns off link power saving on mains power.',
      },
      {
        id: 'sys4',
        title: 'Graphics time-out',
        sentence: 'Gives a busy graphics driver 10 seconds before a reset.',
      },
      {
        id: 'sys5',
        title: 'Kernel in memory',
        sentence: 'Keeps drivers and system code out of the page file.',
      },
      {
        id: 'sys6',
        title: 'Foreground priority',
        sentence: 'Gives the window you use short, high-priority time slices.',
      },
      { id: 'sys7', title: 'Memory compression', sentence: 'Turns off memory compression.' },
      { id: 'sys8', title: 'Dynamic tick', sentence: 'Keeps the system timer ticking regularly.' },
      {
        id: 'sys9',
        title: 'Multimedia reserve',
        sentence: 'Gives all processor time to games and media while they play.',
      },
      {
        id: 'sys10',
        title: 'Faster shutdown',
        sentence: 'Waits 2 seconds instead of 5 for programs to close.',
      },
      {
        id: 'sys11',
        title: 'Network interrupts',
        sentence: "Spreads the network adapter's interrupts over the processors.",
      },
      {
        id: 'sys20',
        title: 'SysMain',
        sentence: 'Stops and disables the SysMain (Superfetch) service.',
      },
      { id: 'sys21', title: 'Menu delay', sentence: 'Opens menus without waiting.' },
    ],
  },
];
