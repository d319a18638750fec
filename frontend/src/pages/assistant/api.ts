// The assistant's commands and the pages' own count of chat turns per day.

import { invoke, shell } from '../../lib/bridge';

export interface PublicConfig {
  configured: boolean;
  model: string;
  daily_limit: number;
  enabled: boolean;
}

export interface ConfigChanges {
  /** A new key; an empty text removes the stored one. Never read back. */
  key?: string;
  model?: string;
  dailyLimit?: number;
  enabled?: boolean;
}

export interface ChatMessage {
  role: 'system' | 'user' | 'assistant';
  content: string;
}

export interface ChatReply {
  reply: string;
  total_tokens: number;
}

export interface ListenResult {
  heard: string | null;
  confidence: number;
  culture: string;
}

export const getConfig = () => invoke<PublicConfig>('tessly_ai_get_config');
export const setConfig = (changes: ConfigChanges) =>
  invoke<PublicConfig>('tessly_ai_set_config', { ...changes });
export const chat = (messages: ChatMessage[]) => invoke<ChatReply>('tessly_ai_chat', { messages });
export const listenOnce = (phrasesEs: string[], phrasesEn: string[], timeoutSec = 8) =>
  invoke<ListenResult>('tessly_listen', {
    request: { phrases_es: phrasesEs, phrases_en: phrasesEn, timeout_sec: timeoutSec },
  });
export const openSpeechSettings = () => invoke<null>('tessly_open_speech_settings');

export const USAGE_STORE = 'assistant.json';
export const USAGE_KEY = 'usage';

export interface Usage {
  day: string;
  count: number;
}

export async function loadUsage(): Promise<Usage | null> {
  const value = await shell<unknown>('store:get', { path: USAGE_STORE, key: USAGE_KEY });
  if (value && typeof value === 'object') {
    const { day, count } = value as Record<string, unknown>;
    if (typeof day === 'string' && typeof count === 'number') return { day, count };
  }
  return null;
}

export function saveUsage(usage: Usage): Promise<null> {
  return shell<null>('store:set', { path: USAGE_STORE, key: USAGE_KEY, value: usage });
}
