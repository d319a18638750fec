// What the assistant page decides by itself: the day's count of chat turns against the limit,
// and the spoken command phrases it can act on.

import type { Usage } from './api';

/** The local calendar day, "2026-12-17". */
export function dayOf(date: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/** Today's count: the stored one when it is today's, else a fresh day. */
export function usageFor(today: string, stored: Usage | null): Usage {
  return stored && stored.day === today ? stored : { day: today, count: 0 };
}

export function limitReached(usage: Usage, limit: number): boolean {
  return usage.count >= limit;
}

export type VoiceAction = { kind: 'navigate'; area: string } | { kind: 'new-conversation' };

export interface VoiceCommand {
  action: VoiceAction;
  en: string[];
  es: string[];
}

const go = (area: string, en: string[], es: string[]): VoiceCommand => ({
  action: { kind: 'navigate', area },
  en,
  es,
});

/** The phrases the page acts on: navigation and a fresh conversation, in English and Spanish. */
export const VOICE_COMMANDS: readonly VoiceCommand[] = [
  go('overview', ['open overview', 'go home'], ['abrir resumen', 'ir a inicio']),
  go('optimizations', ['open optimizations'], ['abrir optimizaciones']),
  go('hardware', ['open hardware', 'show the hardware page'], ['abrir hardware']),
  go('maintenance', ['open maintenance'], ['abrir mantenimiento']),
  go('programs', ['open programs'], ['abrir programas']),
  go('network', ['open network'], ['abrir red']),
  go('games', ['open games'], ['abrir juegos']),
  go('protection', ['open protection'], ['abrir protección']),
  go('settings', ['open settings'], ['abrir ajustes', 'abrir configuración']),
  {
    action: { kind: 'new-conversation' },
    en: ['new conversation'],
    es: ['nueva conversación'],
  },
];

export const PHRASES_EN = VOICE_COMMANDS.flatMap((c) => c.en);
export const PHRASES_ES = VOICE_COMMANDS.flatMap((c) => c.es);

function fold(text: string): string {
  return text
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
    .replace(/\s+/g, ' ')
    .trim();
}

/** The action of a heard phrase; recognisers may answer with other capitals or accents. */
export function actionFor(heard: string): VoiceAction | null {
  const wanted = fold(heard);
  for (const c of VOICE_COMMANDS) {
    if ([...c.en, ...c.es].some((p) => fold(p) === wanted)) return c.action;
  }
  return null;
}

/** The longest part of one message the conversation shows. An answer can be any length, and the
 *  browser lays out one unbroken run of text in time that grows far faster than its length: a
 *  megabyte without blanks held the page for a minute. */
export const SHOWN_CHARS = 65536;

/** What the conversation shows of a message: at most SHOWN_CHARS characters, never half of a
 *  surrogate pair, and how many were left out. */
export function shownPart(text: string): { text: string; left: number } {
  if (text.length <= SHOWN_CHARS) return { text, left: 0 };
  let end = SHOWN_CHARS;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return { text: text.slice(0, end), left: text.length - end };
}
