// Injected by the desktop shell into the top-level document of the program's own pages, before
// any page script runs. It gives the pages window.__ORVANE__: invoke(name, args) for the program's
// commands, shell(operation, args) for the shell operations the window is granted, and
// listen(event, handler) for events. The shell answers only messages that carry the token it
// handed to this document, so frames inside the page cannot reach the program.
//
// Two transports: WebKit's message handler (Linux), whose token the shell places in
// window.__ORVANE_INIT__ and whose replies come back from postMessage; and WebView2's
// chrome.webview (Windows), which places this script into frames too, answers with messages of
// its own ({id, ok} or {id, err}; events as {event, payload}) and hands the token over on the
// document's first request.
(() => {
  'use strict';
  const init = window.__ORVANE_INIT__;
  try {
    delete window.__ORVANE_INIT__;
  } catch (_) {
    /* not configurable: leave it */
  }
  if (window.__ORVANE__) return;

  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvane;
  const webview = !handler && window.chrome && window.chrome.webview;
  let post = null; // message text -> Promise of the reply envelope
  let token = null; // this document's token once known
  let tokenReady = null; // Promise of it
  if (handler) {
    if (!init || typeof init.token !== 'string') return;
    token = init.token;
    post = (text) => Promise.resolve(handler.postMessage(text)).then((envelope) => JSON.parse(envelope));
  } else if (webview) {
    // Only the top-level document talks to the shell; a frame gets no bridge at all.
    if (window.top !== window) return;
    const pending = new Map();
    let nextCall = 1;
    webview.addEventListener('message', (e) => {
      const m = e.data;
      if (!m || typeof m !== 'object') return;
      if (typeof m.id === 'number') {
        const settle = pending.get(m.id);
        if (settle) {
          pending.delete(m.id);
          settle(m);
        }
      } else if (typeof m.event === 'string') {
        dispatch(m.event, m.payload);
      }
    });
    post = (text) =>
      new Promise((resolve) => {
        const id = nextCall++;
        pending.set(id, resolve);
        webview.postMessage(String(id) + '\n' + text);
      });
    // The shell hands the token over once per document, from the moment the document is its
    // own; a request that overtakes that notice is refused, so it is asked again a few times.
    const hello = (tries) =>
      post('\nhello\n\n{}').then((reply) => {
        if (typeof reply.ok === 'string') return reply.ok;
        if (tries <= 1) throw reply.err || 'The program did not connect this page.';
        return new Promise((later) => setTimeout(later, 100)).then(() => hello(tries - 1));
      });
    tokenReady = hello(5).then((t) => {
      token = t;
      return t;
    });
    tokenReady.catch(() => {});
  } else {
    return;
  }
  const withToken = (send) => (token !== null ? send(token) : tokenReady.then(send));

  function call(kind, name, args) {
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return withToken((t) => post(t + '\n' + kind + '\n' + String(name) + '\n' + text)).then((reply) => {
      if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
      return reply.ok;
    });
  }

  const listeners = new Map();
  let nextId = 1;

  function dispatch(event, payload) {
    for (const entry of Array.from(listeners.values())) {
      if (entry.event !== event) continue;
      try {
        entry.handler(payload);
      } catch (e) {
        setTimeout(() => {
          throw e;
        });
      }
    }
  }
  Object.defineProperty(window, '__ORVANE_DISPATCH__', { value: dispatch });

  const api = Object.freeze({
    invoke: (name, args) => call('command', name, args),
    shell: (operation, args) => call('shell', operation, args),
    listen(event, handler) {
      if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
      const id = nextId++;
      // Registered here first, so an event that the shell sends right after it has taken the
      // registration is not missed.
      listeners.set(id, { event: String(event), handler });
      return call('shell', 'event:listen', { event: String(event), id }).then(
        () => async () => {
          if (listeners.delete(id)) await call('shell', 'event:unlisten', { event: String(event), id });
        },
        (err) => {
          listeners.delete(id);
          throw err;
        },
      );
    },
  });
  Object.defineProperty(window, '__ORVANE__', { value: api });

  // The first contentful paint, in milliseconds since the Unix epoch, for the program's start-up
  // trace (measured against the moment the program was started).
  {
    let reported = false;
    const report = (epochMs) => {
      if (reported) return;
      reported = true;
      Promise.resolve(withToken((t) => post(t + '\npaint\n' + String(epochMs) + '\n{}'))).catch(() => {});
    };
    try {
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) {
          if (entry.name === 'first-contentful-paint') report(performance.timeOrigin + entry.startTime);
        }
      }).observe({ type: 'paint', buffered: true });
    } catch (_) {
      /* no paint timing: the frame after load stands in for it */
    }
    window.addEventListener('load', () =>
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => report(Date.now()), 0))),
    );
  }

  // Links meant for a new window open in the system's default handler instead.
  document.addEventListener(
    'click',
    (e) => {
      const link = e.target instanceof Element ? e.target.closest('a') : null;
      if (!link) return;
      const href = link.href;
      if (!href || link.target !== '_blank') return;
      if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
      e.preventDefault();
      api.shell('opener:open', { path: href }).catch(() => {});
    },
    true,
  );
})();
