import { describe, expect, it } from 'vitest';
import { pageTitle } from './title';

describe('pageTitle', () => {
  it.each([
    [0, 'Orvane'],
    [1, 'Orvane · 1 sign-in response'],
    [3, 'Orvane · 3 sign-in responses'],
  ])('%i responses', (n, title) => expect(pageTitle(n)).toBe(title));
});
