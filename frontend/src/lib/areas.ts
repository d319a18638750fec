// The areas of the program, in the order of the navigation. Each feature fills its own page; the
// frame gives every area a route, a title and a one-line purpose.

export type AreaGroup = 'system' | 'connect' | 'play' | 'help';

export interface Area {
  id: string;
  title: string;
  summary: string;
  group: AreaGroup;
  icon: string; // a path in a 24 by 24 view box
}

export const AREAS: readonly Area[] = [
  {
    id: 'overview',
    title: 'System overview',
    summary: 'Processor, memory, graphics and disks at a glance, with live readings.',
    group: 'system',
    icon: 'M3 13h8V3H3v10zm0 8h8v-6H3v6zm10 0h8V11h-8v10zm0-18v6h8V3h-8z',
  },
  {
    id: 'optimizations',
    title: 'Optimisations',
    summary: 'Apply or revert named tweaks, gaming mode, power plans and process priorities.',
    group: 'system',
    icon: 'M13 2L3 14h7l-1 8 10-12h-7l1-8z',
  },
  {
    id: 'hardware',
    title: 'Hardware',
    summary: 'The hardware inventory, sensors, scores for games and the performance overlay.',
    group: 'system',
    icon: 'M9 3v2H7a2 2 0 00-2 2v2H3v2h2v2H3v2h2v2a2 2 0 002 2h2v2h2v-2h2v2h2v-2h2a2 2 0 002-2v-2h2v-2h-2v-2h2V9h-2V7a2 2 0 00-2-2h-2V3h-2v2h-2V3H9zm-2 4h10v10H7V7z',
  },
  {
    id: 'maintenance',
    title: 'Maintenance',
    summary: 'Clean up temporary files, repair the system, scheduled tasks and start-up programs.',
    group: 'system',
    icon: 'M22.7 19l-9.1-9.1c.9-2.3.4-5-1.5-6.9-2-2-5-2.4-7.4-1.3L9 6 6 9 1.6 4.7C.4 7.1.9 10.1 2.9 12.1c1.9 1.9 4.6 2.4 6.9 1.5l9.1 9.1c.4.4 1 .4 1.4 0l2.3-2.3c.5-.4.5-1.1.1-1.4z',
  },
  {
    id: 'programs',
    title: 'Programs',
    summary: 'Installed programs, guided uninstall with leftover scan, and software updates.',
    group: 'system',
    icon: 'M4 4h7v7H4V4zm9 0h7v7h-7V4zM4 13h7v7H4v-7zm9 0h7v7h-7v-7z',
  },
  {
    id: 'network',
    title: 'Network',
    summary: 'Network tuning, DNS presets, MTU, adapters and connection tests.',
    group: 'connect',
    icon: 'M12 3C7.03 3 2.73 5.9.69 10.1l1.8.87C4.22 7.4 7.84 5 12 5s7.78 2.4 9.51 5.97l1.8-.87C21.27 5.9 16.97 3 12 3zm0 4c-3.1 0-5.8 1.75-7.15 4.32l1.78.92C7.64 10.33 9.67 9 12 9s4.36 1.33 5.37 3.24l1.78-.92C17.8 8.75 15.1 7 12 7zm0 4a4 4 0 00-3.55 2.16l1.78.92A2 2 0 0112 13a2 2 0 011.77 1.08l1.78-.92A4 4 0 0012 11zm0 5a2 2 0 100 4 2 2 0 000-4z',
  },
  {
    id: 'netmon',
    title: 'Network monitor',
    summary: 'Traffic by application, with limits, priorities, blocking and daily history.',
    group: 'connect',
    icon: 'M3 3v18h18v-2H5V3H3zm4 12h2v3H7v-3zm4-5h2v8h-2v-8zm4 2h2v6h-2v-6zm4-6h2v12h-2V6z',
  },
  {
    id: 'input',
    title: 'Input devices',
    summary: 'Mouse, keyboard and controller tweaks, calibration and polling rate.',
    group: 'play',
    icon: 'M7 6h10a5 5 0 015 5v2a5 5 0 01-5 5c-1.6 0-2.6-.8-3.4-2h-3.2C9.6 17.2 8.6 18 7 18a5 5 0 01-5-5v-2a5 5 0 015-5zm0 3v2H5v2h2v2h2v-2h2v-2H9V9H7zm9 1a1 1 0 100 2 1 1 0 000-2zm2 2a1 1 0 100 2 1 1 0 000-2z',
  },
  {
    id: 'games',
    title: 'Games and streaming',
    summary: 'Game settings, launcher caches, browser tuning and streaming software.',
    group: 'play',
    icon: 'M8 5v14l11-7L8 5z',
  },
  {
    id: 'protection',
    title: 'Protection',
    summary: 'Restore points, backups and the space that shadow copies may use.',
    group: 'help',
    icon: 'M12 2L4 5v6c0 5.55 3.84 10.74 8 12 4.16-1.26 8-6.45 8-12V5l-8-3z',
  },
  {
    id: 'assistant',
    title: 'Assistant',
    summary: 'Ask the assistant about your machine, by text or by voice.',
    group: 'help',
    icon: 'M4 4h16a2 2 0 012 2v10a2 2 0 01-2 2H8l-4 4V6a2 2 0 012-2z',
  },
  {
    id: 'settings',
    title: 'Settings',
    summary: 'Appearance, running in the background and starting with Windows.',
    group: 'help',
    icon: 'M19.4 13a7.5 7.5 0 000-2l2.1-1.6-2-3.5-2.5 1a7.3 7.3 0 00-1.7-1L15 3h-4l-.4 2.9a7.3 7.3 0 00-1.7 1l-2.5-1-2 3.5L6.6 11a7.5 7.5 0 000 2l-2.1 1.6 2 3.5 2.5-1c.5.4 1.1.7 1.7 1L11 21h4l.4-2.9c.6-.3 1.2-.6 1.7-1l2.5 1 2-3.5-2.2-1.6zM13 15.5a3.5 3.5 0 110-7 3.5 3.5 0 010 7z',
  },
];

export const GROUP_TITLES: Record<AreaGroup, string> = {
  system: 'System',
  connect: 'Connection',
  play: 'Play',
  help: 'Safety and help',
};

export const START_AREA = 'overview';

export function findArea(id: string): Area | undefined {
  return AREAS.find((a) => a.id === id);
}
