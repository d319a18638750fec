// The areas' pages, each loaded as its own chunk the first time the user opens the area, so that the
// start page loads only what it shows; the charting library comes only with the pages that chart.

import type { Component } from 'svelte';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type AreaPageModule = { default: Component<any> };

const LOADERS: Record<string, () => Promise<AreaPageModule>> = {
  optimizations: () => import('../pages/optimizations/Optimizations.svelte'),
  hardware: () => import('../pages/hardware/Hardware.svelte'),
  programs: () => import('../pages/programs/Programs.svelte'),
  maintenance: () => import('../pages/maintenance/Maintenance.svelte'),
  input: () => import('../pages/input/Input.svelte'),
  games: () => import('../pages/games/Games.svelte'),
  assistant: () => import('../pages/assistant/Assistant.svelte'),
  protection: () => import('../pages/protection/Protection.svelte'),
  network: () => import('../pages/network/Network.svelte'),
  netmon: () => import('../pages/netmon/Netmon.svelte'),
  settings: () => import('../pages/Settings.svelte'),
};

const loaded = new Map<string, Promise<AreaPageModule>>();

/** The area's page, loading it once; null for an area without a page of its own. A load that
 *  failed is tried afresh the next time the area is opened. */
export function loadAreaPage(area: string): Promise<AreaPageModule> | null {
  const loader = LOADERS[area];
  if (!loader) return null;
  let page = loaded.get(area);
  if (!page) {
    page = loader();
    page.catch(() => loaded.delete(area));
    loaded.set(area, page);
  }
  return page;
}
