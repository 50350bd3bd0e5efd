// The interface at the sizes the desktop gives it: the window's minimum (760 x 640), a mid size
// (1000 x 700) and the default (1180 x 760). Every page is photographed at each size; the
// layout rules that broke there are checked.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Harness, type AppPage } from './harness';
import { benchmark, plan, seed, stats, WINDOW_SIZES as SIZES } from './data';
import { autoRenderer } from '../src/test/fixtures';

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());

const PAGES = ['Dashboard', 'Auto Renderer', 'Server Worker', 'History', 'Settings', 'Logs'];

/** Buttons whose label is cut or that wrapped onto more than one line. */
function cutOrWrapped(app: AppPage): Promise<string[]> {
  return app.page.evaluate(() => {
    const bad: string[] = [];
    for (const el of Array.from(document.querySelectorAll<HTMLElement>('.btn'))) {
      if (el.offsetParent === null) continue;
      if (el.scrollWidth > el.clientWidth + 1 || el.getBoundingClientRect().height > 48) bad.push(el.textContent ?? '');
    }
    return bad;
  });
}

/** Whether the button rows of the Public worker card each stay on one line. */
function buttonRowsOnOneLine(app: AppPage): Promise<boolean[]> {
  return app.page.evaluate(() =>
    Array.from(document.querySelectorAll('section[aria-label="Public worker"] .button-row')).map((row) => {
      const tops = Array.from(row.children).map((b) => Math.round(b.getBoundingClientRect().top));
      return new Set(tops).size === 1;
    }),
  );
}

describe('desktop sizes', () => {
  for (const size of SIZES) {
    it(`every page at ${size.width} x ${size.height}: nothing cut or wrapped`, async () => {
      const app = await h.open(seed(), size);
      for (const [index, label] of PAGES.entries()) {
        await app.nav(label);
        expect(await cutOrWrapped(app), `${label} at ${size.width}`).toEqual([]);
        if (label === 'Server Worker' && size.width > 780) {
          expect(await buttonRowsOnOneLine(app)).toEqual([true, true]);
        }
        await app.shot(`desktop-${size.width}x${size.height}-${index + 1}-${label.toLowerCase().replace(' ', '-')}`);
      }
      expect(app.errors).toEqual([]);
      await app.close();
    });
  }

  it('at the window minimum the stacked sidebar is compact and the chosen heading comes into view', async () => {
    const app = await h.open(seed(), { width: 760, height: 640 });
    const sidebar = await app.page.locator('.sidebar').evaluate((el) => el.getBoundingClientRect().height);
    expect(sidebar).toBeLessThanOrEqual(220);
    const [brand, dock] = await Promise.all([
      app.page.locator('.brand').evaluate((el) => el.getBoundingClientRect().top),
      app.page.getByRole('region', { name: 'Account' }).evaluate((el) => el.getBoundingClientRect().top),
    ]);
    expect(Math.abs(brand - dock)).toBeLessThan(12);
    await app.page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await app.nav('Settings');
    const heading = app.page.getByRole('heading', { name: 'Settings', level: 2 });
    const box = await heading.evaluate((el) => el.getBoundingClientRect());
    expect(box.top).toBeGreaterThanOrEqual(0);
    expect(box.bottom).toBeLessThanOrEqual(640);
    await app.close();
  });

  it('between 781 and 1080 px the account name has its row and its full text as title', async () => {
    const app = await h.open(seed({ config: { username: 'keysmash_42' } }), { width: 1000, height: 700 });
    const name = app.page.getByRole('region', { name: 'Account' }).locator('.account-name');
    await expect(name.getAttribute('title')).resolves.toBe('keysmash_42');
    const cut = await name.evaluate((el) => el.scrollWidth > el.clientWidth);
    expect(cut).toBe(false);
    await app.close();
  });
});

describe('details', () => {
  it('the library error line is drawn in the warning colour', async () => {
    const app = await h.open(seed(undefined, { get_auto_renderer_library: { ok: false, error: 'api error: down' } }));
    await app.nav('Auto Renderer');
    const line = app.page.getByText('Preset library could not refresh: api error: down');
    await line.waitFor();
    await expect(line.evaluate((el) => getComputedStyle(el).color)).resolves.toBe('rgb(199, 170, 117)');
    await app.close();
  });

  it('a stored preset the held library does not list shows as unavailable and is kept', async () => {
    const app = await h.open(
      seed({ config: { autoRenderer: autoRenderer({ selectedPresetId: 'gone' }) } }, {
        get_auto_renderer_library: { ok: false, error: 'api error: down' },
      }),
    );
    await app.nav('Auto Renderer');
    const select = app.page.locator('.page').getByLabel('Preset');
    await expect(select.inputValue()).resolves.toBe('gone');
    const option = select.locator('option[value="gone"]');
    await expect(option.textContent()).resolves.toBe('saved preset (unavailable)');
    await expect(option.evaluate((el) => (el as HTMLOptionElement).disabled)).resolves.toBe(true);
    await app.page.waitForTimeout(800);
    expect(await app.callsOf('save_settings')).toEqual([]);
    await app.close();
  });

  it('dialogs hold the focus, make the frame inert and give the focus back', async () => {
    const unregistered = { config: { isServer: false, registeredUserId: '', serverName: '' }, runtime: { lastBenchmark: null } };
    const app = await h.open(
      seed(unregistered, {
        get_worker_stats: { value: stats({ registered: false, slotsAvailable: 3 }) },
        get_server_slots: { value: 3 },
        get_benchmark_download_plan: { value: plan },
        run_benchmark: { value: benchmark() },
      }),
    );
    const opener = app.page.getByRole('button', { name: 'Run benchmark' });
    await opener.click();
    const dialog = app.page.getByRole('dialog', { name: 'Download Pylo and required components?' });
    await dialog.waitFor();
    await expect(app.page.locator('.sidebar').getAttribute('inert')).resolves.toBe('');
    for (let i = 0; i < 8; ++i) {
      await app.page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
      const inside = await app.page.evaluate(() => Boolean(document.activeElement?.closest('[role="dialog"]')));
      expect(inside, `after ${i + 1} presses`).toBe(true);
    }
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    await expect(app.page.locator('.sidebar').getAttribute('inert')).resolves.toBeNull();
    await expect(opener.evaluate((el) => el === document.activeElement)).resolves.toBe(true);

    // The enrolment dialog: six Tabs stay inside and Enter acts in it, not behind it.
    await opener.click();
    await dialog.getByRole('button', { name: 'Download all' }).click();
    const enrol = app.page.getByRole('dialog', { name: 'Add this PC as a Pylo renderer?' });
    await enrol.waitFor();
    for (let i = 0; i < 6; ++i) await app.page.keyboard.press('Tab');
    await expect(app.page.evaluate(() => Boolean(document.activeElement?.closest('[role="dialog"]')))).resolves.toBe(true);
    await app.close();
  });

  it('a failed first load shows no spinner and the dock claims no session', async () => {
    const app = await h.open(seed(undefined, { get_app_state: { ok: false, error: 'config error: broken settings' } }), {
      waitReady: false,
    });
    await app.page.getByRole('alert').getByText('config error: broken settings').waitFor();
    await app.page.getByText('Pylo Desktop Client could not load. Use Refresh to try again.').waitFor();
    await expect(app.page.locator('.loading-line .spin').count()).resolves.toBe(0);
    const dock = app.page.getByRole('region', { name: 'Account' });
    await expect(dock.getByText('Not logged in').count()).resolves.toBe(0);
    await expect(dock.getByRole('button').count()).resolves.toBe(0);
    await app.shot('desktop-failed-first-load');
    await app.close();

    const held = await h.open(seed(undefined, { get_app_state: { hold: true } }), { waitReady: false });
    await held.page.getByText('Loading Pylo Desktop Client').waitFor();
    await expect(held.page.getByRole('region', { name: 'Account' }).getByText('Not logged in').count()).resolves.toBe(0);
    await held.close();
  });

  it('the page does not move under the pointer when a typed path is saved under an error banner', async () => {
    const app = await h.open(seed(undefined, { open_logs_dir: { ok: false, error: 'process error: no file manager' } }), {
      width: 1180,
      height: 760,
    });
    await app.nav('Logs');
    await app.page.getByRole('button', { name: 'Open logs folder' }).click();
    await app.page.getByRole('alert').waitFor();
    await app.nav('Settings');
    await app.page.getByRole('alert').waitFor();
    await app.settle();
    const field = app.page.getByLabel('Renderer override path');
    const before = await field.evaluate((el) => el.getBoundingClientRect().top);
    await field.click();
    await field.type('/opt/pylo-renderer');
    await field.press('Enter');
    await app.waitForCall('save_settings');
    await app.page.waitForFunction(() => (window as any).__standIn.snapshot.config.rendererOverridePath === '/opt/pylo-renderer');
    await app.settle();
    const after = await field.evaluate((el) => el.getBoundingClientRect().top);
    expect(Math.abs(after - before)).toBeLessThan(1);
    await app.close();
  });
});
