// The page frame at the window's minimum (760 x 640), a mid size (1000 x 700) and the default
// (1180 x 760): compact update banners that the user can hide, the navigation kept in reach,
// the keyboard in dialogs, a failed first load and the error banner clearing under the pointer.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Harness, type AppPage } from './harness';
import { clientUpdate, rendererUpdate, seed, WINDOW_SIZES as SIZES } from './data';

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());

const bothUpdates = {
  check_client_update: { value: clientUpdate },
  check_renderer_update: { value: rendererUpdate },
};

/** The element's box in the viewport, without scrolling to it. */
function box(app: AppPage, selector: string) {
  return app.page.locator(selector).first().evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, height: r.height };
  });
}

/** The element's top in the viewport as laid out: a transform of its own (the hover lift of a
 * button) is left out. */
function layoutTop(el: Element): number {
  return el.getBoundingClientRect().top - new DOMMatrixReadOnly(getComputedStyle(el).transform).m42;
}

/** The element's box in the viewport as laid out (a hover lift of its own left out). */
function layoutBox(el: Element) {
  const r = el.getBoundingClientRect();
  const m = new DOMMatrixReadOnly(getComputedStyle(el).transform);
  return { x: r.x - m.m41, y: r.y - m.m42, width: r.width, height: r.height };
}

/** The two boxes are the same, to a fraction of a pixel (a hover lift's transform is a float). */
function expectSameBox(after: ReturnType<typeof layoutBox>, before: ReturnType<typeof layoutBox>, what = '') {
  for (const key of ['x', 'y', 'width', 'height'] as const) {
    expect(Math.abs(after[key] - before[key]), `${what} ${key}: ${before[key]} -> ${after[key]}`).toBeLessThan(0.5);
  }
}

/** Where the current page's content starts, in the document (the stacked layout scrolls the body). */
function pageTop(app: AppPage): Promise<number> {
  return app.page.locator('.page').evaluate((el) => el.getBoundingClientRect().top + window.scrollY);
}

async function bothBanners(app: AppPage) {
  const client = app.page.getByLabel('Client update');
  const renderer = app.page.getByLabel('Renderer update');
  await client.waitFor();
  await renderer.waitFor();
  return { client, renderer };
}

describe('update banners', () => {
  for (const size of SIZES) {
    it(`at ${size.width} x ${size.height} both banners are one row each and leave the page its room`, async () => {
      const app = await h.open(seed(undefined, bothUpdates), size);
      const { client, renderer } = await bothBanners(app);
      // What they say is kept: the detail is whole in the text and in its title.
      const clientDetail = 'Installed 0.9.4. This Linux build updates from its source.';
      await expect(client.textContent()).resolves.toContain('Pylo Desktop Client 0.10.0 is available');
      await expect(client.locator('.banner-detail').getAttribute('title')).resolves.toBe(clientDetail);
      await expect(client.locator('.banner-detail').textContent()).resolves.toBe(clientDetail);
      await expect(renderer.textContent()).resolves.toContain('Pylo Renderer 2.5.0 is available');
      for (const banner of [client, renderer]) {
        const height = await banner.evaluate((el) => el.getBoundingClientRect().height);
        expect(height, `${size.width}`).toBeLessThanOrEqual(60);
        const tops = await banner.locator('.banner-actions > *').evaluateAll((els) =>
          els.map((el) => Math.round(el.getBoundingClientRect().top)),
        );
        expect(new Set(tops).size).toBe(1);
      }
      await app.shot(`frame-${size.width}x${size.height}-dashboard-both-banners`);
      for (const label of ['Server Worker', 'History']) {
        await app.nav(label);
        await bothBanners(app);
        const top = await pageTop(app);
        // The page's own content starts in the upper half (the stacked layout puts the whole
        // sidebar above it, so there within the first screen with room to spare).
        const limit = size.width <= 780 ? size.height - 160 : size.height / 2;
        expect(top, `${label} at ${size.width}`).toBeLessThan(limit);
      }
      expect(app.errors).toEqual([]);
      await app.close();
    });
  }

  it('a hidden banner stays hidden until another version is offered', async () => {
    const app = await h.open(seed(undefined, bothUpdates), { width: 1000, height: 700 });
    const { client, renderer } = await bothBanners(app);
    await client.getByRole('button', { name: 'Hide until the next version' }).click();
    await client.waitFor({ state: 'detached' });
    await expect(renderer.isVisible()).resolves.toBe(true);
    await app.nav('Settings');
    await app.nav('Dashboard');
    await expect(client.count()).resolves.toBe(0);
    // Kept in the page's own storage (not the settings): a reload of the page still hides it.
    expect((await app.callsOf('save_settings')).length).toBe(0);
    await app.page.reload();
    await renderer.waitFor();
    await app.page.waitForTimeout(300);
    await expect(client.count()).resolves.toBe(0);
    // The next version, found at the next start, shows its banner again.
    await app.page.addInitScript((newer) => {
      (window as any).__standIn.answers.check_client_update = { value: newer };
    }, { ...clientUpdate, latestVersion: '0.11.0' });
    await app.page.reload();
    await app.page.getByLabel('Client update').getByText('Pylo Desktop Client 0.11.0 is available').waitFor();
    await app.close();
  });
});

describe('navigation', () => {
  for (const size of SIZES) {
    it(`at ${size.width} x ${size.height} every section change leaves the navigation in reach`, async () => {
      const app = await h.open(seed(), size);
      for (const label of ['Settings', 'Logs', 'Auto Renderer', 'History', 'Server Worker', 'Dashboard']) {
        const button = app.page.getByRole('navigation', { name: 'Pylo sections' }).getByRole('button', { name: label });
        // Reached without scrolling back to it.
        const place = await button.evaluate((el) => el.getBoundingClientRect());
        expect(place.top, `${label} at ${size.width}`).toBeGreaterThanOrEqual(0);
        expect(place.bottom, `${label} at ${size.width}`).toBeLessThanOrEqual(size.height);
        await button.click();
        await app.page.getByRole('heading', { name: label, level: 2 }).waitFor();
        await app.page.waitForTimeout(50);
        const heading = await box(app, '.topbar h2');
        expect(heading.top).toBeGreaterThanOrEqual(0);
        expect(heading.bottom).toBeLessThanOrEqual(size.height);
      }
      await app.close();
    });
  }
});

describe('keyboard in dialogs', () => {
  for (const size of SIZES) {
    it(`at ${size.width} x ${size.height} a dialog opened with the keyboard shows the focus ring; Escape cancels`, async () => {
      const app = await h.open(seed(), size);
      const opener = app.page.locator('.page').getByRole('button', { name: 'Run benchmark' });
      await opener.focus();
      await app.page.keyboard.press('Enter');
      const dialog = app.page.getByRole('dialog', { name: 'Download Pylo and required components?' });
      await dialog.waitFor();
      const first = dialog.getByRole('button', { name: 'Cancel' });
      await expect(first.evaluate((el) => el === document.activeElement)).resolves.toBe(true);
      await expect(first.evaluate((el) => el.matches(':focus-visible'))).resolves.toBe(true);
      await expect(first.evaluate((el) => getComputedStyle(el).outlineStyle)).resolves.toBe('solid');
      await app.shot(`frame-${size.width}x${size.height}-dialog-keyboard-focus`);
      await app.page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      expect(await app.callsOf('run_benchmark')).toEqual([]);
      await expect(opener.evaluate((el) => el === document.activeElement)).resolves.toBe(true);
      await app.close();
    });
  }

  it('Escape never confirms: the update dialog closes unless its install runs, then only Cancelar would', async () => {
    const app = await h.open(seed(undefined, { ...bothUpdates, install_client_update: { hold: true } }), { windows: true });
    const { client } = await bothBanners(app);
    const opener = client.getByRole('button', { name: 'Update client' });
    await opener.click();
    const dialog = app.page.getByRole('dialog', { name: 'Quieres descargar la nueva actualizacion?' });
    await dialog.waitFor();
    await app.page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect(await app.callsOf('install_client_update')).toEqual([]);
    await expect(opener.evaluate((el) => el === document.activeElement)).resolves.toBe(true);

    await opener.click();
    await dialog.getByRole('button', { name: 'Descargar e instalar' }).click();
    await app.waitForCall('install_client_update');
    await app.page.keyboard.press('Escape');
    await app.page.waitForTimeout(200);
    await expect(dialog.isVisible()).resolves.toBe(true);
    await app.release('install_client_update', { ok: false, error: 'binary error: installer sha256 mismatch' });
    await dialog.getByRole('alert').waitFor();
    await app.page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    expect((await app.callsOf('install_client_update')).length).toBe(1);
    await app.close();
  });
});

describe("an action's error banner", () => {
  // The control the user acts on, the command that fails, and what its failure says.
  const actions = [
    { page: 'Dashboard', button: 'Stop', cmd: 'stop_watcher', error: 'process error: watcher did not stop' },
    {
      page: 'Server Worker',
      button: 'Connect',
      cmd: 'connect_worker',
      error: 'HTTP error: could not connect to pylo.app (Connection refused)',
      code: 'Transport',
    },
  ];
  for (const size of SIZES) {
    it(`at ${size.width} x ${size.height} arrives over the page: nothing moves under the pointer, and it covers not the control in use`, async () => {
      for (const action of actions) {
        const app = await h.open(
          { ...seed(), queues: { [action.cmd]: [{ ok: false, error: action.error, kind: 'Http', code: action.code }] } },
          size,
        );
        await app.nav(action.page);
        const control = app.page.locator('.page').getByRole('button', { name: action.button, exact: true });
        const others = app.page.locator('.page').getByRole('button');
        await control.hover();
        await app.settle();
        const before = await control.evaluate(layoutBox);
        const othersBefore = await others.evaluateAll((els) => els.map((el) => el.getBoundingClientRect().top));
        await app.clickInPlace();
        const banner = app.page.getByRole('alert');
        await banner.waitFor();
        await app.settle();
        // The control and the rest of the page keep their place.
        expectSameBox(await control.evaluate(layoutBox), before, action.page);
        const othersAfter = await others.evaluateAll((els) => els.map((el) => el.getBoundingClientRect().top));
        expect(othersAfter.map((top, i) => Math.abs(top - othersBefore[i]) < 0.5)).toEqual(othersBefore.map(() => true));
        // The banner is whole inside the window, says its text, and leaves the control in view.
        await expect(banner.getByText(action.error).isVisible()).resolves.toBe(true);
        const over = await banner.evaluate((el) => el.getBoundingClientRect().toJSON());
        expect(over.top).toBeGreaterThanOrEqual(0);
        expect(over.bottom).toBeLessThanOrEqual(size.height);
        expect(over.left).toBeGreaterThanOrEqual(0);
        expect(over.right).toBeLessThanOrEqual(size.width);
        const free = over.bottom <= before.y || over.top >= before.y + before.height;
        expect(free, `${action.page}: banner ${over.top}-${over.bottom}, control at ${before.y}`).toBe(true);
        await app.shot(`frame-${size.width}x${size.height}-action-error-banner-${action.cmd}`, { window: true });
        // The next click lands on the control, not on the banner.
        await control.click({ timeout: 5000 });
        await app.waitForCall(action.cmd, 2);
        await app.close();
      }
    });
  }

  it('leaves free the control the pointer went to while the action ran', async () => {
    const size = SIZES[0];
    const app = await h.open(seed(undefined, { ...bothUpdates, stop_watcher: { hold: true } }), size);
    const { client } = await bothBanners(app);
    await app.page.locator('.page').getByRole('button', { name: 'Stop' }).click();
    await app.waitForCall('stop_watcher');
    // The client banner's "Check again" lies just under the top bar, where the error goes first.
    const check = client.getByRole('button', { name: 'Check again' });
    await check.hover();
    await app.settle();
    const before = await check.evaluate(layoutBox);
    await app.release('stop_watcher', { ok: false, error: 'process error: watcher did not stop', kind: 'Process' });
    const banner = app.page.getByRole('alert');
    await banner.waitFor();
    await app.settle();
    expectSameBox(await check.evaluate(layoutBox), before);
    const over = await banner.evaluate((el) => el.getBoundingClientRect().toJSON());
    expect(over.bottom <= before.y || over.top >= before.y + before.height, `banner ${over.top}-${over.bottom}`).toBe(true);
    expect(over.top).toBeGreaterThanOrEqual(0);
    expect(over.bottom).toBeLessThanOrEqual(size.height);
    await app.shot(`frame-${size.width}x${size.height}-action-error-banner-beside-pointer`, { window: true });
    const checks = (await app.callsOf('check_client_update')).length;
    await check.click({ timeout: 5000 });
    await app.waitForCall('check_client_update', checks + 1);
    await app.close();
  });

  it('closes with its button, and the page under it does not move', async () => {
    const size = SIZES[0];
    const app = await h.open({ ...seed(), queues: { stop_watcher: [{ ok: false, error: 'process error: watcher did not stop' }] } }, size);
    const stop = app.page.locator('.page').getByRole('button', { name: 'Stop' });
    await stop.click();
    const banner = app.page.getByRole('alert');
    await banner.waitFor();
    await app.settle();
    const before = await stop.evaluate(layoutBox);
    await banner.getByRole('button', { name: 'Close message' }).click();
    await banner.waitFor({ state: 'detached' });
    await app.settle();
    expectSameBox(await stop.evaluate(layoutBox), before);
    await app.close();
  });
});

describe('first load and the error banner', () => {
  for (const size of SIZES) {
    it(`at ${size.width} x ${size.height} a failed first load shows its message and Refresh loads the page`, async () => {
      const app = await h.open(
        { ...seed(), queues: { get_app_state: [{ ok: false, error: 'config error: broken settings' }] } },
        { ...size, waitReady: false },
      );
      await app.page.getByText('Pylo Desktop Client could not load. Use Refresh to try again.').waitFor();
      await expect(app.page.locator('.loading-line .spin').count()).resolves.toBe(0);
      await expect(app.page.getByRole('alert').textContent()).resolves.toBe('config error: broken settings');
      await app.page.getByRole('button', { name: 'Refresh' }).click();
      await app.page.locator('.page').waitFor();
      await expect(app.page.locator('.page').getByText('Renderer: ready').isVisible()).resolves.toBe(true);
      await expect(app.page.getByRole('alert').count()).resolves.toBe(0);
      await expect(app.page.getByText('Pylo Desktop Client could not load. Use Refresh to try again.').count()).resolves.toBe(0);
      await app.close();
    });

    it(`at ${size.width} x ${size.height} the button under the pointer stays put when its action clears the error banner`, async () => {
      const app = await h.open(
        { ...seed(), queues: { stop_watcher: [{ ok: false, error: 'process error: watcher did not stop' }] } },
        size,
      );
      // The hover lift of the button under the pointer is not a move of the page.
      const stop = app.page.locator('.page').getByRole('button', { name: 'Stop' });
      await stop.click();
      await app.page.locator('.error-banner').waitFor();
      await app.settle();
      const before = await stop.evaluate(layoutTop);
      await stop.click();
      await app.waitForCall('stop_watcher', 2);
      await app.page.locator('.error-banner').waitFor({ state: 'detached' });
      await app.page.locator('.busy-chip').waitFor({ state: 'detached' });
      await app.settle();
      const after = await stop.evaluate(layoutTop);
      expect(Math.abs(after - before)).toBeLessThan(1);
      await app.close();
    });
  }
});

describe('the error banner leaves in view what the user needs', () => {
  const sizes = [
    { width: 1024, height: 700 },
    { width: 1920, height: 1080 },
  ];
  const offline = 'could not connect to pylo.app (Connection refused)';
  const cases = [
    {
      name: 'after-login-offline',
      page: 'Settings',
      cmd: 'login',
      over: { config: { userId: '', username: '', userAvatarUrl: '', isServer: false, registeredUserId: '' }, runtime: { isAuthenticated: false } },
      control: (app: AppPage) => app.page.getByRole('region', { name: 'Account' }).getByRole('button', { name: 'Login' }),
    },
    {
      name: 'after-failed-connect',
      page: 'Server Worker',
      cmd: 'connect_worker',
      over: { runtime: { workerStatus: 'disconnected' } },
      control: (app: AppPage) => app.page.locator('.page').getByRole('button', { name: 'Connect', exact: true }),
    },
  ];
  const bandOf = (el: Element) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
  };
  type Band = ReturnType<typeof bandOf>;
  const meets = (a: Band, b: Band) => a.top < b.bottom && b.top < a.bottom && a.left < b.right && b.left < a.right;

  for (const size of sizes) {
    for (const c of cases) {
      it(`at ${size.width} x ${size.height} ${c.name.replace(/-/g, ' ')}: clear of the top bar, the pills, the saves' line and the control, and still while the page scrolls`, async () => {
        const app = await h.open(
          {
            ...seed(c.over as Parameters<typeof seed>[0]),
            queues: { [c.cmd]: [{ ok: false, error: `HTTP error: ${offline}`, kind: 'Http', code: 'Transport', message: offline }] },
          },
          size,
        );
        await app.nav(c.page);
        const control = c.control(app);
        await control.click();
        const banner = app.page.getByRole('alert');
        await banner.waitFor();
        await app.settle();
        // The error's own message, without its kind's prefix.
        await expect(banner.locator('.error-message').textContent()).resolves.toBe(offline);
        const over = await banner.evaluate(bandOf);
        expect(over.top).toBeGreaterThanOrEqual(0);
        expect(over.bottom).toBeLessThanOrEqual(size.height);
        const needed = await app.page.evaluate(() =>
          Array.from(document.querySelectorAll('.workspace .topbar, .workspace .save-line, .workspace .pill')).map((el) => {
            const r = el.getBoundingClientRect();
            return { what: el.className, band: { top: r.top, bottom: r.bottom, left: r.left, right: r.right } };
          }),
        );
        expect(needed.some((n) => n.what.includes('pill'))).toBe(true);
        for (const n of [...needed, { what: 'the control', band: await control.evaluate(bandOf) }])
          expect(meets(over, n.band), `banner ${over.top}-${over.bottom} over ${n.what} ${n.band.top}-${n.band.bottom}`).toBe(false);
        await app.shot(`banner-${c.name}-${size.width}x${size.height}`, { window: true });

        // Ten notches of the wheel over the page: the page scrolls under the banner, which stays.
        const workspace = await app.page.locator('.workspace').evaluate(bandOf);
        await app.page.mouse.move((workspace.left + workspace.right) / 2, workspace.bottom - 40);
        for (let notch = 0; notch < 10; notch += 1) {
          await app.page.mouse.wheel(0, 100);
          await app.page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          const now = await banner.evaluate(bandOf);
          expect(Math.abs(now.top - over.top), `notch ${notch + 1}`).toBeLessThan(0.5);
          expect(Math.abs(now.left - over.left), `notch ${notch + 1}`).toBeLessThan(0.5);
        }
        await app.close();
      });
    }
  }
});

describe('a section', () => {
  it('opens at its top, whatever the last one was scrolled to', async () => {
    const app = await h.open(seed(), { width: 1024, height: 700 });
    await app.nav('Settings');
    const workspace = app.page.locator('.workspace');
    await workspace.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await expect(workspace.evaluate((el) => el.scrollTop)).resolves.toBeGreaterThan(100);
    await app.nav('Auto Renderer');
    await expect(workspace.evaluate((el) => el.scrollTop)).resolves.toBe(0);
    const top = await app.page.locator('.topbar').evaluate((el) => el.getBoundingClientRect().top);
    expect(top).toBeGreaterThanOrEqual(0);
    await app.close();
  });
});

describe('a refused osu! folder', () => {
  for (const size of [{ width: 1024, height: 700 }, { width: 1920, height: 1080 }]) {
    it(`at ${size.width} x ${size.height} shows its advice whole under the field`, async () => {
      const folder = '/home/keysmash/.wine/drive_c/users/keysmash/AppData/Local/osu!';
      const refusal = `${folder} has no Data/r folder for the replays osu! saves: play a map in this osu! once, or choose the osu! you play`;
      const app = await h.open(seed(), size);
      await app.page.evaluate((why) => {
        (window as any).__standIn.refuseSave = (input: Record<string, any>) =>
          input.autoRenderer.osuStablePathOverride !== '' ? why : null;
      }, refusal);
      await app.nav('Settings');
      const field = app.page.getByLabel('osu!stable root override');
      await field.fill(folder);
      await field.press('Enter');
      const note = app.page.locator('.field-note-held').getByText(`Not saved: ${refusal}`);
      await note.waitFor();
      const cut = await note.evaluate((el) => el.scrollHeight > el.clientHeight + 1 || el.scrollWidth > el.clientWidth + 1);
      expect(cut).toBe(false);
      await app.shot(`osu-folder-refusal-${size.width}x${size.height}`, { window: true });
      await app.close();
    });
  }
});

describe('an update of the installed version', () => {
  it('is told as a newer build of it, with both commits', async () => {
    const sameVersion = {
      ...clientUpdate,
      currentVersion: '0.1.13',
      latestVersion: '0.1.13',
      currentCommit: '0123456789abcdef0123456789abcdef01234567',
      latestCommit: 'feedface00000000000000000000000000000000',
    };
    const app = await h.open(seed(undefined, { check_client_update: { value: sameVersion } }), { width: 1024, height: 700 });
    const banner = app.page.getByLabel('Client update');
    await banner.waitFor();
    await expect(banner.locator('strong').textContent()).resolves.toBe('A newer build of Pylo Desktop Client 0.1.13 is available');
    await expect(banner.locator('.banner-detail').getAttribute('title')).resolves.toMatch(
      /^Built from commit feedfac; the installed 0\.1\.13 is from commit 0123456\. /,
    );
    await app.shot('update-banner-newer-build-1024x700', { window: true });
    await app.close();
  });
});
