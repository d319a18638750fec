// Routes live in the address fragment ("#/network"), so every page address is the packed start
// page and a reload never asks the program for a path it does not store.

import { START_AREA, findArea } from './areas';

export interface Route {
  area: string;
  rest: string[];
}

export function parseRoute(hash: string): Route {
  const path = hash.replace(/^#\/?/, '');
  const parts = path
    .split('/')
    .filter((p) => p.length > 0)
    .map((p) => {
      try {
        return decodeURIComponent(p);
      } catch {
        return p;
      }
    });
  const [first, ...rest] = parts;
  if (first === undefined || !findArea(first)) return { area: START_AREA, rest: [] };
  return { area: first, rest };
}

export function routeHref(area: string, ...rest: string[]): string {
  return '#/' + [area, ...rest].map(encodeURIComponent).join('/');
}

/** The overlay window opens the start page with `?overlay=1`. */
export function isOverlay(search: string): boolean {
  return new URLSearchParams(search).get('overlay') === '1';
}
