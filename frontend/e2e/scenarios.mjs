// Faults that only a real engine shows: rows that repeat a key, a name too long for its table, and
// where focus goes when a question closes.
import { baseFixtures, program, updatePackage } from './fixtures.mjs';

async function openTab(page, id, settle) {
  await page.click(`[data-testid="tab-${id}"]`);
  await settle();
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
