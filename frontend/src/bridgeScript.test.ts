// The script the shell injects into the program's pages (src/shell/bridge.js), run in a fresh
// document per test with a stand-in for the web view's message handler.
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { JSDOM } from 'jsdom';

// Vitest runs in the frontend folder.
const source = readFileSync(resolve(process.cwd(), '../src/shell/bridge.js'), 'utf8');

type Reply = { ok: unknown } | { err: string };

function page(
  answer: (kind: string, name: string, args: unknown) => Reply,
  token: string | null = 'tok123',
) {
  const dom = new JSDOM(
    '<!doctype html><body><a id="out" href="https://example.com/x" target="_blank">x</a>' +
      '<a id="same" href="https://example.com/y">y</a><a id="js" href="javascript:void 0" target="_blank">j</a></body>',
    {
      runScripts: 'outside-only',
      pretendToBeVisual: true,
      url: 'orvane-app://localhost/index.html',
    },
  );
  const w = dom.window as unknown as Record<string, any>;
  const sent: string[] = [];
  w.webkit = {
    messageHandlers: {
      orvane: {
        postMessage(text: string) {
          sent.push(text);
          const [, kind, name, ...rest] = text.split('\n');
          return Promise.resolve(JSON.stringify(answer(kind, name, JSON.parse(rest.join('\n')))));
        },
      },
    },
  };
  if (token !== null) w.__ORVANE_INIT__ = { token };
  dom.window.eval(source);
  return { w, sent, dom };
}

describe('bridge.js', () => {
  it('sends calls with the token and unpacks replies and errors', async () => {
    const { w, sent } = page((kind, name) =>
      name === 'bad' ? { err: 'Command bad not found' } : { ok: { kind, name } },
    );
    await expect(w.__ORVANE__.invoke('take_pending_auth_links', { a: 1 })).resolves.toEqual({
      kind: 'command',
      name: 'take_pending_auth_links',
    });
    await expect(w.__ORVANE__.invoke('bad')).rejects.toBe('Command bad not found');
    await expect(w.__ORVANE__.shell('app:version')).resolves.toEqual({
      kind: 'shell',
      name: 'app:version',
    });
    const calls = sent.filter((s) => !s.includes('\npaint\n'));
    expect(calls[0]).toBe('tok123\ncommand\ntake_pending_auth_links\n{"a":1}');
    expect(w.__ORVANE_INIT__).toBeUndefined();
  });

  it('installs nothing without the token the shell hands over', () => {
    const { w } = page(() => ({ ok: null }), null);
    expect(w.__ORVANE__).toBeUndefined();
  });

  it('cannot be replaced by page script', () => {
    const { w } = page(() => ({ ok: null }));
    const original = w.__ORVANE__;
    try {
      w.__ORVANE__ = {};
    } catch {
      /* strict mode pages throw */
    }
    expect(w.__ORVANE__).toBe(original);
  });

  it('delivers events that arrive while the listen call is still on its way', async () => {
    let release: () => void = () => {};
    const { w, sent } = page(() => ({ ok: 1 }));
    const handler = w.webkit.messageHandlers.orvane;
    const post = handler.postMessage;
    handler.postMessage = (text: string) =>
      new Promise((resolve) => {
        release = () => resolve(post(text));
      });
    const seen: unknown[] = [];
    const stopping = w.__ORVANE__.listen('deep-link-auth', (p: unknown) => seen.push(p));
    w.__ORVANE_DISPATCH__('deep-link-auth', 'orvanesuite://auth/callback?c=1');
    w.__ORVANE_DISPATCH__('other', 'x');
    release();
    const stop = await stopping;
    expect(seen).toEqual(['orvanesuite://auth/callback?c=1']);
    handler.postMessage = post;
    await stop();
    w.__ORVANE_DISPATCH__('deep-link-auth', 'late');
    expect(seen).toHaveLength(1);
    expect(sent.some((s) => s.startsWith('tok123\nshell\nevent:unlisten\n'))).toBe(true);
  });

  it('opens links meant for a new window through the shell', () => {
    const { w, sent, dom } = page(() => ({ ok: null }));
    let prevented = false;
    // Seen after the bridge's own handler; then the test document does not navigate anywhere.
    dom.window.addEventListener('click', (e) => {
      prevented = e.defaultPrevented;
      e.preventDefault();
    });
    const click = (id: string) => {
      dom.window.document
        .getElementById(id)!
        .dispatchEvent(new dom.window.MouseEvent('click', { bubbles: true, cancelable: true }));
      return prevented;
    };
    expect(click('out')).toBe(true);
    expect(click('same')).toBe(false);
    expect(click('js')).toBe(false);
    const opens = sent.filter((s) => s.includes('\nopener:open\n'));
    expect(opens).toEqual(['tok123\nshell\nopener:open\n{"path":"https://example.com/x"}']);
    expect(w.__ORVANE__).toBeDefined();
  });

  describe('over WebView2', () => {
    // chrome.webview as the shell answers it: the token on the document's first request, replies
    // by call id, events as messages of their own.
    function webviewPage(answer: (id: number, text: string) => object | null, frame = false) {
      const dom = new JSDOM('<!doctype html><body><iframe></iframe></body>', {
        runScripts: 'outside-only',
        url: 'https://orvane-app.invalid/index.html',
      });
      const inner = dom.window.document.querySelector('iframe')!.contentWindow!;
      const w = (frame ? inner : dom.window) as unknown as Record<string, any>;
      const sent: string[] = [];
      const target = new dom.window.EventTarget();
      const deliver = (data: unknown) => {
        const e = new dom.window.Event('message');
        Object.defineProperty(e, 'data', { value: data });
        target.dispatchEvent(e);
      };
      w.chrome = {
        webview: {
          addEventListener: target.addEventListener.bind(target),
          postMessage(text: string) {
            sent.push(text);
            const id = Number(text.slice(0, text.indexOf('\n')));
            const reply = answer(id, text.slice(text.indexOf('\n') + 1));
            if (reply) setTimeout(() => deliver({ id, ...reply }));
          },
        },
      };
      w.eval(source);
      return { w, sent, deliver };
    }

    it('asks for the token first, then sends calls with it and takes replies by id', async () => {
      const { w, sent, deliver } = webviewPage((_, text) => {
        if (text === '\nhello\n\n{}') return { ok: 'tokW' };
        const [, kind, name] = text.split('\n');
        return name === 'bad' ? { err: 'Command bad not found' } : { ok: { kind, name } };
      });
      await expect(w.__ORVANE__.invoke('take_pending_auth_links', { a: 1 })).resolves.toEqual({
        kind: 'command',
        name: 'take_pending_auth_links',
      });
      await expect(w.__ORVANE__.invoke('bad')).rejects.toBe('Command bad not found');
      expect(sent[0]).toBe('1\n\nhello\n\n{}');
      expect(sent).toContain('2\ntokW\ncommand\ntake_pending_auth_links\n{"a":1}');

      const seen: unknown[] = [];
      await w.__ORVANE__.listen('deep-link-auth', (p: unknown) => seen.push(p));
      deliver({ event: 'deep-link-auth', payload: ['orvanesuite://auth/callback?c=1'] });
      deliver({ event: 'other', payload: 1 });
      deliver({ id: 999, ok: 'nobody waits for this' });
      expect(seen).toEqual([['orvanesuite://auth/callback?c=1']]);
    });

    it('asks again for a token that was refused, a few times', async () => {
      let hellos = 0;
      const { w, sent } = webviewPage((_, text) => {
        if (!text.startsWith('\nhello')) return { ok: text.split('\n')[0] };
        return ++hellos < 3 ? { err: 'refused' } : { ok: 'tokR' };
      });
      await expect(w.__ORVANE__.invoke('take_pending_auth_links')).resolves.toBe('tokR');
      expect(hellos).toBe(3);
      expect(sent.filter((s) => s.includes('\nhello\n'))).toHaveLength(3);
    });

    it('refuses every call when the shell does not hand over a token', async () => {
      const { w, sent } = webviewPage((_, text) =>
        text.startsWith('\nhello')
          ? { err: "refused: the call did not come from the program's own pages" }
          : { ok: 1 },
      );
      await expect(w.__ORVANE__.invoke('anything')).rejects.toMatch(/^refused/);
      expect(sent.filter((s) => s.includes('anything'))).toEqual([]);
      expect(sent.filter((s) => s.includes('\nhello\n'))).toHaveLength(5);
    });

    it('installs nothing in a frame and sends nothing from it', () => {
      const { w, sent } = webviewPage(() => ({ ok: 'tokF' }), true);
      expect(w.__ORVANE__).toBeUndefined();
      expect(sent).toEqual([]);
    });
  });
});
