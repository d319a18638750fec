import { describe, expect, it } from 'vitest';
import catalogue from '../../../src/commands/catalogue.cpp?raw';
import { COMMAND_NAMES } from './commandNames';
import { isCommandName } from './testBridge';

// Every page source as text, to find the commands it calls by name.
const SOURCES = import.meta.glob<string>(
  ['/src/**/*.ts', '/src/**/*.svelte', '!/src/**/*.test.ts'],
  {
    query: '?raw',
    import: 'default',
    eager: true,
  },
);

describe('command names', () => {
  it('are the catalogue’s, every one of them', () => {
    const listed = [...catalogue.matchAll(/^\s*\{"([a-z0-9_]+)",\s*CommandKind::/gm)].map(
      (m) => m[1],
    );
    expect(listed.length).toBeGreaterThan(100);
    expect([...COMMAND_NAMES]).toEqual([...listed].sort());
  });

  it('that the pages call by name are all in the catalogue', () => {
    const called = Object.entries(SOURCES).flatMap(([file, text]) =>
      [...text.matchAll(/\binvoke(?:<[^(]*>)?\(\s*'([^']*)'/g)].map((m) => `${m[1]} (${file})`),
    );
    expect(called.length).toBeGreaterThan(100);
    expect(called.filter((c) => !isCommandName(c.split(' ')[0]))).toEqual([]);
  });
});
