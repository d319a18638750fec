import { describe, expect, it } from 'vitest';
import { applyTheme, loadChoice, resolveTheme, saveChoice } from './theme';

describe('theme', () => {
  it.each([
    ['system', true, 'dark'],
    ['system', false, 'light'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
  ] as const)('%s with system dark=%s gives %s', (choice, dark, theme) => {
    expect(resolveTheme(choice, dark)).toBe(theme);
  });

  it('keeps the choice in storage and ignores unknown values', () => {
    const store = new Map<string, string>();
    const storage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => store.set(k, v),
    };
    expect(loadChoice(storage)).toBe('system');
    saveChoice(storage, 'dark');
    expect(loadChoice(storage)).toBe('dark');
    store.set('orvane.theme', 'purple');
    expect(loadChoice(storage)).toBe('system');
    expect(loadChoice(undefined)).toBe('system');
  });

  it('survives storage that refuses writes', () => {
    expect(() =>
      saveChoice(
        {
          setItem: () => {
            throw new Error('quota');
          },
        },
        'light',
      ),
    ).not.toThrow();
  });

  it('marks the document root', () => {
    const root = document.createElement('html');
    applyTheme(root, 'dark');
    expect(root.dataset.theme).toBe('dark');
  });
});
