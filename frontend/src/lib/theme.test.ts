import { describe, expect, it } from 'vitest';
import css from '../app.css?raw';
import controls from '../components/controls.css?raw';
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

describe('theme colours', () => {
  // Read from the stylesheet itself, so a colour changed there is checked here.
  function tokens(selector: string): Record<string, string> {
    const start = css.indexOf(`${selector} {`);
    const block = css.slice(start, css.indexOf('}', start));
    return Object.fromEntries(
      [...block.matchAll(/--([\w-]+):\s*(#[0-9a-f]{6});/gi)].map((m) => [m[1], m[2]]),
    );
  }
  function luminance(hex: string): number {
    const [r, g, b] = [1, 3, 5].map((i) => {
      const c = parseInt(hex.slice(i, i + 2), 16) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  }
  function contrast(a: string, b: string): number {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  }
  // Each text colour and the surfaces it is drawn on: the filled buttons, the sidebar's current
  // item (accent on its soft tile), the secondary buttons and links, hints, replies and errors.
  const PAIRS: [string, string[]][] = [
    ['text', ['bg', 'surface', 'surface-2', 'accent-soft', 'warn-soft']],
    ['muted', ['bg', 'surface', 'surface-2', 'accent-soft', 'warn-soft']],
    ['accent', ['bg', 'surface', 'surface-2', 'accent-soft']],
    ['warn', ['bg', 'surface', 'warn-soft']],
    ['on-accent', ['accent']],
    ['on-warn', ['warn']],
  ];
  const light = tokens(':root');
  const dark = { ...light, ...tokens(":root[data-theme='dark']") };

  it.each([
    ['light', light],
    ['dark', dark],
  ])('give every text at least 4.5:1 in the %s theme', (_theme, colours) => {
    const low: string[] = [];
    for (const [text, grounds] of PAIRS) {
      for (const ground of grounds) {
        expect(colours[text], text).toBeDefined();
        expect(colours[ground], ground).toBeDefined();
        const ratio = contrast(colours[text], colours[ground]);
        if (ratio < 4.5) low.push(`${text} on ${ground}: ${ratio.toFixed(2)}`);
      }
    }
    expect(low).toEqual([]);
  });

  it('draw the kit buttons with the text colour of their theme', () => {
    expect(controls).not.toMatch(/#fff|white/i);
    expect(controls).toContain('color: var(--on-accent);');
    expect(controls).toContain('color: var(--on-warn);');
  });
});
