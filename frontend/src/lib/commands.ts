// Typed wrappers of the program commands and shell operations that the frame uses. Feature pages
// add theirs next to their own components.

import { invoke, listen, shell, type Unlisten } from './bridge';

export const AUTH_EVENT = 'deep-link-auth';

/** Sign-in callbacks that arrived while no page listened (for example at launch). */
export function takePendingAuthLinks(): Promise<string[]> {
  return invoke<string[]>('take_pending_auth_links');
}

/** Each sign-in callback as it arrives. */
export function onAuthLink(handler: (url: string) => void): Promise<Unlisten> {
  return listen<string>(AUTH_EVENT, handler);
}

export function getRunInBackground(): Promise<boolean> {
  return invoke<boolean>('get_run_in_background');
}

export function setRunInBackground(enable: boolean): Promise<null> {
  return invoke<null>('set_run_in_background', { enable });
}

export function getStartWithWindows(): Promise<boolean> {
  return invoke<boolean>('get_start_with_windows');
}

export function setStartWithWindows(enable: boolean): Promise<null> {
  return invoke<null>('set_start_with_windows', { enable });
}

export interface AppInfo {
  name: string;
  version: string;
}

export async function appInfo(): Promise<AppInfo> {
  const [name, version] = await Promise.all([
    shell<string>('app:name'),
    shell<string>('app:version'),
  ]);
  return { name, version };
}

/** Opens an http(s), mailto: or tel: address with the system's default handler. */
export function openLink(url: string): Promise<null> {
  return shell<null>('opener:open', { path: url });
}
