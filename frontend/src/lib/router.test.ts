import { describe, expect, it } from 'vitest';
import { isOverlay, parseRoute, routeHref } from './router';
import { AREAS } from './areas';

describe('parseRoute', () => {
  it.each([
    ['', 'overview', []],
    ['#', 'overview', []],
    ['#/', 'overview', []],
    ['#/network', 'network', []],
    ['#network', 'network', []],
    ['#/programs/uninstall/7-Zip%2023', 'programs', ['uninstall', '7-Zip 23']],
    ['#/no-such-area', 'overview', []],
    ['#/Network', 'overview', []],
    ['#/games/%E0%A4%A', 'games', ['%E0%A4%A']],
  ])('%s -> %s', (hash, area, rest) => {
    expect(parseRoute(hash)).toEqual({ area, rest });
  });

  it('round-trips every area through its link', () => {
    for (const a of AREAS) expect(parseRoute(routeHref(a.id, 'x y')).area).toBe(a.id);
  });
});

describe('isOverlay', () => {
  it.each([
    ['?overlay=1', true],
    ['?a=b&overlay=1', true],
    ['?overlay=0', false],
    ['', false],
  ])('%s', (search, expected) => expect(isOverlay(search)).toBe(expected));
});

describe('areas', () => {
  it('gives every area of the program a unique id and a page', () => {
    const ids = AREAS.map((a) => a.id);
    expect(new Set(ids).size).toBe(ids.length);
    expect(ids).toEqual([
      'overview',
      'optimizations',
      'hardware',
      'maintenance',
      'programs',
      'network',
      'netmon',
      'input',
      'games',
      'protection',
      'assistant',
      'settings',
    ]);
  });
});
