import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import App from './App.svelte';
import { setBridge, type Bridge } from './lib/bridge';
import { AREAS } from './lib/areas';

afterEach(() => {
  setBridge(null);
  document.body.innerHTML = '';
  location.hash = '';
});

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('App', () => {
  it('offers every area in the navigation and opens on the overview', () => {
    const target = document.body.appendChild(document.createElement('div'));
    const app = mount(App, { target });
    flushSync();
    const links = [...target.querySelectorAll('nav a')].map((a) => a.textContent?.trim());
    expect(links).toEqual(AREAS.map((a) => a.title));
    expect(target.querySelector('h1')?.textContent).toBe('System overview');
    expect(target.querySelector('[data-testid=connection]')?.textContent).toBe('Not connected');
    unmount(app);
  });

  it("loads an area's page when it is opened", async () => {
    const target = document.body.appendChild(document.createElement('div'));
    const app = mount(App, { target });
    flushSync();
    location.hash = '#/protection';
    window.dispatchEvent(new HashChangeEvent('hashchange'));
    flushSync();
    expect(target.querySelector('main [role=status]')?.textContent).toBe('Opening…');
    // The area's chunk is compiled on first import, which a loaded machine can take seconds for.
    await vi.waitFor(
      () => {
        flushSync();
        expect(target.querySelector('h1')?.textContent).toBe('Protection');
      },
      { timeout: 20000 },
    );
    unmount(app);
  });

  it('shows a sign-in response that arrived before the page loaded', async () => {
    const bridge: Bridge = {
      invoke: vi.fn(async () => ['orvanesuite://auth/callback?code=x']),
      shell: vi.fn(async (op: string) => (op === 'app:version' ? '1.5.3' : 'Orvane Davov')),
      listen: vi.fn(async () => async () => {}),
    };
    setBridge(bridge);
    const target = document.body.appendChild(document.createElement('div'));
    const app = mount(App, { target });
    await settle();
    flushSync();
    expect(target.querySelector('[data-testid=sign-in-notice]')).not.toBeNull();
    expect(target.textContent).toContain('1.5.3');
    unmount(app);
  });
});
