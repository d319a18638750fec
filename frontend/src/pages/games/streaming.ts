// What the Streaming tab shows and sends: the products, the settings in their groups, and the
// record of only the fields the user changed.

import type { ObsSettings, ProductKey } from './streamingApi';

export interface Product {
  key: ProductKey;
  title: string;
  vendor: string;
}

export const PRODUCTS: readonly Product[] = [
  { key: 'obs', title: 'OBS Studio', vendor: 'the OBS Project' },
  { key: 'streamlabs', title: 'Streamlabs Desktop', vendor: 'Streamlabs' },
  {
    key: 'streamelements',
    title: 'StreamElements OBS.Live (OBS plug-in)',
    vendor: 'StreamElements',
  },
  { key: 'aitum', title: 'Aitum Vertical (OBS plug-in)', vendor: 'Aitum' },
];

/** What an install does, asked before it starts. */
export function installQuestion(p: Product): string {
  return (
    `Download the ${p.title} installer from ${p.vendor}, check that it is signed by its publisher, ` +
    'and run it as administrator? An unsigned download is deleted and not run.'
  );
}

export type FieldKey = keyof ObsSettings;
export type FieldKind = 'number' | 'text' | 'flag';

export interface FieldInfo {
  key: FieldKey;
  title: string;
  kind: FieldKind;
  readOnly?: boolean;
}

export interface FieldGroup {
  title: string;
  fields: readonly FieldInfo[];
}

export const GROUPS: readonly FieldGroup[] = [
  {
    title: 'Output',
    fields: [
      { key: 'encoder', title: 'Encoder', kind: 'text' },
      { key: 'bit_rate', title: 'Bit rate (kbit/s)', kind: 'number' },
      { key: 'preset', title: 'Preset', kind: 'text' },
      { key: 'rate_control', title: 'Rate control', kind: 'text' },
      { key: 'keyframe_interval', title: 'Keyframe interval', kind: 'number' },
      { key: 'profile', title: 'Encoder profile', kind: 'text' },
      { key: 'dynamic_bitrate', title: 'Dynamic bit rate', kind: 'flag' },
      { key: 'enforce_streaming', title: "Enforce the service's bit-rate limits", kind: 'flag' },
    ],
  },
  {
    title: 'Video',
    fields: [
      { key: 'base_resolution', title: 'Base resolution', kind: 'text' },
      { key: 'output_resolution', title: 'Output resolution', kind: 'text' },
      { key: 'fps', title: 'Frames per second', kind: 'number' },
      { key: 'renderer', title: 'Renderer', kind: 'text' },
      { key: 'color_format', title: 'Colour format', kind: 'text' },
      { key: 'color_space', title: 'Colour space', kind: 'text' },
    ],
  },
  {
    title: 'Audio',
    fields: [
      { key: 'sample_rate', title: 'Sample rate (Hz)', kind: 'number', readOnly: true },
      { key: 'channels', title: 'Channels', kind: 'text' },
      { key: 'desktop_audio', title: 'Desktop audio', kind: 'flag' },
      { key: 'mic_audio', title: 'Microphone', kind: 'flag' },
    ],
  },
  {
    title: 'Filters',
    fields: [
      { key: 'noise_suppression', title: 'Microphone noise suppression', kind: 'flag' },
      { key: 'noise_gate', title: 'Microphone noise gate', kind: 'flag' },
    ],
  },
  {
    title: 'Other',
    fields: [{ key: 'process_priority', title: 'Process priority', kind: 'text' }],
  },
];

export const FIELD_KEYS: readonly FieldKey[] = [
  'bit_rate',
  'encoder',
  'preset',
  'rate_control',
  'keyframe_interval',
  'profile',
  'sample_rate',
  'channels',
  'desktop_audio',
  'mic_audio',
  'noise_suppression',
  'noise_gate',
  'process_priority',
  'renderer',
  'color_format',
  'color_space',
  'base_resolution',
  'output_resolution',
  'fps',
  'dynamic_bitrate',
  'enforce_streaming',
];

export function emptySettings(): ObsSettings {
  const s: Record<string, null> = {};
  for (const k of FIELD_KEYS) s[k] = null;
  return s as unknown as ObsSettings;
}

/** The edit form keeps every value as entered: numbers and texts as text, flags as booleans. */
export type Draft = Record<FieldKey, string | boolean | null>;

export function draftOf(settings: ObsSettings): Draft {
  const d: Record<string, string | boolean | null> = {};
  for (const k of FIELD_KEYS) {
    const v = settings[k];
    d[k] = typeof v === 'number' ? String(v) : v;
  }
  return d as Draft;
}

const MAX_U32 = 4294967295;

/** A whole number from 0 to 4294967295, or null when the text is not one. */
export function parseWhole(text: string): number | null {
  if (!/^\d+$/.test(text.trim())) return null;
  const n = Number(text.trim());
  return Number.isSafeInteger(n) && n <= MAX_U32 ? n : null;
}

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

/** Why the draft cannot be sent, per field. */
export function draftProblems(draft: Draft): Partial<Record<FieldKey, string>> {
  const problems: Partial<Record<FieldKey, string>> = {};
  for (const group of GROUPS) {
    for (const f of group.fields) {
      const v = draft[f.key];
      if (f.readOnly || typeof v !== 'string') continue;
      if (f.kind === 'number' && v.trim() !== '' && parseWhole(v) === null) {
        problems[f.key] = 'A whole number from 0 to 4294967295.';
      } else if (f.kind === 'text' && CONTROL.test(v)) {
        problems[f.key] = 'No line breaks or control characters.';
      }
    }
  }
  return problems;
}

/**
 * The record to apply: each changed field with its new value, every other field null so that
 * the profiles keep it. A number field left empty is not changed; the sample rate never is.
 */
export function changedSettings(original: ObsSettings, draft: Draft): ObsSettings {
  const out = emptySettings() as unknown as Record<string, unknown>;
  for (const group of GROUPS) {
    for (const f of group.fields) {
      if (f.readOnly) continue;
      const v = draft[f.key];
      const before = original[f.key];
      if (f.kind === 'number') {
        if (typeof v !== 'string') continue;
        const n = parseWhole(v);
        if (n !== null && n !== before) out[f.key] = n;
      } else if (f.kind === 'flag') {
        if (typeof v === 'boolean' && v !== before) out[f.key] = v;
      } else if (typeof v === 'string' && v !== (before ?? '') && !(before === null && v === '')) {
        out[f.key] = v;
      }
    }
  }
  return out as unknown as ObsSettings;
}

/** The newest profile's values from before an apply, for the fields it changed and that had one;
 *  what "Write back the earlier values" sends. */
export function previousOf(before: ObsSettings, applied: ObsSettings): ObsSettings {
  const out = emptySettings() as unknown as Record<string, unknown>;
  for (const k of FIELD_KEYS) {
    if (applied[k] !== null && before[k] !== null) out[k] = before[k];
  }
  return out as unknown as ObsSettings;
}

/** How many fields an apply set that had no value before: writing values back cannot take them out
 *  again, only the file copies can. */
export function countAdded(before: ObsSettings, applied: ObsSettings): number {
  return FIELD_KEYS.filter((k) => applied[k] !== null && before[k] === null).length;
}

export function countChanged(settings: ObsSettings): number {
  return FIELD_KEYS.filter((k) => settings[k] !== null).length;
}
