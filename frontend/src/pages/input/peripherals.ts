// What the Peripherals and Tweaks tabs say: device groups, the tweak themes with a plain sentence
// per tweak, and the tweaks that ask before they are switched on.

import type { GroupCommand, PeripheralDevice, TweakStates } from './peripheralsApi';

export const DEVICE_GROUPS: {
  key: 'mouse' | 'keyboard' | 'controller' | 'audio';
  title: string;
}[] = [
  { key: 'mouse', title: 'Mice' },
  { key: 'keyboard', title: 'Keyboards' },
  { key: 'controller', title: 'Controllers' },
  { key: 'audio', title: 'Audio' },
];

export function connectionText(d: PeripheralDevice): string {
  return d.is_wireless && d.connection !== 'Bluetooth' ? `${d.connection}, wireless` : d.connection;
}

export function batteryText(d: PeripheralDevice): string {
  return d.battery_percent < 0 ? 'No battery reading' : `Battery ${d.battery_percent}%`;
}

export type Restart = 'restart' | 'sign-out' | null;

export interface TweakInfo {
  id: string;
  title: string;
  text: string;
  restart: Restart;
  // Said with the outcome when it is turned on: what it takes away until it is turned off.
  caution?: string;
}

export interface TweakTheme {
  title: string;
  tweaks: TweakInfo[];
}

export const THEMES: TweakTheme[] = [
  {
    title: 'Mouse',
    tweaks: [
      {
        id: 'mouse_accel',
        title: 'No pointer acceleration',
        text: 'The pointer moves exactly as far as the mouse does, at any speed.',
        restart: null,
      },
      {
        id: 'mouse_sensitivity',
        title: 'Default pointer speed',
        text: 'Sets the pointer speed to the middle step (10). Turning it off writes the same value.',
        restart: null,
      },
      {
        id: 'mouse_queue',
        title: 'Short mouse input queue',
        text: 'The mouse driver buffers 20 reports instead of 100.',
        restart: 'restart',
      },
      {
        id: 'mouse_trails',
        title: 'No pointer trails',
        text: 'Turns pointer trails off. Turning it off writes the same value.',
        restart: null,
      },
      {
        id: 'mouse_hover',
        title: 'Fast hover',
        text: 'Tooltips and hover effects appear after 10 ms instead of 400 ms.',
        restart: null,
      },
      {
        id: 'snap_cursor',
        title: 'No snap to default button',
        text: 'The pointer no longer jumps to the default button of a new dialog.',
        restart: null,
      },
      {
        id: 'double_click_fast',
        title: 'Double-click time 400 ms',
        text: 'Sets the double-click time to 400 ms and keeps your own to restore it.',
        restart: null,
      },
    ],
  },
  {
    title: 'Keyboard',
    tweaks: [
      {
        id: 'keyboard_repeat',
        title: 'Fastest key repeat',
        text: 'Keys repeat at the fastest rate with the shortest delay.',
        restart: null,
      },
      {
        id: 'keyboard_queue',
        title: 'Short keyboard input queue',
        text: 'The keyboard driver buffers 20 reports instead of 100.',
        restart: 'restart',
      },
      {
        id: 'disable_winkey',
        title: 'Disable the Windows keys',
        text: 'Both Windows keys do nothing, so they cannot throw you out of a game.',
        restart: 'restart',
        caution:
          'Both Windows keys stop working for every user after the next restart, until you turn this off again.',
      },
    ],
  },
  {
    title: 'Accessibility shortcuts',
    tweaks: [
      {
        id: 'filter_keys',
        title: 'No Filter Keys shortcut',
        text: 'Holding the right Shift key no longer turns on Filter Keys.',
        restart: null,
      },
      {
        id: 'sticky_keys',
        title: 'No Sticky Keys shortcut',
        text: 'Pressing Shift five times no longer turns on Sticky Keys.',
        restart: null,
      },
      {
        id: 'toggle_keys',
        title: 'No Toggle Keys shortcut',
        text: 'Holding Num Lock no longer turns on Toggle Keys.',
        restart: null,
      },
    ],
  },
  {
    title: 'Games',
    tweaks: [
      {
        id: 'game_dvr',
        title: 'No background recording',
        text: 'Turns off Game DVR capture and its policy.',
        restart: null,
      },
      {
        id: 'game_mode',
        title: 'Game Mode',
        text: 'Lets Windows give the running game priority.',
        restart: null,
      },
      {
        id: 'game_bar',
        title: 'No Game Bar controller button',
        text: 'The Game Bar no longer opens from the controller button.',
        restart: null,
      },
      {
        id: 'disable_gamebar_tips',
        title: 'No Game Bar tips',
        text: 'The Game Bar start-up panel no longer appears.',
        restart: null,
      },
      {
        id: 'fullscreen_opt',
        title: 'No full-screen optimisations',
        text: 'Games run in exclusive full screen where they ask for it.',
        restart: null,
      },
      {
        id: 'games_priority',
        title: 'High priority for games',
        text: 'The multimedia scheduler gives game tasks high priority.',
        restart: null,
      },
    ],
  },
  {
    title: 'Scheduler and system',
    tweaks: [
      {
        id: 'system_responsiveness',
        title: 'No reserve for background tasks',
        text: 'The multimedia scheduler keeps no processor time back for background work.',
        restart: null,
      },
      {
        id: 'network_throttling',
        title: 'No network throttling',
        text: 'Network traffic is not slowed down while media plays.',
        restart: null,
      },
      {
        id: 'foreground_boost',
        title: 'Foreground boost',
        text: 'The window in front gets longer, higher-priority time slices.',
        restart: null,
      },
      {
        id: 'usb_suspend',
        title: 'No USB selective suspend',
        text: 'USB devices are never put to sleep to save power.',
        restart: null,
      },
      {
        id: 'disable_power_throttling',
        title: 'No power throttling',
        text: 'Background programs are not slowed down to save power.',
        restart: null,
      },
      {
        id: 'disable_sysmain',
        title: 'Disable SysMain',
        text: 'Stops the SysMain service (Superfetch) and keeps it from starting.',
        restart: null,
        caution:
          'SysMain is stopped and no longer starts with Windows, which can make programs start more slowly; turn this off to start it again.',
      },
      {
        id: 'disable_hags',
        title: 'Hardware-accelerated GPU scheduling off',
        text: 'Windows schedules the graphics work on the processor instead of the graphics card.',
        restart: 'restart',
      },
      {
        id: 'timer_resolution',
        title: 'Global timer resolution',
        text: 'A program that asks for a finer timer gets it for the whole system.',
        restart: 'restart',
      },
      {
        id: 'disable_telemetry',
        title: 'Minimal telemetry',
        text: 'Sets the diagnostic data policy to its lowest level.',
        restart: null,
      },
    ],
  },
  {
    title: 'Desktop',
    tweaks: [
      {
        id: 'instant_focus',
        title: 'Instant focus',
        text: 'A program that asks for the foreground gets it at once.',
        restart: null,
      },
      {
        id: 'instant_menus',
        title: 'Instant menus',
        text: 'Menus open without the 400 ms delay.',
        restart: null,
      },
      {
        id: 'disable_animations',
        title: 'No window animations',
        text: 'Windows open, minimise and close without animation.',
        restart: null,
      },
      {
        id: 'drag_full_windows',
        title: 'Outline while dragging',
        text: 'Only an outline moves while you drag a window.',
        restart: null,
      },
      {
        id: 'disable_transparency',
        title: 'No transparency',
        text: 'The taskbar and Start menu are opaque.',
        restart: null,
      },
    ],
  },
];

export function restartText(restart: Restart): string {
  if (restart === 'restart') return 'Takes effect after a restart.';
  if (restart === 'sign-out') return 'Takes effect after you sign out.';
  return '';
}

export interface GroupInfo {
  command: GroupCommand;
  flag: 'mouse_optimized' | 'keyboard_optimized' | 'controller_optimized' | 'system_optimized';
  title: string;
  text: string;
}

export const GROUPS: GroupInfo[] = [
  {
    command: 'set_mouse_optimization',
    flag: 'mouse_optimized',
    title: 'Mouse',
    text: 'Short input queue, fast hover and a 400 ms double-click time.',
  },
  {
    command: 'set_keyboard_optimization',
    flag: 'keyboard_optimized',
    title: 'Keyboard',
    text: 'Fastest key repeat and a short input queue.',
  },
  {
    command: 'set_controller_optimization',
    flag: 'controller_optimized',
    title: 'Controller and USB',
    text: 'USB devices are never put to sleep.',
  },
  {
    command: 'set_latency_optimization',
    flag: 'system_optimized',
    title: 'System',
    text: 'Hardware-accelerated GPU scheduling off.',
  },
];

export function activeText(states: TweakStates): string {
  return `${states.active_count} of ${states.total_count} active`;
}
