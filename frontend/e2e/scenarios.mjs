// Faults that only a real engine shows: rows that repeat a key, a name too long for its table, a
// short heading or figure split inside a word, and where focus goes when a question closes.
import { TUNING_CHECKS, baseFixtures, program, updatePackage } from './fixtures.mjs';

async function openTab(page, id, settle) {
  await page.click(`[data-testid="tab-${id}"]`);
  await settle();
}

// The words of the cells matched by `selector` that the engine laid out over more than one line.
async function splitWords(page, selector) {
  return page.evaluate((sel) => {
    const split = [];
    for (const cell of document.querySelectorAll(sel)) {
      const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        for (const m of node.data.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(node, m.index);
          range.setEnd(node, m.index + m[0].length);
          const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          if (tops.size > 1) split.push(m[0]);
        }
      }
    }
    return split;
  }, selector);
}

export const scenarios = [
  {
    // The update scan can list one package twice (installed twice); the tab must still draw its
    // rows, and "Update all" must act on exactly the rows on screen.
    name: 'repeated keys',
    async run({ context, base, openPage }) {
      const fixtures = baseFixtures();
      fixtures.commands.software_updates_scan.packages = [
        updatePackage('Example.Archive', 'Archive Tool'),
        updatePackage('Example.Archive', 'Archive Tool'),
        updatePackage('Example.Viewer', 'Photo Viewer'),
      ];
      const { page, problems, settle } = await openPage(context, base, {
        area: 'programs',
        theme: 'light',
        fixtures,
      });
      try {
        await openTab(page, 'updates', settle);
        await page.click('[data-testid="scan-updates"]');
        await settle();
        const rows = await page.locator('[data-testid="updates-table"] tbody tr').count();
        const scanText = (await page.locator('[data-testid="scan-updates"]').innerText()).trim();
        if (scanText !== 'Check for updates')
          problems.push(`the scan button still reads "${scanText}"`);
        if (rows === 0) problems.push('no update rows are drawn');
        const all = page.locator('[data-testid="update-all"]');
        if ((await all.count()) > 0) {
          const offered = Number(/\((\d+)\)/.exec(await all.innerText())?.[1]);
          if (offered !== rows)
            problems.push(`"Update all" offers ${offered} with ${rows} rows on screen`);
        }
        return problems;
      } finally {
        await page.close();
      }
    },
  },
  {
    // A name of thousands of characters without a space must wrap, leaving the row's actions on screen.
    name: 'long name',
    async run({ context, base, openPage }) {
      const fixtures = baseFixtures();
      fixtures.commands.scan_installed_programs = [
        program('W'.repeat(3000), 'Long'),
        program('Photo Viewer'),
      ];
      const { page, problems } = await openPage(context, base, {
        area: 'programs',
        theme: 'dark',
        fixtures,
      });
      try {
        const width = await page.evaluate(() => {
          const main = document.querySelector('main');
          return { scroll: main.scrollWidth, client: main.clientWidth };
        });
        if (width.scroll > width.client + 1)
          problems.push(`the area is ${width.scroll}px wide in a ${width.client}px window`);
        const button = page.locator('[data-testid="uninstall"]').first();
        const box = await button.boundingBox();
        const viewport = page.viewportSize();
        if (!box || box.x < 0 || box.x + box.width > viewport.width)
          problems.push(
            `the first Uninstall button lies at ${JSON.stringify(box)}, outside the window`,
          );
        return problems;
      } finally {
        await page.close();
      }
    },
  },
  {
    // A word of thousands of characters in a chosen value, a button's label or a failure line
    // stays within the window: a drive's name in the drive list, a connection state in the
    // filter, a stored controller profile, a failed read above the cards.
    name: 'long word in controls',
    async run({ context, base, openPage }) {
      const word = 'W'.repeat(5000);
      const fixtures = baseFixtures();
      fixtures.commands.get_system_stats = {
        storage: [{ name: `${word} (C:)`, disk_type: 'ssd' }],
      };
      fixtures.commands.netmon_connections = [
        {
          proto: 'TCP',
          local: '127.0.0.1:80',
          remote: '0.0.0.0:0',
          state: word,
          pid: 4,
          name: 'x',
        },
      ];
      fixtures.commands.controller_profiles = [{ id: 'long', name: word }];
      fixtures.failures.get_launchers_status = word;
      fixtures.failures.get_optimizations_status = word;
      const places = [
        ['maintenance', 'drives', '[data-testid="drive-select"]'],
        ['netmon', null, 'select[name="state"]'],
        ['input', 'controllers', '[data-testid="stored-profile"]'],
        ['games', 'launchers', 'main [role="alert"]'],
        ['optimizations', null, '[data-testid="status-scan-failed"]'],
      ];
      const problems = [];
      for (const [area, tab, selector] of places) {
        const opened = await openPage(context, base, { area, theme: 'light', fixtures });
        const { page, settle } = opened;
        try {
          if (tab) await openTab(page, tab, settle);
          if ((await page.locator(selector).count()) === 0) {
            problems.push(`${area}: nothing matches ${selector}`);
            continue;
          }
          const width = await page.evaluate(() => {
            const main = document.querySelector('main');
            return { scroll: main.scrollWidth, client: main.clientWidth };
          });
          if (width.scroll > width.client + 1)
            problems.push(
              `${area}: ${selector} makes the area ${width.scroll}px wide in ${width.client}px`,
            );
          problems.push(...opened.problems.map((p) => `${area}: ${p}`));
        } finally {
          await page.close();
        }
      }
      return problems;
    },
  },
  {
    // Tables in narrow cards, beside long sentences or many columns: their headings, short values
    // and addresses keep their words whole ("Current", not "Curr|ent"; "192.0.2.1", not
    // "192.0.2.|1").
    name: 'whole words in card tables',
    async run({ context, base, openPage }) {
      const fixtures = baseFixtures();
      const { page, problems, settle } = await openPage(context, base, {
        area: 'network',
        theme: 'light',
        fixtures,
      });
      try {
        await openTab(page, 'tuning', settle);
        const cells =
          '[data-testid="net-score"] th, [data-testid="net-score"] td:not(:first-child)';
        if ((await page.locator(cells).count()) < 5 + 4 * TUNING_CHECKS.length)
          problems.push('the Tuning table does not show its checks');
        for (const word of await splitWords(page, cells))
          problems.push(`"${word}" is split across lines in the Tuning table`);
        await openTab(page, 'adapters', settle);
        const config =
          '[data-testid="net-config"] th, [data-testid="net-config"] td:not(:first-child)';
        if ((await page.locator(config).count()) < 8 + 7 * 2)
          problems.push('the IPv4 configuration table does not show its adapters');
        for (const word of await splitWords(page, config))
          problems.push(`"${word}" is split across lines in the IPv4 configuration table`);
        return problems;
      } finally {
        await page.close();
      }
    },
  },
  {
    // A question closed by Escape or Cancel gives focus back to the control that asked it.
    name: 'focus after a question',
    async run({ context, base, openPage }) {
      const { page, problems, settle } = await openPage(context, base, {
        area: 'programs',
        theme: 'light',
        fixtures: baseFixtures(),
      });
      try {
        for (const close of ['Escape', 'Cancel']) {
          const opener = page.locator('[data-testid="uninstall"]').nth(1);
          await opener.focus();
          await page.keyboard.press('Enter');
          await settle();
          if ((await page.locator('[data-testid="uninstall-confirm"]').count()) === 0) {
            problems.push('Uninstall asked no question');
            break;
          }
          if (close === 'Escape') await page.keyboard.press('Escape');
          else
            await page
              .locator('[data-testid="uninstall-confirm"] button', { hasText: 'Cancel' })
              .click();
          await settle();
          const same = await opener.evaluate((el) => el === document.activeElement);
          if (!same) {
            const where = await page.evaluate(
              () => document.activeElement?.outerHTML.slice(0, 80) ?? 'nothing',
            );
            problems.push(
              `after ${close} focus is on ${where}, not on the Uninstall button that asked`,
            );
          }
        }
        return problems;
      } finally {
        await page.close();
      }
    },
  },
];
