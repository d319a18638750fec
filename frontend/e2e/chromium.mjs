// The packed pages in Chromium, the engine of WebView2: serves a built page folder on loopback with
// the program's page policy, stands in for the WebView2 host (host.js) under the program's own
// bridge script, opens every area and tab in both themes, and fails on a page error, a policy
// violation, or an axe-core violation of serious or critical impact. Every area is opened twice:
// with every list filled, where a table without rows, a list short of its fixture's rows or a
// command without a fixture fails the run, and with every list empty. The scenarios in
// scenarios.mjs check faults that only a real engine shows (layout, focus).
//
//   node e2e/chromium.mjs --dist DIR --bridge bridge.js [--policy-from PROGRAM] [--chromium PATH]
//                         [--only AREA|scenarios]
import { execFileSync } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';
import { LIST_ROWS, OPENERS, baseFixtures, emptyFixtures } from './fixtures.mjs';
import { scenarios } from './scenarios.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

function options(argv) {
  const o = { chromium: '/usr/bin/chromium', only: null };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '');
    o[key.replace(/-(\w)/g, (_, c) => c.toUpperCase())] = argv[i + 1];
  }
  if (!o.dist || !o.bridge)
    throw new Error('usage: chromium.mjs --dist DIR --bridge FILE [--policy-from PROGRAM]');
  return o;
}

const SERIOUS = new Set(['serious', 'critical']);
// Settled: the area's chunk is in, no request of the page (a chunk a tab imports on opening) is
// outstanding, and nothing in the document changed over a few frames. A loaded machine can stretch
// the chain from a tab's chunk to its command's reply to its rows well past any fixed wait, so the
// wait ends on quiet. A page that never goes quiet (a poll faster than the frames here) is taken
// as it stands after 10 s, as a fixed wait would have taken it.
async function settle(page, inflight) {
  const deadline = Date.now() + 10_000;
  await page.waitForFunction(() => !document.querySelector('main .loading'), null, {
    timeout: 30_000,
  });
  let before = -1;
  for (;;) {
    const changes = await page.evaluate(
      () =>
        new Promise((done) => {
          let frames = 0;
          const tick = () =>
            ++frames >= 6
              ? setTimeout(() => done(window.__ORVANE_CHANGES__ ?? 0), 50)
              : requestAnimationFrame(tick);
          requestAnimationFrame(tick);
        }),
    );
    const loading = await page.locator('main .loading').count();
    if (changes === before && inflight() === 0 && loading === 0) return;
    if (Date.now() > deadline) return;
    before = changes;
  }
}

export async function openPage(context, base, { area, theme, fixtures }) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(m.text()))
      problems.push(`policy: ${m.text()}`);
  });
  await page.addInitScript(
    ([f, t]) => {
      window.__ORVANE_FIXTURES__ = f;
      try {
        localStorage.setItem('orvane.theme', t);
      } catch (_) {
        /* no storage: the system theme */
      }
    },
    [fixtures, theme],
  );
  let inflight = 0;
  page.on('request', () => inflight++);
  page.on('requestfinished', () => inflight--);
  page.on('requestfailed', () => inflight--);
  await page.addInitScript(() => {
    let changes = 0;
    Object.defineProperty(window, '__ORVANE_CHANGES__', { get: () => changes });
    new MutationObserver((records) => (changes += records.length)).observe(document, {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
  });
  await page.addInitScript({ path: path.join(here, 'host.js') });
  await page.addInitScript({ content: context.__bridge });
  await page.goto(`${base}/#/${area}`);
  await settle(page, () => inflight);
  return { page, problems, settle: () => settle(page, () => inflight) };
}

async function axeViolations(page, axeSource) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() =>
    window.axe.run(document, {
      runOnly: {
        type: 'tag',
        values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'],
      },
      resultTypes: ['violations'],
    }),
  );
  return result.violations
    .filter((v) => SERIOUS.has(v.impact))
    .map(
      (v) =>
        `${v.id} (${v.impact}, ${v.nodes.length}): ${v.nodes[0]?.target.join(' ')} — ${v.help}`,
    );
}

// The tables on screen that show no row of data: none in the body, or only the kit's "Nothing to
// show" line.
async function emptyTables(page) {
  return page.$$eval('main table', (tables) =>
    tables
      .filter((t) => t.getClientRects().length > 0)
      .filter((t) =>
        [...t.querySelectorAll(':scope > tbody > tr')].every((r) => r.querySelector('td.empty')),
      )
      .map(
        (t) =>
          t.getAttribute('aria-label') ||
          t.dataset.testid ||
          t.closest('section, article, .card')?.querySelector('h2, h3')?.textContent.trim() ||
          t.outerHTML.slice(0, 60),
      ),
  );
}

// How many rows each of the area's lists shows now, by selector.
async function listCounts(page, lists) {
  return page.evaluate(
    (selectors) => selectors.map((sel) => document.querySelectorAll(sel).length),
    lists.map(([selector]) => selector),
  );
}

// One area in one theme: the area and every tab of its tab lists, one level deep inside the area's
// own tabs too, then each list a button fills. A filled pass also holds every list to its
// fixture's rows and every command the area called to a fixture.
async function visitArea(context, base, axeSource, { area, theme, pass, report }) {
  const { fixtures, filled } = pass;
  const {
    page,
    problems,
    settle: again,
  } = await openPage(context, base, { area, theme, fixtures });
  const lists = filled ? (LIST_ROWS[area] ?? []) : [];
  const most = lists.map(() => 0);
  const visit = async (name) => {
    const found = [...problems, ...(await axeViolations(page, axeSource))];
    problems.length = 0;
    if (filled) {
      for (const table of await emptyTables(page)) found.push(`the table "${table}" shows no rows`);
      (await listCounts(page, lists)).forEach((n, i) => (most[i] = Math.max(most[i], n)));
    }
    report(`${theme} ${pass.name}${name}`, found);
  };
  try {
    await visit(area);
    const tabLists = await page.locator('main [role=tablist]').count();
    for (let l = 0; l < tabLists; l++) {
      const tabs = page.locator('main [role=tablist]').nth(l).locator('[role=tab]');
      const n = await tabs.count();
      for (let t = 1; t < n; t++) {
        const title = (await tabs.nth(t).innerText()).trim();
        await tabs.nth(t).click();
        await again();
        await visit(`${area} › ${title}`);
      }
      if (n > 1) {
        await tabs.nth(0).click();
        await again();
      }
    }
    // What the area called; a reload starts the host's record again.
    const calls = [];
    const record = async () => calls.push(...(await page.evaluate(() => window.__ORVANE_CALLS__)));
    await record();
    // The lists buttons fill, each opened afresh.
    const short = [];
    for (const { tab, click, lists: opened, filledOnly } of OPENERS[area] ?? []) {
      if (filledOnly && !filled) continue;
      const name = `${area}${tab ? ` › ${tab}` : ''} › ${click.at(-1)}`;
      await page.reload();
      await again();
      if (tab) {
        await page.click(`[data-testid="tab-${tab}"]`);
        await again();
      }
      try {
        for (const button of click) {
          await page.locator(button).first().click({ timeout: 5_000 });
          await again();
        }
      } catch (e) {
        problems.push(`${name}: ${String(e?.message ?? e).split('\n')[0]}`);
      }
      if (filled)
        (await listCounts(page, opened)).forEach((n, i) => {
          if (n < opened[i][1])
            short.push(`${opened[i][0]} shows ${n} rows, its fixture ${opened[i][1]}`);
        });
      await visit(name);
      await record();
    }
    if (process.env.OD_CHROMIUM_CALLS)
      for (const c of calls)
        if (c.kind === 'command') console.log(`call ${area} ${c.name} ${JSON.stringify(c.args)}`);
    if (filled) {
      const found = short;
      lists.forEach(([selector, rows], i) => {
        if (most[i] < rows) found.push(`${selector} shows ${most[i]} rows, its fixture ${rows}`);
      });
      const answered = (name) => name in fixtures.commands || name in fixtures.failures;
      for (const name of new Set(calls.filter((c) => c.kind === 'command').map((c) => c.name)))
        if (!answered(name)) found.push(`${name} has no fixture (fixtures.mjs)`);
      report(`${theme} ${area} lists`, found);
    }
  } finally {
    await page.close();
  }
}

async function main() {
  const o = options(process.argv.slice(2));
  // The policy as the program sends it, printed by the program's own configuration code.
  const policy = o.policyFrom
    ? execFileSync(o.policyFrom, { encoding: 'utf8', timeout: 30_000 }).trim()
    : '';
  const axeSource = await readFile(require.resolve('axe-core/axe.min.js'), 'utf8');
  const server = await startServer(o.dist, policy);
  const base = `http://127.0.0.1:${server.port}`;
  const browser = await chromium.launch({
    executablePath: o.chromium,
    // Root in CI: Chromium's sandbox needs an unprivileged user.
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  let passed = 0;
  let failed = 0;
  const report = (name, problems) => {
    if (problems.length === 0) {
      passed++;
      console.log(`ok ${name}`);
    } else {
      failed++;
      console.log(`FAIL ${name}\n  ${problems.join('\n  ')}`);
    }
  };
  try {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    context.__bridge = await readFile(o.bridge, 'utf8');
    // The areas as the navigation lists them.
    const first = await openPage(context, base, {
      area: 'overview',
      theme: 'light',
      fixtures: baseFixtures(),
    });
    const areas = await first.page.$$eval('nav a[href^="#/"]', (links) =>
      links.map((a) => a.getAttribute('href').slice(2)),
    );
    await first.page.close();
    if (areas.length < 5) throw new Error(`the navigation lists ${areas.length} areas`);
    const passes = [
      { name: '', fixtures: baseFixtures(), filled: true },
      { name: 'empty ', fixtures: emptyFixtures(), filled: false },
    ];
    for (const theme of ['light', 'dark']) {
      for (const pass of passes) {
        for (const area of areas) {
          if (o.only && !area.startsWith(o.only)) continue;
          await visitArea(context, base, axeSource, { area, theme, pass, report });
        }
      }
    }
    for (const s of scenarios) {
      if (o.only && o.only !== 'scenarios' && !s.name.startsWith(o.only)) continue;
      try {
        report(`scenario ${s.name}`, await s.run({ context, base, openPage }));
      } catch (e) {
        report(`scenario ${s.name}`, [String(e?.stack ?? e)]);
      }
    }
  } finally {
    await browser.close();
    server.close();
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 ? 0 : 1;
}

main().catch((e) => {
  console.error(e?.stack ?? String(e));
  process.exitCode = 1;
});
