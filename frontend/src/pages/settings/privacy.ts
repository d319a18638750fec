// The privacy list: the system's telemetry host names the page offers, the program's rule for a
// name it accepts (checked here first, so the user sees what would be skipped), and the command.

import { invoke } from '../../lib/bridge';

export interface TelemetryHost {
  domain: string;
  description: string;
}

export const TELEMETRY_HOSTS: TelemetryHost[] = [
  { domain: 'vortex.data.microsoft.com', description: 'Windows usage and diagnostic reports' },
  { domain: 'vortex-win.data.microsoft.com', description: 'Windows usage and diagnostic reports' },
  {
    domain: 'settings-win.data.microsoft.com',
    description: 'Settings pushed by the diagnostics service',
  },
  { domain: 'watson.telemetry.microsoft.com', description: 'Crash and error reports' },
  { domain: 'watson.microsoft.com', description: 'Crash and error reports' },
  { domain: 'telecommand.telemetry.microsoft.com', description: 'Diagnostics service commands' },
  { domain: 'oca.telemetry.microsoft.com', description: 'Online crash analysis' },
  {
    domain: 'sqm.telemetry.microsoft.com',
    description: 'Customer experience improvement programme',
  },
  { domain: 'df.telemetry.microsoft.com', description: 'Diagnostic data uploads' },
  { domain: 'telemetry.microsoft.com', description: 'General telemetry collection' },
];

const encoder = new TextEncoder();
const allowed = /^[\p{Alphabetic}\p{Nd}\p{Nl}\p{No}.-]+$/u;

/** The program's rule: 1 to 253 bytes of letters, digits, hyphens and dots, neither a hyphen nor a
 * dot first, no two dots in a row. */
export function isValidDomain(domain: string): boolean {
  const bytes = encoder.encode(domain).length;
  if (bytes < 1 || bytes > 253) return false;
  if (domain.startsWith('-') || domain.startsWith('.')) return false;
  if (domain.includes('..')) return false;
  return allowed.test(domain);
}

/** The user's own names, one per line or separated by blanks or commas. */
export function splitDomains(text: string): string[] {
  return text
    .split(/[\s,]+/u)
    .map((d) => d.trim())
    .filter((d) => d.length > 0);
}

export function applyEnhancedPrivacy(domains: string[]): Promise<null> {
  return invoke<null>('apply_enhanced_privacy', { domains });
}
