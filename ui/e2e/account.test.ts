// The account dock when the kept sign-in cannot be used in this run (the desktop keyring that
// holds its key is locked or not running): kept, why and what to do, Unlock where it helps, and
// Login still there.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Harness, type AppPage } from './harness';
import { ALL_SIZES, seed } from './data';

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());

const lockedReason =
  "the desktop keyring that holds Pylo's key is locked: choose Unlock and give the keyring's password when it asks " +
  '(or unlock it in Passwords and Keys), then try again';
const notRunningReason =
  "the desktop keyring that holds Pylo's key is not running: the saved sign-in cannot be read in this run; start " +
  'GNOME Keyring and restart Pylo, or sign in again to keep it in a key file until then';

function kept(code: string, reason: string) {
  return { runtime: { isAuthenticated: true, session: { state: 'unavailable', code, reason } } };
}

function dock(app: AppPage) {
  return app.page.getByRole('region', { name: 'Account' });
}

/** The box of `inner` lies inside the dock's and inside the window. */
async function expectInDockAndWindow(app: AppPage, selector: string): Promise<void> {
  const boxes = await app.page.evaluate((sel) => {
    const outer = document.querySelector('.account')!.getBoundingClientRect();
    const inner = document.querySelector(sel)!.getBoundingClientRect();
    return { outer: outer.toJSON(), inner: inner.toJSON(), width: window.innerWidth, height: window.innerHeight };
  }, selector);
  const { outer, inner } = boxes;
  expect(inner.width).toBeGreaterThan(0);
  expect(inner.left).toBeGreaterThanOrEqual(outer.left - 0.5);
  expect(inner.right).toBeLessThanOrEqual(outer.right + 0.5);
  expect(inner.top).toBeGreaterThanOrEqual(outer.top - 0.5);
  expect(inner.bottom).toBeLessThanOrEqual(outer.bottom + 0.5);
  expect(inner.right).toBeLessThanOrEqual(boxes.width + 0.5);
  expect(inner.bottom).toBeLessThanOrEqual(boxes.height + 0.5);
}

describe('a kept sign-in this run cannot use', () => {
  it('locked: kept, the keyring says why, Unlock asks the keyring and the dock shows it usable again', async () => {
    const app = await h.open(
      seed(kept('KeyringLocked', lockedReason), { unlock_keyring: { hold: true }, login: { hold: true } }),
    );
    const account = dock(app);
    await account.getByText('Kept, not usable in this run').waitFor();
    await account.getByText(lockedReason).waitFor();
    await expect(account.locator('.account-name').textContent()).resolves.toBe('keysmash');
    const unlock = account.getByRole('button', { name: 'Unlock', exact: true });
    const login = account.getByRole('button', { name: 'Login', exact: true });
    await unlock.waitFor();
    await login.waitFor();
    await app.shot('account-keyring-locked');
    for (const size of ALL_SIZES) {
      await app.page.setViewportSize(size);
      await app.settle();
      await expectInDockAndWindow(app, '.account-session');
    }
    await app.page.setViewportSize({ width: 1280, height: 860 });

    // Login stays possible beside it.
    await login.click();
    await app.waitForCall('login');
    await app.release('login', { value: null });

    await unlock.click();
    await app.waitForCall('unlock_keyring');
    await app.setSnapshot({
      ...(await app.page.evaluate(() => (window as any).__standIn.snapshot)),
      runtime: {
        ...(await app.page.evaluate(() => (window as any).__standIn.snapshot.runtime)),
        session: { state: 'usable', code: null, reason: null },
      },
    });
    await app.release('unlock_keyring', { value: null });
    await account.locator('.account-session').waitFor({ state: 'detached' });
    await account.getByRole('button', { name: 'Log out' }).waitFor();
    await expect(account.getByRole('button', { name: 'Login', exact: true }).count()).resolves.toBe(0);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it('not running: kept, the keyring says why and what to do, no Unlock, and Login', async () => {
    const app = await h.open(seed(kept('KeyringNotRunning', notRunningReason), { login: { hold: true } }));
    const account = dock(app);
    await account.getByText('Kept, not usable in this run').waitFor();
    await account.getByText(notRunningReason).waitFor();
    await expect(account.getByRole('button', { name: 'Unlock', exact: true }).count()).resolves.toBe(0);
    await account.getByRole('button', { name: 'Login', exact: true }).click();
    await app.waitForCall('login');
    await app.shot('account-keyring-not-running');
    for (const size of ALL_SIZES) {
      await app.page.setViewportSize(size);
      await app.settle();
      await expectInDockAndWindow(app, '.account-session');
    }
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it('a usable or older snapshot shows the account as before', async () => {
    for (const over of [{ runtime: { isAuthenticated: true, session: { state: 'usable', code: null, reason: null } } }, undefined]) {
      const app = await h.open(seed(over));
      const account = dock(app);
      await account.getByRole('button', { name: 'Log out' }).waitFor();
      await expect(account.locator('.account-session').count()).resolves.toBe(0);
      await app.close();
    }
  });
});
