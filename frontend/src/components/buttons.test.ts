import { describe, expect, it } from 'vitest';

// Every page and kit source as text.
const SOURCES = import.meta.glob<string>(['/src/pages/**/*.svelte', '/src/components/*.svelte'], {
  query: '?raw',
  import: 'default',
  eager: true,
});

// The opening tag of each button, with what its attributes hold between braces.
function buttonTags(source: string): string[] {
  const tags: string[] = [];
  for (let at = source.indexOf('<button'); at >= 0; at = source.indexOf('<button', at + 1)) {
    let depth = 0;
    let end = at;
    for (; end < source.length; end++) {
      const c = source[end];
      if (c === '{') depth++;
      else if (c === '}') depth--;
      else if (c === '>' && depth === 0) break;
    }
    tags.push(source.slice(at, end + 1));
  }
  return tags;
}

describe('buttons', () => {
  it('are all the kit’s: an action, a link, or the kit’s own controls', () => {
    // The kit's tabs, sidebar and table headings draw their own buttons.
    const own = /\bclass="(sort)"/;
    const found = Object.entries(SOURCES).flatMap(([file, text]) =>
      buttonTags(text)
        .filter((tag) => !/\bclass="(action|link)\b[^"]*"/.test(tag) && !own.test(tag))
        .filter(
          (tag) =>
            !file.startsWith('/src/components/Tabs') && !file.startsWith('/src/components/Sidebar'),
        )
        .map((tag) => `${file}: ${tag.replace(/\s+/g, ' ').slice(0, 80)}`),
    );
    expect(Object.keys(SOURCES).length).toBeGreaterThan(50);
    expect(found).toEqual([]);
  });
});
