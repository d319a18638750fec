// What the Tuning tab says about the checks and the profiles.

import type { ProfileName } from './api';

/** One sentence per checked setting, by its id. */
export const CHECK_SENTENCES: Record<string, { title: string; sentence: string }> = {
  autotuning: {
    title: 'Receive window auto-tuning',
    sentence:
      'Lets Windows grow the receive window with the connection; "Normal" is the safe choice.',
  },
  throttle: {
    title: 'Multimedia network throttling',
    sentence:
      'Windows limits network packets while media plays; 0xffffffff switches the limit off.',
  },
  responsiveness: {
    title: 'System responsiveness',
    sentence:
      'The share of processor time kept back for background tasks; 10 or less favours games.',
  },
  nagle: {
    title: "Nagle's algorithm per adapter",
    sentence:
      'Delayed acknowledgements and packet batching add latency; "1/1" means both are off on that adapter.',
  },
  congestion: {
    title: 'Congestion control',
    sentence: 'How TCP reacts to a busy line; CUBIC (or CTCP) keeps throughput up.',
  },
  ecn: {
    title: 'Explicit congestion notification',
    sentence: 'Optional: shown for information and not counted in the score.',
  },
  rsc: {
    title: 'Receive segment coalescing',
    sentence:
      'Merges received packets to save processor time; good for downloads, off in the gaming profile.',
  },
  mtu: {
    title: 'Largest packet (MTU)',
    sentence: 'The usual 1500 bytes, or unknown; other sizes are best checked with an MTU probe.',
  },
  dnsnegcache: {
    title: 'Failed DNS answers cached',
    sentence: 'How many seconds a failed name lookup is remembered; 5 or less retries sooner.',
  },
};

export interface ProfileCard {
  id: ProfileName;
  title: string;
  /** How sentences name it: "the gaming profile", "the Windows defaults". */
  phrase: string;
  changes: string[];
}

export const PROFILES: readonly ProfileCard[] = [
  {
    id: 'gaming',
    phrase: 'the gaming profile',
    title: 'Gaming',
    changes: [
      'Network throttling off, all processor time for the foreground (responsiveness 0)',
      "Nagle's algorithm and delayed acknowledgements off on every adapter",
      'CUBIC congestion control, ECN off, receive coalescing off, time stamps off',
      'Background updaters (OneDrive, Dropbox, Google and Edge updaters, Steam and Battle.net helpers) get a low network priority while the network monitor runs',
    ],
  },
  {
    id: 'streaming',
    phrase: 'the streaming profile',
    title: 'Streaming',
    changes: [
      'Network throttling off, responsiveness 10',
      "Nagle's algorithm and delayed acknowledgements off on every adapter",
      'CUBIC congestion control, ECN off, receive coalescing on, time stamps off',
    ],
  },
  {
    id: 'throughput',
    phrase: 'the throughput profile',
    title: 'Throughput',
    changes: [
      'Network throttling off, responsiveness 10',
      "The adapters' own Nagle and acknowledgement settings (the values are removed)",
      'CUBIC congestion control, ECN on, receive coalescing on, time stamps on',
    ],
  },
  {
    id: 'default',
    phrase: 'the Windows defaults',
    title: 'Windows defaults',
    changes: [
      'Network throttling back to 10, responsiveness 20',
      "The adapters' own Nagle and acknowledgement settings (the values are removed)",
      'CUBIC congestion control, ECN off, receive coalescing on, time stamps on',
      'Network priorities changed for gaming are given back',
    ],
  },
];

export const AUTO_GAME_RULE =
  'While a game from a Steam, Epic Games, Xbox, Riot Games or Blizzard library (or an Unreal Engine game) ' +
  'is running, the gaming profile is applied and the game gets network priority. When no game has been ' +
  'seen for more than a minute, the saved network settings are restored. Games are seen through the ' +
  'network monitor, so nothing switches while it is not running.';

/** The profile in force as a person reads it. */
export function profileLabel(active: string): string {
  switch (active) {
    case 'custom(unverified)':
      return 'Not changed by Orvane since it started';
    case 'custom(partial)':
      return 'A change did not finish: restore the backup';
    case 'custom(restored)':
      return 'The saved settings (restored)';
    default:
      return PROFILES.find((p) => p.id === active)?.title ?? active;
  }
}
