// Places on the page at a low window (1024 x 700), the default (1180 x 760) and a large desktop
// (1920 x 1080): the account dock's buttons when the kept sign-in cannot be used, the page under
// the error banner scrolled by a wheel turn over it, and a newer build's banner told whole.
// Screenshots go to ui/test-artifacts/places-*.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { join } from 'node:path';
import { ARTIFACTS, Harness, type AppPage } from './harness';
import { clientUpdate, seed } from './data';

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());

const SIZES = [
  { width: 1024, height: 700 },
  { width: 1180, height: 760 },
  { width: 1920, height: 1080 },
];
const tag = (size: { width: number; height: number }) => `${size.width}x${size.height}`;

const lockedReason =
  "the desktop keyring that holds Pylo's key is locked: choose Unlock and give the keyring's password when it asks " +
  '(or unlock it in Passwords and Keys), then try again';
const notRunningReason =
  "the desktop keyring that holds Pylo's key is not running: the saved sign-in cannot be read in this run; start " +
  'GNOME Keyring and restart Pylo, or sign in again to keep it in a key file until then';

/** The element's box, as the window shows it without scrolling anything. */
function boxOf(app: AppPage, selector: string) {
  return app.page.locator(selector).first().evaluate((el) => el.getBoundingClientRect().toJSON() as DOMRect);
}

describe('the account dock of a kept sign-in this run cannot use', () => {
  for (const size of SIZES) {
    it(`at ${tag(size)} keeps Unlock and Login in view`, async () => {
      for (const [code, reason] of [
        ['KeyringLocked', lockedReason],
        ['KeyringNotRunning', notRunningReason],
      ]) {
        const app = await h.open(
          seed({ runtime: { isAuthenticated: true, session: { state: 'unavailable', code, reason } } }),
          size,
        );
        const dock = app.page.getByRole('region', { name: 'Account' });
        await dock.getByText(reason).waitFor();
        await app.settle();
        const names = code === 'KeyringLocked' ? ['Unlock', 'Login'] : ['Login'];
        // Inside the part of the sidebar that shows its content (within its padding): a web view
        // whose fonts run taller than this browser's must still show them whole.
        const foot = await app.page.locator('.sidebar').evaluate((el) => {
          const r = el.getBoundingClientRect();
          return Math.min(r.bottom - parseFloat(getComputedStyle(el).paddingBottom), window.innerHeight);
        });
        for (const name of names) {
          const box = await dock
            .getByRole('button', { name, exact: true })
            .evaluate((el) => el.getBoundingClientRect().toJSON() as DOMRect);
          expect(box.height, `${code}: ${name}`).toBeGreaterThan(0);
          expect(box.top, `${code}: ${name}`).toBeGreaterThanOrEqual(0);
          expect(box.bottom, `${code}: ${name} at the sidebar's foot`).toBeLessThanOrEqual(foot);
        }
        await app.shot(`places-account-${code}-${tag(size)}`, { window: true });
        expect(app.errors).toEqual([]);
        await app.close();
      }
    });
  }
});

describe('a wheel turn over the error banner', () => {
  for (const size of SIZES) {
    it(`at ${tag(size)} scrolls the page under it`, async () => {
      const app = await h.open(
        { ...seed(), queues: { stop_watcher: [{ ok: false, error: 'process error: watcher did not stop' }] } },
        size,
      );
      // A page taller than the window, so that there is something to scroll.
      await app.page.evaluate(() => {
        const filler = document.createElement('div');
        filler.style.height = '3000px';
        document.querySelector('.workspace .page')!.appendChild(filler);
      });
      await app.page.locator('.page').getByRole('button', { name: 'Stop', exact: true }).click();
      const banner = app.page.getByRole('alert');
      await banner.waitFor();
      await app.settle();
      const over = await boxOf(app, '.error-banner');
      const before = await app.page.evaluate(() => document.querySelector('.workspace')!.scrollTop);
      await app.page.mouse.move(over.left + over.width / 2, over.top + over.height / 2);
      await app.page.mouse.wheel(0, 300);
      await app.page.waitForFunction(
        (start) => document.querySelector('.workspace')!.scrollTop > start,
        before,
        { timeout: 5000 },
      );
      // The banner stays where it was, over the page that moved under it.
      const after = await boxOf(app, '.error-banner');
      expect(Math.abs(after.top - over.top)).toBeLessThan(0.5);
      // As scrolled (the harness's own shot would scroll the page back to its top first).
      await app.page.screenshot({ path: join(ARTIFACTS, `places-error-banner-wheel-${tag(size)}.png`) });
      expect(app.errors).toEqual([]);
      await app.close();
    });
  }
});

describe("a newer build's banner", () => {
  const sameVersion = {
    ...clientUpdate,
    currentVersion: '0.1.13',
    latestVersion: '0.1.13',
    currentCommit: '0123456789abcdef0123456789abcdef01234567',
    latestCommit: 'feedface00000000000000000000000000000000',
  };
  for (const size of SIZES) {
    it(`at ${tag(size)} shows its heading and both commits whole`, async () => {
      const app = await h.open(seed(undefined, { check_client_update: { value: sameVersion } }), size);
      const banner = app.page.getByLabel('Client update');
      await banner.waitFor();
      await app.settle();
      // Nothing of either text is cut: each is as wide as its box, and inside the banner.
      const cut = await banner.evaluate((el) => {
        const outer = el.getBoundingClientRect();
        return Array.from(el.querySelectorAll<HTMLElement>('.banner-text strong, .banner-detail')).map((t) => {
          const r = t.getBoundingClientRect();
          return {
            text: t.textContent,
            cut: t.scrollWidth > t.clientWidth + 1 || t.scrollHeight > t.clientHeight + 1,
            inside: r.left >= outer.left - 0.5 && r.right <= outer.right + 0.5 && r.bottom <= outer.bottom + 0.5,
          };
        });
      });
      expect(cut.map((c) => c.text)).toEqual([
        'A newer build of Pylo Desktop Client 0.1.13 is available',
        expect.stringMatching(/^Built from commit feedfac; the installed 0\.1\.13 is from commit 0123456\. /),
      ]);
      for (const c of cut) {
        expect(c.cut, `cut: ${c.text}`).toBe(false);
        expect(c.inside, `outside the banner: ${c.text}`).toBe(true);
      }
      // The buttons stay beside it, in the window.
      const check = await banner.getByRole('button', { name: 'Check again' }).evaluate((el) => el.getBoundingClientRect().toJSON() as DOMRect);
      expect(check.right).toBeLessThanOrEqual(size.width);
      await app.shot(`places-newer-build-${tag(size)}`, { window: true });
      expect(app.errors).toEqual([]);
      await app.close();
    });
  }
});
