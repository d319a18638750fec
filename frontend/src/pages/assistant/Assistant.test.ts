import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Assistant from './Assistant.svelte';
import {
  PHRASES_EN,
  PHRASES_ES,
  SHOWN_CHARS,
  actionFor,
  dayOf,
  limitReached,
  shownPart,
  usageFor,
} from './assistant';
import { setBridge } from '../../lib/bridge';
import { installBridge, handlerTable, type Handler } from '../../lib/testBridge';
import type { PublicConfig } from './api';

const settle = () => new Promise((r) => setTimeout(r, 0));
const NOW = new Date(2026, 11, 17, 10, 30);
const CONFIG: PublicConfig = {
  configured: true,
  model: 'glm-5.3-flash',
  daily_limit: 3,
  enabled: true,
};

function connect(handlers: Record<string, Handler>, store: Record<string, unknown> = {}) {
  const invoke = handlerTable(handlers);
  const shell = vi.fn(async (op: string, args?: Record<string, unknown>) => {
    const key = String(args?.key);
    if (op === 'store:get') return store[key] ?? null;
    if (op === 'store:set') store[key] = args?.value;
    return null;
  });
  installBridge({ invoke, shell });
  return { invoke, shell, store };
}

let app: ReturnType<typeof mount> | null = null;

async function flush() {
  flushSync();
  await settle();
  flushSync();
  await settle();
  flushSync();
}

async function render(connected = true) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(Assistant, { target, props: { connected, now: () => NOW } });
  await flush();
  return target;
}

const el = <T extends HTMLElement>(target: HTMLElement, id: string) =>
  target.querySelector<T>(`[data-testid=${id}]`);
const text = (target: HTMLElement, id: string) => el(target, id)?.textContent?.trim();

async function type(target: HTMLElement, id: string, value: string) {
  const input = el<HTMLInputElement | HTMLTextAreaElement>(target, id)!;
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  await flush();
}

async function click(target: HTMLElement, id: string) {
  el<HTMLButtonElement>(target, id)!.click();
  await flush();
}

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
  setBridge(null);
  location.hash = '';
});

describe('assistant helpers', () => {
  it('counts turns per local day', () => {
    expect(dayOf(NOW)).toBe('2026-12-17');
    expect(usageFor('2026-12-17', { day: '2026-12-16', count: 9 })).toEqual({
      day: '2026-12-17',
      count: 0,
    });
    expect(usageFor('2026-12-17', { day: '2026-12-17', count: 2 })).toEqual({
      day: '2026-12-17',
      count: 2,
    });
    expect(usageFor('2026-12-17', null)).toEqual({ day: '2026-12-17', count: 0 });
    expect([
      limitReached({ day: 'd', count: 2 }, 3),
      limitReached({ day: 'd', count: 3 }, 3),
    ]).toEqual([false, true]);
  });

  it('maps heard phrases in either language to the page’s actions', () => {
    expect(actionFor('open settings')).toEqual({ kind: 'navigate', area: 'settings' });
    expect(actionFor('Abrir Configuracion')).toEqual({ kind: 'navigate', area: 'settings' });
    expect(actionFor('  ir a   inicio ')).toEqual({ kind: 'navigate', area: 'overview' });
    expect(actionFor('nueva conversación')).toEqual({ kind: 'new-conversation' });
    expect(actionFor('order a pizza')).toBeNull();
    expect(new Set(PHRASES_EN).size).toBe(PHRASES_EN.length);
    expect(new Set(PHRASES_ES).size).toBe(PHRASES_ES.length);
  });
});

describe('assistant page', () => {
  it('sends the whole conversation and counts the turn in the store', async () => {
    const { invoke, store } = connect(
      {
        tessly_ai_get_config: () => CONFIG,
        tessly_ai_chat: (args) => {
          const messages = args.messages as { content: string }[];
          return { reply: `echo ${messages.length}`, total_tokens: 5 };
        },
      },
      { usage: { day: '2026-12-17', count: 1 } },
    );
    const target = await render();
    expect(text(target, 'usage')).toBe('1 of 3 messages today');
    await type(target, 'composer', 'How hot is my CPU?');
    await click(target, 'send');
    expect(invoke).toHaveBeenCalledWith('tessly_ai_chat', {
      messages: [{ role: 'user', content: 'How hot is my CPU?' }],
    });
    expect(text(target, 'conversation')).toContain('echo 1');
    expect(store.usage).toEqual({ day: '2026-12-17', count: 2 });
    expect(text(target, 'usage')).toBe('2 of 3 messages today');

    await type(target, 'composer', 'And the GPU?');
    await click(target, 'send');
    const last = invoke.mock.calls.at(-1)!;
    expect((last[1] as { messages: unknown[] }).messages).toHaveLength(3);
    // The limit is reached: the composer stops with a plain message.
    expect(text(target, 'limit-reached')).toContain('3 messages');
    expect(el<HTMLTextAreaElement>(target, 'composer')!.disabled).toBe(true);
  });

  it('shows a bounded part of a huge unbroken answer and keeps the whole in the conversation', async () => {
    const huge = 'x'.repeat(1024 * 1024 - 1) + '\u{1F600}';
    const { invoke } = connect({
      tessly_ai_get_config: () => CONFIG,
      tessly_ai_chat: () => ({ reply: huge, total_tokens: 5 }),
    });
    const target = await render();
    await type(target, 'composer', 'Say a lot');
    await click(target, 'send');
    const shown = text(target, 'conversation');
    expect(shown?.length).toBeLessThan(SHOWN_CHARS + 200);
    expect(text(target, 'cut-note')).toContain(
      `${(huge.length - SHOWN_CHARS).toLocaleString('en-US')} more characters`,
    );
    await type(target, 'composer', 'Again');
    await click(target, 'send');
    const sent = (invoke.mock.calls.at(-1)![1] as { messages: { content: string }[] }).messages;
    expect(sent[1].content).toBe(huge);
  });

  it('cuts a shown message between characters, never inside a surrogate pair', () => {
    expect(shownPart('short')).toEqual({ text: 'short', left: 0 });
    const pair = 'a'.repeat(SHOWN_CHARS - 1) + '\u{1F600}b';
    const cut = shownPart(pair);
    expect(cut.text).toBe('a'.repeat(SHOWN_CHARS - 1));
    expect(cut.left).toBe(3);
  });

  it('shows the sending state and errors in place', async () => {
    let answer: (v: unknown) => void = () => {};
    let fail: (e: unknown) => void = () => {};
    connect({
      tessly_ai_get_config: () => ({ ...CONFIG, daily_limit: 40 }),
      tessly_ai_chat: () =>
        new Promise((resolve, reject) => {
          answer = resolve;
          fail = reject;
        }),
    });
    const target = await render();
    await type(target, 'composer', 'hi');
    await click(target, 'send');
    expect(el(target, 'sending')).not.toBeNull();
    expect(el<HTMLButtonElement>(target, 'send')!.disabled).toBe(true);
    fail('http 429: Rate limit reached');
    await flush();
    expect(el(target, 'sending')).toBeNull();
    expect(text(target, 'chat-error')).toBe('http 429: Rate limit reached');

    await type(target, 'composer', 'again');
    await click(target, 'send');
    fail('not configured');
    await flush();
    expect(text(target, 'chat-error')).toBe('Add your chat-service key under Settings first.');
    void answer;
  });

  it('keeps the key write-only: stored, replace and remove', async () => {
    let current: PublicConfig = { ...CONFIG, configured: false };
    const { invoke } = connect({
      tessly_ai_get_config: () => current,
      tessly_ai_set_config: (args) => {
        current = {
          ...current,
          configured: typeof args.key === 'string' ? args.key.trim() !== '' : current.configured,
        };
        return current;
      },
    });
    const target = await render();
    expect(text(target, 'no-key')).toContain('Add your chat-service key');
    await click(target, 'tab-settings');
    expect(el(target, 'key-stored')).toBeNull();
    await type(target, 'key-input', 'sk-secret-1');
    await click(target, 'save-key');
    expect(invoke).toHaveBeenCalledWith('tessly_ai_set_config', { key: 'sk-secret-1' });
    expect(text(target, 'key-stored')).toBe('A key is stored.');
    expect(target.innerHTML).not.toContain('sk-secret-1');

    await click(target, 'replace-key');
    expect(el<HTMLInputElement>(target, 'key-input')!.value).toBe('');
    await type(target, 'key-input', 'sk-secret-2');
    await click(target, 'save-key');
    expect(invoke).toHaveBeenCalledWith('tessly_ai_set_config', { key: 'sk-secret-2' });

    await click(target, 'remove-key');
    expect(invoke).not.toHaveBeenCalledWith('tessly_ai_set_config', { key: '' });
    await click(target, 'remove-key-yes');
    expect(invoke).toHaveBeenCalledWith('tessly_ai_set_config', { key: '' });
    expect(el(target, 'key-stored')).toBeNull();
    expect(el(target, 'key-input')).not.toBeNull();
  });

  it('saves the model, the limit and the switch, and shows a refusal', async () => {
    const { invoke } = connect({
      tessly_ai_get_config: () => CONFIG,
      tessly_ai_set_config: (args) => {
        if (args.key !== undefined)
          throw 'The key contains line breaks or control characters; paste it again';
        return {
          configured: true,
          model: args.model,
          daily_limit: args.dailyLimit,
          enabled: args.enabled,
        };
      },
    });
    const target = await render();
    await click(target, 'tab-settings');
    await type(target, 'model', 'glm-x');
    await type(target, 'daily-limit', '12');
    el<HTMLInputElement>(target, 'enabled')!.click();
    await flush();
    await click(target, 'save-options');
    expect(invoke).toHaveBeenCalledWith('tessly_ai_set_config', {
      model: 'glm-x',
      dailyLimit: 12,
      enabled: false,
    });
    expect(text(target, 'settings-note')).toBe('Saved.');

    await click(target, 'replace-key');
    await type(target, 'key-input', 'a\nb');
    await click(target, 'save-key');
    expect(text(target, 'settings-error')).toContain('control characters');
  });

  it('acts on a heard phrase and offers the speech settings without a recogniser', async () => {
    const answers: unknown[] = [
      { heard: 'abrir ajustes', confidence: 0.9, culture: 'es-ES' },
      { heard: null, confidence: 0, culture: 'es-ES' },
    ];
    const { invoke } = connect({
      tessly_ai_get_config: () => CONFIG,
      tessly_listen: () => {
        const next = answers.shift();
        if (next === undefined) throw 'no-recognizer';
        return next;
      },
      tessly_open_speech_settings: () => null,
    });
    const target = await render();
    await click(target, 'mic');
    expect(invoke).toHaveBeenCalledWith('tessly_listen', {
      request: { phrases_es: PHRASES_ES, phrases_en: PHRASES_EN, timeout_sec: 8 },
    });
    expect(location.hash).toBe('#/settings');
    expect(text(target, 'voice-note')).toBe('Heard “abrir ajustes”.');

    await click(target, 'mic');
    expect(text(target, 'voice-note')).toContain('Nothing was recognised');

    await click(target, 'mic');
    expect(text(target, 'voice-note')).toContain(
      'a speech recogniser for Spanish or English is missing',
    );
    await click(target, 'speech-settings');
    expect(invoke).toHaveBeenCalledWith('tessly_open_speech_settings', {});
  });

  it('says so outside the program', async () => {
    setBridge(null);
    const target = await render(false);
    expect(target.textContent).toContain('available when this page runs inside Orvane Davov');
  });
});
