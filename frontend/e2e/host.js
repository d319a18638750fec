// A stand-in of the WebView2 host for the pages in Chromium: window.chrome.webview as the program's
// Windows shell offers it, answering the bridge's messages from the fixtures the run placed in
// window.__ORVANE_FIXTURES__ ({ commands: {name: reply}, failures: {name: error text}, shell: {...} }).
// A command without a fixture is answered with an error text, as the program answers a failed one.
(() => {
  'use strict';
  const fixtures = window.__ORVANE_FIXTURES__ || { commands: {}, failures: {}, shell: {} };
  const calls = [];
  Object.defineProperty(window, '__ORVANE_CALLS__', { value: calls });
  const token = 'chromium-run-token';
  const listeners = [];
  const answer = (data) =>
    setTimeout(() => {
      const event = new MessageEvent('message', { data });
      for (const l of listeners.slice()) l(event);
    }, 0);
  const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const webview = {
    addEventListener(type, listener) {
      if (type === 'message') listeners.push(listener);
    },
    removeEventListener(type, listener) {
      const at = listeners.indexOf(listener);
      if (at >= 0) listeners.splice(at, 1);
    },
    postMessage(message) {
      const text = String(message);
      const cut = text.indexOf('\n');
      const id = Number(text.slice(0, cut));
      const [sentToken, kind, name, ...rest] = text.slice(cut + 1).split('\n');
      if (kind === 'hello') return answer({ id, ok: token });
      if (sentToken !== token) return answer({ id, err: 'The program did not connect this page.' });
      if (kind === 'paint') return answer({ id, ok: null });
      let args = {};
      try {
        args = JSON.parse(rest.join('\n') || '{}');
      } catch (_) {
        /* kept empty */
      }
      calls.push({ kind, name, args });
      if (kind === 'shell') {
        if (name in (fixtures.shell || {})) return answer({ id, ok: clone(fixtures.shell[name]) });
        return answer({ id, ok: null });
      }
      if (name in (fixtures.failures || {})) return answer({ id, err: fixtures.failures[name] });
      if (name in (fixtures.commands || {}))
        return answer({ id, ok: clone(fixtures.commands[name]) });
      return answer({ id, err: `${name} is not available in this run.` });
    },
  };
  window.chrome = window.chrome || {};
  Object.defineProperty(window.chrome, 'webview', { value: webview });
})();
