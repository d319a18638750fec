import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Settings from '../Settings.svelte';
import { setBridge } from '../../lib/bridge';
import { installBridge, handlerTable, type Handler } from '../../lib/testBridge';
import { isValidDomain, TELEMETRY_HOSTS } from './privacy';
import { startLoopbackSignIn } from '../../lib/loopbackSignIn';

let app: ReturnType<typeof mount> | null = null;

afterEach(() => {
  if (app) unmount(app);
  app = null;
  setBridge(null);
  document.body.innerHTML = '';
});

function connect(handlers: Record<string, Handler>) {
  const invoke = handlerTable(handlers);
  installBridge({ invoke, shell: vi.fn(async () => 'x') });
  return invoke;
}

async function settle() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
  flushSync();
}

function render() {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(Settings, {
    target,
    props: { themeChoice: 'system', onTheme: () => {}, connected: true },
  });
  flushSync();
}

const byTestId = <T extends HTMLElement>(id: string) =>
  document.querySelector(`[data-testid="${id}"]`) as T | null;

function button(text: string): HTMLButtonElement {
  const b = [...document.querySelectorAll('button')].find((x) => x.textContent?.trim() === text);
  if (!b) throw new Error(`no button ${text}`);
  return b;
}

describe('Running section', () => {
  it('shows the stored values, disables a switch while its call runs and reverts on failure', async () => {
    let release: (v: unknown) => void = () => {};
    connect({
      get_run_in_background: () => true,
      get_start_with_windows: () => false,
      set_start_with_windows: () =>
        new Promise((_, reject) => {
          release = () => reject('Failed to run schtasks: not available');
        }),
      set_run_in_background: () => null,
    });
    render();
    await settle();
    const background = byTestId<HTMLInputElement>('run-in-background')!;
    const start = byTestId<HTMLInputElement>('start-with-windows')!;
    expect(background.checked).toBe(true);
    expect(start.checked).toBe(false);

    start.click();
    flushSync();
    expect(start.checked).toBe(true);
    expect(start.disabled).toBe(true);
    release(undefined);
    await settle();
    expect(start.checked).toBe(false);
    expect(start.disabled).toBe(false);
    expect(byTestId('start-with-windows-error')?.textContent?.trim()).toBe(
      'Failed to run schtasks: not available',
    );

    background.click();
    await settle();
    expect(background.checked).toBe(false);
    expect(byTestId('run-in-background-error')).toBeNull();
  });
});

describe('Privacy section', () => {
  it('applies only after the confirmation, with the chosen and the valid own names', async () => {
    const invoke = connect({
      get_run_in_background: () => true,
      get_start_with_windows: () => false,
      apply_enhanced_privacy: () => null,
    });
    render();
    await settle();
    const own = byTestId<HTMLTextAreaElement>('own-domains')!;
    own.value = 'ads.example.com\n-bad.example.com\nbad..example.com';
    own.dispatchEvent(new Event('input'));
    flushSync();
    expect(byTestId('skipped')?.textContent).toContain('-bad.example.com, bad..example.com');

    button('Block…').click();
    flushSync();
    expect(document.querySelector('[role="alertdialog"]')?.textContent).toContain('hosts.backup');
    button('Cancel').click();
    flushSync();
    expect(invoke).not.toHaveBeenCalledWith('apply_enhanced_privacy', expect.anything());

    button('Block…').click();
    flushSync();
    button('Block these host names').click();
    await settle();
    expect(invoke).toHaveBeenCalledWith('apply_enhanced_privacy', {
      domains: [...TELEMETRY_HOSTS.map((h) => h.domain), 'ads.example.com'],
    });
    expect(document.querySelector('[role="alertdialog"]')).toBeNull();
  });

  it('shows the program’s error text', async () => {
    connect({
      get_run_in_background: () => true,
      get_start_with_windows: () => false,
      apply_enhanced_privacy: () => {
        // The bridge rejects with the program's error text.
        throw 'Failed to read hosts file: Access is denied. (os error 5). Make sure you are running as Admin.';
      },
    });
    render();
    await settle();
    button('Block…').click();
    flushSync();
    button('Block these host names').click();
    await settle();
    expect(document.querySelector('.action-reply.error')?.textContent).toContain(
      'Make sure you are running as Admin.',
    );
  });
});

describe('isValidDomain', () => {
  it.each([
    ['telemetry.example.com', true],
    ['example.com.', true],
    ['bücher.de', true],
    ['-a.com', false],
    ['.a.com', false],
    ['a..com', false],
    ['a b.com', false],
    ['a_b.com', false],
    ['a/b.com', false],
    ['', false],
    ['a'.repeat(253), true],
    ['a'.repeat(254), false],
    // 127 two-byte letters are 254 bytes.
    ['ü'.repeat(127), false],
  ])('%s -> %s', (domain, valid) => {
    expect(isValidDomain(domain)).toBe(valid);
  });
});

describe('startLoopbackSignIn', () => {
  it('starts a listener for a fresh attempt and gives the redirect address and a cancel', async () => {
    const invoke = connect({ oauth_loopback_start: () => 51234, oauth_loopback_stop: () => null });
    const a = await startLoopbackSignIn();
    expect(a.attempt).toMatch(/^[0-9a-f-]{36}$/);
    expect(invoke).toHaveBeenCalledWith('oauth_loopback_start', { attempt: a.attempt });
    expect(a.redirect).toBe(`http://127.0.0.1:51234/auth/callback?attempt=${a.attempt}`);
    await a.cancel();
    expect(invoke).toHaveBeenLastCalledWith('oauth_loopback_stop', {});
    const b = await startLoopbackSignIn();
    expect(b.attempt).not.toBe(a.attempt);
  });
});
