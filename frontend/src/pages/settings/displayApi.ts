// The display, region and language commands of the Settings sections, and what the sections show
// of their replies.

import { invoke } from '../../lib/bridge';

export interface MonitorInfo {
  id: string;
  name: string;
  is_primary: boolean;
  /** "1920x1080", or "Unknown" when the system could not read the current mode. */
  current_resolution: string;
  /** "60Hz", "59.94Hz", or "Unknown". */
  current_refresh_rate: string;
}

export interface DisplayInfo {
  resolution: string;
  refresh_rate: string;
  scaling: string;
}

export interface DisplayMode {
  width: number;
  height: number;
  /** null when the system gives no rate for the mode. */
  refresh_rate: number | null;
}

export function getMonitors(): Promise<MonitorInfo[]> {
  return invoke<MonitorInfo[]>('get_monitors');
}

export function getDisplayInfo(): Promise<DisplayInfo> {
  return invoke<DisplayInfo>('get_display_info');
}

export function getAllDisplayModes(deviceId: string): Promise<DisplayMode[]> {
  return invoke<DisplayMode[]>('get_all_display_modes', { deviceId });
}

export function setDisplayMode(deviceId: string, mode: DisplayMode): Promise<null> {
  return invoke<null>('set_display_mode', {
    deviceId,
    width: mode.width,
    height: mode.height,
    refreshRate: mode.refresh_rate ?? 0,
  });
}

export function setSystemRegion(culture: string, geoid: number): Promise<null> {
  return invoke<null>('set_system_region', { culture, geoid });
}

export function setSystemLanguage(langCode: string): Promise<null> {
  return invoke<null>('set_system_language', { langCode });
}

/** "59.94 Hz", "60 Hz"; at most two decimals. A missing or zero rate is "unknown rate". */
export function rateLabel(rate: number | null): string {
  if (rate === null || rate === 0 || !Number.isFinite(rate)) return 'unknown rate';
  return `${Number(rate.toFixed(2))} Hz`;
}

export function modeLabel(mode: DisplayMode): string {
  return `${mode.width} × ${mode.height}, ${rateLabel(mode.refresh_rate)}`;
}

/**
 * The mode a monitor shows now, as a mode the program can be asked to return to; null when the
 * monitor's texts do not name one ("Unknown").
 */
export function currentMode(monitor: MonitorInfo): DisplayMode | null {
  const size = /^(\d+)x(\d+)$/.exec(monitor.current_resolution);
  const rate = /^(\d+(?:\.\d+)?)Hz$/.exec(monitor.current_refresh_rate);
  if (!size || !rate) return null;
  return { width: Number(size[1]), height: Number(size[2]), refresh_rate: Number(rate[1]) };
}

/** Seconds the page waits for "Keep" before it returns to the previous mode by itself. */
export const KEEP_SECONDS = 15;

export interface Culture {
  code: string;
  name: string;
  /** The Windows geographical location of the culture's country. */
  geoid: number;
}

export const CULTURES: Culture[] = [
  { code: 'en-US', name: 'English (United States)', geoid: 244 },
  { code: 'en-GB', name: 'English (United Kingdom)', geoid: 242 },
  { code: 'en-CA', name: 'English (Canada)', geoid: 39 },
  { code: 'en-AU', name: 'English (Australia)', geoid: 12 },
  { code: 'en-IN', name: 'English (India)', geoid: 113 },
  { code: 'es-ES', name: 'Spanish (Spain)', geoid: 217 },
  { code: 'es-MX', name: 'Spanish (Mexico)', geoid: 166 },
  { code: 'es-AR', name: 'Spanish (Argentina)', geoid: 11 },
  { code: 'pt-BR', name: 'Portuguese (Brazil)', geoid: 32 },
  { code: 'pt-PT', name: 'Portuguese (Portugal)', geoid: 193 },
  { code: 'fr-FR', name: 'French (France)', geoid: 84 },
  { code: 'de-DE', name: 'German (Germany)', geoid: 94 },
  { code: 'it-IT', name: 'Italian (Italy)', geoid: 118 },
  { code: 'nl-NL', name: 'Dutch (Netherlands)', geoid: 176 },
  { code: 'pl-PL', name: 'Polish (Poland)', geoid: 191 },
  { code: 'sv-SE', name: 'Swedish (Sweden)', geoid: 221 },
  { code: 'tr-TR', name: 'Turkish (Türkiye)', geoid: 235 },
  { code: 'ru-RU', name: 'Russian (Russia)', geoid: 203 },
  { code: 'ja-JP', name: 'Japanese (Japan)', geoid: 122 },
  { code: 'ko-KR', name: 'Korean (Korea)', geoid: 134 },
  { code: 'zh-CN', name: 'Chinese (China)', geoid: 45 },
];

export interface Language {
  code: string;
  name: string;
}

export const LANGUAGES: Language[] = [
  { code: 'en-US', name: 'English (United States)' },
  { code: 'en-GB', name: 'English (United Kingdom)' },
  { code: 'es-ES', name: 'Español (España)' },
  { code: 'es-MX', name: 'Español (México)' },
  { code: 'pt-BR', name: 'Português (Brasil)' },
  { code: 'fr-FR', name: 'Français (France)' },
  { code: 'de-DE', name: 'Deutsch (Deutschland)' },
  { code: 'it-IT', name: 'Italiano (Italia)' },
  { code: 'nl-NL', name: 'Nederlands (Nederland)' },
  { code: 'pl-PL', name: 'Polski (Polska)' },
  { code: 'tr-TR', name: 'Türkçe (Türkiye)' },
  { code: 'ru-RU', name: 'Русский (Россия)' },
  { code: 'ja-JP', name: '日本語 (日本)' },
  { code: 'ko-KR', name: '한국어 (대한민국)' },
  { code: 'zh-CN', name: '中文 (中国)' },
];
