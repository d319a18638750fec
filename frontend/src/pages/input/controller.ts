// Words and rules for the Controllers tab: slots, connections, the profile's limits (the same
// the program checks) and the stick drawing.

import type { ControllerState, Profile, StickProfile } from './controllerApi';

export const SNAPSHOT_PERIOD_MS = 50;
export const LIST_PERIOD_MS = 2000;
export const CALIBRATION_MS = 3000;
export const VJOY_DEVICES = Array.from({ length: 16 }, (_, i) => i + 1);

// The source buttons of the profile's map, in its order.
export const SOURCE_BUTTONS = [
  'A',
  'B',
  'X',
  'Y',
  'Left shoulder',
  'Right shoulder',
  'Back',
  'Start',
  'Left stick',
  'Right stick',
  'D-pad up',
  'D-pad down',
  'D-pad left',
  'D-pad right',
];

// The ranges a stick setting may take.
export const LIMITS = {
  center: { min: -0.4, max: 0.4, step: 0.01 },
  deadzone: { min: 0, max: 0.4, step: 0.01 },
  outer: { min: 0.5, max: 1, step: 0.01 },
  sensitivity: { min: 0.2, max: 2, step: 0.05 },
  exponent: { min: 0.5, max: 3, step: 0.05 },
} as const;

export const ID_RULE = '1 to 48 characters: letters A to Z, digits, "-" and "_".';
export const NAME_RULE = 'Up to 100 bytes, not blank, no control characters.';

export function defaultProfile(): Profile {
  const stick = (): StickProfile => ({
    center: [0, 0],
    deadzone: 0.08,
    outer: 1,
    sensitivity: 1,
    exponent: 1,
    invertY: false,
  });
  return {
    id: 'default',
    name: 'Default',
    left: stick(),
    right: stick(),
    buttons: Array.from({ length: 14 }, (_, i) => i + 1),
  };
}

export function slotText(slot: number): string {
  return `Slot ${slot + 1}`;
}

export function connectionText(state: Pick<ControllerState, 'kind' | 'bluetooth'>): string {
  if (state.kind === 'xinput') return 'XInput';
  return state.bluetooth ? 'Bluetooth' : 'USB';
}

export function idProblem(id: string): string | null {
  return /^[A-Za-z0-9_-]{1,48}$/.test(id) ? null : 'Invalid profile ID';
}

export function nameProblem(name: string): string | null {
  const bytes = new TextEncoder().encode(name).length;
  // eslint-disable-next-line no-control-regex
  if (name.trim() === '' || bytes > 100 || /[\u0000-\u001f\u007f-\u009f]/.test(name))
    return 'Invalid profile name';
  return null;
}

// The first problem of a profile, as the program would answer it; null when it would be saved.
export function profileProblem(profile: Profile): string | null {
  return idProblem(profile.id) ?? nameProblem(profile.name);
}

// A stick position in the drawing's coordinates: a square of `size`, y growing downwards.
export function stickPoint(position: [number, number], size: number): { x: number; y: number } {
  const half = size / 2;
  const clamp = (v: number) => (Number.isFinite(v) ? Math.max(-1, Math.min(1, v)) : 0);
  return { x: half + clamp(position[0]) * (half - 4), y: half - clamp(position[1]) * (half - 4) };
}

export function round2(value: number): string {
  return (Math.round(value * 100) / 100).toFixed(2);
}
