// The autosave beside the actions and a refused save; the error banner's close button and its
// line for network failures; where the focus goes when what held it goes away; the lesser texts
// and reasons of the Server Worker, Dashboard, Logs and client update.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Harness, type AppPage } from './harness';
import { benchmark, clientUpdate, rendererUpdate, richSnapshot, seed } from './data';

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());

const NETWORK_HINT = 'Check the internet connection, then try again.';
/** The native refusal's own message; its display text is "invalid input: " and this. */
const NO_DATA = 'osu!stable root must contain Data/r';

/** The form the stand-in last stored, as the settings file would hold it. */
function stored(app: AppPage): Promise<Record<string, any>> {
  return app.page.evaluate(() => (window as any).__standIn.snapshot.config);
}

/** The stand-in's save refuses an osu!stable root without its data folder, as the native check does. */
function refuseRootsWithoutData(app: AppPage): Promise<void> {
  return app.page.evaluate((why) => {
    (window as any).__standIn.refuseSave = (input: Record<string, any>) =>
      input.autoRenderer.osuStablePathOverride.includes('no-data') ? why : null;
  }, NO_DATA);
}

/** The focused element: its tag, its name, and whether its focus is drawn. */
function focused(app: AppPage): Promise<{ tag: string; text: string; ring: boolean }> {
  return app.page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    const style = el ? getComputedStyle(el) : null;
    return {
      tag: el ? el.tagName : 'NONE',
      text: (el?.getAttribute('aria-label') || el?.textContent || '').trim(),
      // Buttons draw an outline; text fields their focus-coloured border.
      ring:
        (style !== null && style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0) ||
        (el !== null && el.matches('.field:focus')),
    };
  });
}

describe('autosave beside the actions', () => {
  it('Connect with the pre-filled name saves it once and keeps its busy label through the whole connect', async () => {
    const app = await h.open(seed({ config: { serverName: '' }, runtime: { workerStatus: 'disconnected' } }, { connect_worker: { hold: true } }));
    await app.nav('Server Worker');
    await expect(app.page.getByLabel('Renderer name').inputValue()).resolves.toBe('keysmash');
    await app.page.getByRole('button', { name: 'Connect', exact: true }).click();
    await app.waitForCall('connect_worker');
    const chip = app.page.locator('.busy-chip');
    // Well past the autosave's wait: it neither saved the older copy nor took the label away.
    await app.page.waitForTimeout(2000);
    await expect(chip.textContent()).resolves.toBe('Connecting worker');
    await app.shot('d36-connect-busy');
    await app.release('connect_worker', { value: null });
    await chip.waitFor({ state: 'detached' });
    await app.page.waitForTimeout(1000);
    const saves = await app.callsOf('save_settings');
    expect(saves.map((c) => (c.args.input as Record<string, unknown>).serverName)).toEqual(['keysmash']);
    await expect(stored(app).then((c) => c.serverName)).resolves.toBe('keysmash');
    await app.close();
  });

  it('enrolment keeps its buttons disabled until the registration and connect end', async () => {
    const app = await h.open(
      seed(
        { config: { serverName: '', isServer: false, registeredUserId: '' }, runtime: { workerStatus: 'disconnected' } },
        { get_worker_stats: { value: { registered: false, slotsAvailable: 3, slotsTotal: 5 } }, get_server_slots: { value: 3 }, run_benchmark: { value: benchmark() }, register_server: { hold: true } },
      ),
    );
    await app.nav('Server Worker');
    await app.page.getByRole('button', { name: 'Benchmark', exact: true }).click();
    const plan = app.page.getByRole('dialog');
    await plan.waitFor();
    await plan.getByRole('button', { name: 'Download all' }).click();
    const dialog = app.page.getByRole('dialog', { name: 'Add this PC as a Pylo renderer?' });
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Add and connect' }).click();
    await app.waitForCall('register_server');
    await app.page.waitForTimeout(2000);
    await expect(dialog.getByRole('button', { name: 'Not now' }).isDisabled()).resolves.toBe(true);
    await expect(app.page.locator('.busy-chip').textContent()).resolves.toBe('Adding renderer');
    await app.release('register_server', { value: null });
    await dialog.waitFor({ state: 'detached' });
    const names = (await app.callsOf('save_settings')).map((c) => (c.args.input as Record<string, unknown>).serverName);
    expect(names).toEqual(['keysmash']);
    await app.close();
  });
});

/** The saves' line under the top bar. */
function saveLine(app: AppPage) {
  return app.page.locator('.save-line');
}

describe('a refused save', () => {
  it('saves the other changes, names the refused field and keeps it marked; putting it back clears it', async () => {
    const app = await h.open(seed({ config: { resolution: 'p720' } }));
    await refuseRootsWithoutData(app);
    await app.nav('Settings');
    const root = app.page.getByLabel('osu!stable root override');
    await root.fill('/home/keysmash/no-data-osu');
    await app.nav('Auto Renderer');
    await app.page.getByLabel('Video quality').selectOption('p1080');
    await app.page.waitForFunction(() => (window as any).__standIn.snapshot.config.resolution === 'p1080');
    await saveLine(app).getByText('Not saved: osu!stable root override.').waitFor();
    await expect(saveLine(app).locator('.save-line-detail').textContent()).resolves.toBe(NO_DATA);
    // The quality is stored although the root was refused; the root is not; no banner.
    await expect(stored(app).then((c) => c.resolution)).resolves.toBe('p1080');
    await expect(stored(app).then((c) => c.autoRenderer.osuStablePathOverride)).resolves.toBe('');
    await expect(app.page.getByRole('alert').count()).resolves.toBe(0);
    await app.shot('autosave-refused-beside-accepted-auto-renderer');
    await app.nav('Settings');
    await app.page.getByText(`Not saved: ${NO_DATA}`).waitFor();
    // One sentence: the kind's prefix of the display text is not stacked after "Not saved".
    await expect(app.page.getByText('invalid input', { exact: false }).count()).resolves.toBe(0);
    await expect(root.getAttribute('aria-invalid')).resolves.toBe('true');
    await app.shot('autosave-refused-beside-accepted-settings');

    // The refused form is not sent again by itself, nor the refused value with another change.
    const saves = (await app.callsOf('save_settings')).length;
    await app.emit('app:state', { ...(await app.page.evaluate(() => (window as any).__standIn.snapshot)), logs: ['x'] });
    await app.page.waitForTimeout(1200);
    expect((await app.callsOf('save_settings')).length).toBe(saves);
    await app.page.getByLabel('Keep running in tray when closing the window').uncheck();
    await app.waitForCall('save_settings', saves + 1);
    await app.page.waitForTimeout(1200);
    const sent = (await app.callsOf('save_settings')).slice(saves).map((c) => c.args.input as Record<string, any>);
    expect(sent.map((f) => [f.closeToTrayOnExit, f.autoRenderer.osuStablePathOverride])).toEqual([[false, '']]);
    await app.page.getByText(`Not saved: ${NO_DATA}`).waitFor();

    // Putting the value back clears its mark; nothing is left to save.
    await root.fill('');
    await root.press('Enter');
    await app.page.getByText(`Not saved: ${NO_DATA}`).waitFor({ state: 'detached' });
    await expect(root.getAttribute('aria-invalid')).resolves.toBe(null);
    await expect(saveLine(app).textContent()).resolves.toBe('');
    await app.page.waitForTimeout(1200);
    expect((await app.callsOf('save_settings')).length).toBe(saves + 1);
    await app.close();
  });

  it('a refused value alone: the note goes when the value is put back', async () => {
    const app = await h.open(seed());
    await refuseRootsWithoutData(app);
    await app.nav('Settings');
    const root = app.page.getByLabel('osu!stable root override');
    await root.fill('/srv/no-data');
    // Leaving the field saves, and so checks, the typed path at once.
    await app.page.getByLabel('Renderer override path').focus();
    await saveLine(app).getByText('Not saved: osu!stable root override.').waitFor();
    await root.fill('');
    await root.press('Enter');
    await saveLine(app).getByText('Not saved: osu!stable root override.').waitFor({ state: 'detached' });
    await app.close();
  });
});

describe('offline on a registered PC', () => {
  it('the quiet note shows while the preferences wait for the service and goes when sent; one save, no loop', async () => {
    const offline = 'could not find pylo.app: no network, or no such name';
    const app = await h.open(seed({ config: { resolution: 'p720' } }));
    await app.nav('Auto Renderer');
    const quality = app.page.getByLabel('Video quality');
    await quality.selectOption('p1080');
    await app.waitForCall('save_settings');
    // The native side stored it and could not reach the service: its snapshots say so.
    const state = (sync: unknown) =>
      app.page.evaluate((value) => {
        const standIn = (window as any).__standIn;
        standIn.snapshot.runtime.preferencesSync = value;
        standIn.emit('app:state', JSON.parse(JSON.stringify(standIn.snapshot)));
      }, sync);
    await state({ state: 'waiting', reason: offline });
    await saveLine(app).getByText("Saved on this PC; the service's copy will be updated when it answers").waitFor();
    await expect(saveLine(app).locator('.save-line-detail').textContent()).resolves.toBe(offline);
    await app.shot('autosave-offline-note');
    for (let i = 0; i < 5; i++) {
      await state({ state: 'waiting', reason: offline });
      await app.page.waitForTimeout(1000);
    }
    expect((await app.callsOf('save_settings')).length).toBe(1);
    await expect(app.page.getByRole('alert').count()).resolves.toBe(0);
    await expect(app.page.getByText('Not saved', { exact: false }).count()).resolves.toBe(0);
    await expect(stored(app).then((c) => c.resolution)).resolves.toBe('p1080');
    await expect(quality.inputValue()).resolves.toBe('p1080');
    await state({ state: 'sent', reason: null });
    await expect(saveLine(app).textContent()).resolves.toBe('');
    await app.close();
  });
});

describe('who wins', () => {
  it('a rename on the website, then an unrelated change here: the website name stays in what is sent', async () => {
    const app = await h.open(seed({ config: { serverName: 'E2E Desk' } }));
    await app.nav('Server Worker');
    const name = app.page.getByLabel('Renderer name');
    await expect(name.inputValue()).resolves.toBe('E2E Desk');
    await app.page.evaluate(() => {
      const standIn = (window as any).__standIn;
      standIn.snapshot.config.serverName = 'Web Name';
      standIn.emit('app:state', JSON.parse(JSON.stringify(standIn.snapshot)));
    });
    await app.page.waitForFunction(() => Array.from(document.querySelectorAll('input')).some((input) => input.value === 'Web Name'));
    await app.nav('Settings');
    await app.page.getByLabel('Keep running in tray when closing the window').uncheck();
    const [save] = await app.waitForCall('save_settings');
    expect((save.args.input as Record<string, any>).serverName).toBe('Web Name');
    await expect(stored(app).then((c) => [c.serverName, c.closeToTrayOnExit])).resolves.toEqual(['Web Name', false]);
    await app.close();
  });

  it('a flush while an earlier save stalls sends the newest form at once, and it ends stored', async () => {
    const app = await h.open(seed({ config: { resolution: 'p720' } }, { save_settings: { hold: true } }));
    await app.nav('Auto Renderer');
    await app.page.getByLabel('Video quality').selectOption('p1080');
    await app.waitForCall('save_settings');
    await app.clearAnswer('save_settings');
    await app.nav('Settings');
    await app.page.getByLabel('Keep running in tray when closing the window').uncheck();
    // As the quit does: the flush at once, before the autosave's pause is over.
    const took = await app.page.evaluate(async () => {
      const start = performance.now();
      await (window as any).__pyloFlush();
      return performance.now() - start;
    });
    expect(took).toBeLessThan(2000);
    const saves = (await app.callsOf('save_settings')).map((c) => c.args.input as Record<string, any>);
    expect(saves.map((f) => [f.resolution, f.closeToTrayOnExit])).toEqual([
      ['p1080', true],
      ['p1080', false],
    ]);
    await expect(stored(app).then((c) => [c.resolution, c.closeToTrayOnExit])).resolves.toEqual(['p1080', false]);
    // The stalled save answers late: nothing is sent again and the page keeps the newest.
    await app.release('save_settings', { value: null });
    await app.page.waitForTimeout(1500);
    expect((await app.callsOf('save_settings')).length).toBe(2);
    await expect(app.page.getByLabel('Keep running in tray when closing the window').isChecked()).resolves.toBe(false);
    await expect(saveLine(app).textContent()).resolves.toBe('');
    await app.close();
  });

  it('a change made while a Connect hangs is sent while it still hangs', async () => {
    const app = await h.open(seed({ runtime: { workerStatus: 'disconnected' } }, { connect_worker: { hold: true } }));
    await app.nav('Server Worker');
    await app.page.getByRole('button', { name: 'Connect', exact: true }).click();
    await app.waitForCall('connect_worker');
    const before = (await app.callsOf('save_settings')).length;
    await app.nav('Settings');
    await app.page.getByLabel('Keep running in tray when closing the window').uncheck();
    await app.page.waitForFunction(() => (window as any).__standIn.snapshot.config.closeToTrayOnExit === false);
    const saves = await app.callsOf('save_settings');
    expect(saves.length).toBe(before + 1);
    await expect(app.page.locator('.busy-chip').textContent()).resolves.toBe('Connecting worker');
    await app.release('connect_worker', { value: null });
    await app.close();
  });
});

describe('the renderer name', () => {
  it('typed with pauses is saved once, on commit; over 18 characters it is marked and not saved, and its note moves nothing', async () => {
    const app = await h.open(seed({ config: { serverName: 'Pylo PC' } }));
    await app.nav('Server Worker');
    const name = app.page.getByLabel('Renderer name');
    await name.click();
    await name.press('Control+a');
    for (const chunk of ['Liv', 'ing Ro', 'om PC']) {
      await app.page.keyboard.type(chunk);
      await app.page.waitForTimeout(1000);
    }
    expect(await app.callsOf('save_settings')).toEqual([]);
    await name.press('Tab');
    await app.page.waitForFunction(() => (window as any).__standIn.snapshot.config.serverName === 'Living Room PC');
    await app.page.waitForTimeout(1000);
    expect((await app.callsOf('save_settings')).map((c) => (c.args.input as Record<string, any>).serverName)).toEqual(['Living Room PC']);

    const connect = app.page.getByRole('button', { name: 'Connect', exact: true });
    await app.settle();
    const before = await connect.boundingBox();
    await name.fill('Living Room Gaming PC');
    await name.press('Enter');
    await app.page.getByText('Not saved: Renderer name must be 18 characters or fewer').waitFor();
    await saveLine(app).getByText('Not saved: Renderer name.').waitFor();
    await expect(name.getAttribute('aria-invalid')).resolves.toBe('true');
    await app.settle();
    expect(await connect.boundingBox()).toEqual(before);
    await app.page.waitForTimeout(1000);
    expect((await app.callsOf('save_settings')).length).toBe(1);
    await expect(stored(app).then((c) => c.serverName)).resolves.toBe('Living Room PC');
    await app.shot('autosave-name-too-long');
    await app.close();
  });
});

describe('a keyring refusal', () => {
  const locked = "the desktop keyring that holds Pylo's key is locked";
  const refusal = { ok: false, error: `configuration error: ${locked}`, kind: 'Config', code: 'KeyringLocked', message: locked };

  it('is named as the keyring\'s and clears after Unlock, the change stored', async () => {
    const app = await h.open(seed(undefined, { save_settings: refusal, get_server_slots: refusal, unlock_keyring: { value: null } }));
    await app.nav('Settings');
    await app.page.getByLabel('Keep running in tray when closing the window').uncheck();
    await saveLine(app).getByText('Not saved, the desktop keyring refused', { exact: false }).waitFor();
    await expect(saveLine(app).locator('.save-line-detail').textContent()).resolves.toBe(locked);
    await app.shot('autosave-keyring-refused');
    // Another command meets the locked keyring: its banner offers Unlock.
    await app.clearAnswer('save_settings');
    await app.nav('Server Worker');
    await app.page.getByRole('button', { name: 'Check slots' }).click();
    await app.page.getByRole('alert').getByRole('button', { name: 'Unlock' }).click();
    await app.waitForCall('unlock_keyring');
    await app.page.waitForFunction(() => (window as any).__standIn.snapshot.config.closeToTrayOnExit === false);
    await saveLine(app).getByText('Not saved', { exact: false }).waitFor({ state: 'detached' });
    await app.close();
  });

  it('clears when a later save is stored', async () => {
    const app = await h.open(seed(undefined, { save_settings: refusal }));
    await app.nav('Settings');
    await app.page.getByLabel('Keep running in tray when closing the window').uncheck();
    await saveLine(app).getByText('Not saved, the desktop keyring refused', { exact: false }).waitFor();
    await app.clearAnswer('save_settings');
    await app.nav('Auto Renderer');
    await app.page.getByLabel('Video quality').selectOption('p1080');
    await app.page.waitForFunction(() => (window as any).__standIn.snapshot.config.resolution === 'p1080');
    await saveLine(app).getByText('Not saved', { exact: false }).waitFor({ state: 'detached' });
    await expect(stored(app).then((c) => c.closeToTrayOnExit)).resolves.toBe(false);
    await app.close();
  });
});

describe('a change made while an action runs, or just before', () => {
  type Action = { what: string; answers: Record<string, any>; cmd: string; start: (app: AppPage) => Promise<void> };
  const actions: Action[] = [
    {
      what: 'the benchmark',
      cmd: 'run_benchmark',
      answers: { run_benchmark: { hold: true } },
      start: async (app) => {
        await app.nav('Dashboard');
        await app.page.getByRole('button', { name: 'Run benchmark' }).click();
        await app.page.getByRole('dialog').getByRole('button', { name: 'Download all' }).click();
      },
    },
    {
      what: 'Connect',
      cmd: 'connect_worker',
      answers: { connect_worker: { hold: true } },
      start: async (app) => {
        await app.nav('Server Worker');
        await app.page.getByRole('button', { name: 'Connect', exact: true }).click();
      },
    },
    {
      what: 'a renderer update',
      cmd: 'install_renderer_update',
      answers: { check_renderer_update: { value: rendererUpdate }, install_renderer_update: { hold: true } },
      start: async (app) => {
        await app.page.getByLabel('Renderer update').getByRole('button', { name: 'Update renderer' }).click();
        await app.page.getByRole('dialog').getByRole('button', { name: 'Download and install' }).click();
      },
    },
    {
      what: 'Stop watcher',
      cmd: 'stop_watcher',
      answers: { stop_watcher: { hold: true } },
      start: async (app) => {
        await app.nav('Dashboard');
        await app.page.getByRole('button', { name: 'Stop' }).click();
      },
    },
    {
      what: 'Check slots',
      cmd: 'get_server_slots',
      answers: { get_server_slots: { hold: true } },
      start: async (app) => {
        await app.nav('Server Worker');
        await app.page.getByRole('button', { name: 'Check slots' }).click();
      },
    },
  ];
  for (const action of actions) {
    it(`${action.what}: both changes are stored once`, async () => {
      const app = await h.open(seed({ runtime: { workerStatus: 'disconnected' } }, action.answers));
      // Just before: the quality, then at once the action.
      await app.nav('Auto Renderer');
      await app.page.getByLabel('Video quality').selectOption('p1080');
      await action.start(app);
      await app.waitForCall(action.cmd);
      // During: a setting of the Settings page.
      await app.nav('Settings');
      await app.page.getByLabel('Keep running in tray when closing the window').uncheck();
      await app.page.waitForTimeout(1000);
      await app.release(action.cmd, { value: action.cmd === 'get_server_slots' ? 2 : action.cmd === 'run_benchmark' ? benchmark() : null });
      await app.page.waitForFunction(() => (window as any).__standIn.snapshot.config.closeToTrayOnExit === false);
      await app.page.locator('.busy-chip').waitFor({ state: 'detached' });
      await app.page.waitForTimeout(1000);
      await expect(stored(app).then((c) => [c.resolution, c.closeToTrayOnExit])).resolves.toEqual(['p1080', false]);
      await expect(app.page.getByLabel('Keep running in tray when closing the window').isChecked()).resolves.toBe(false);
      const saves = (await app.callsOf('save_settings')).map((c) => c.args.input as Record<string, any>);
      expect(saves.filter((f) => f.closeToTrayOnExit === false).length).toBeGreaterThan(0);
      // The last one sent holds both; none sent the older copy after it.
      expect([saves.at(-1)!.resolution, saves.at(-1)!.closeToTrayOnExit]).toEqual(['p1080', false]);
      await app.close();
    });
  }
});

describe('what a save says moves nothing on the page', () => {
  it("a refusal's arrival moves no control under the pointer", async () => {
    const app = await h.open(seed());
    await refuseRootsWithoutData(app);
    await app.nav('Settings');
    const root = app.page.getByLabel('osu!stable root override');
    const target = app.page.getByLabel('Keep running in tray when closing the window');
    await app.settle();
    const before = await target.boundingBox();
    await root.fill('/srv/no-data');
    await target.hover();
    await root.press('Enter');
    await app.page.getByText(`Not saved: ${NO_DATA}`).waitFor();
    await app.settle();
    expect(await target.boundingBox()).toEqual(before);
    // The click lands where the pointer was.
    await app.page.mouse.down();
    await app.page.mouse.up();
    await expect(target.isChecked()).resolves.toBe(false);
    await app.close();
  });

  it('a path typed with pauses is sent once, when committed; a BPM above its limit is not sent, and marked', async () => {
    const app = await h.open(seed());
    const full = '/home/keysmash/osu-stable';
    // The stand-in refuses every path but the whole one, as the native check refuses a path that
    // names no osu!stable folder.
    await app.page.evaluate((whole) => {
      (window as any).__standIn.refuseSave = (input: Record<string, any>) => {
        const path = input.autoRenderer.osuStablePathOverride;
        return path === '' || path === whole ? null : 'not an osu!stable folder';
      };
    }, full);
    await app.nav('Settings');
    const root = app.page.getByLabel('osu!stable root override');
    await root.click();
    for (const chunk of ['/home', '/keysmash', '/osu', '-stable']) {
      await app.page.keyboard.type(chunk);
      await app.page.waitForTimeout(1000);
    }
    expect(await app.callsOf('save_settings')).toEqual([]);
    await root.press('Enter');
    await app.page.waitForFunction((whole) => (window as any).__standIn.snapshot.config.autoRenderer.osuStablePathOverride === whole, full);
    const saves = await app.callsOf('save_settings');
    expect(saves.map((c) => (c.args.input as Record<string, any>).autoRenderer.osuStablePathOverride)).toEqual([full]);
    await expect(saveLine(app).textContent()).resolves.toBe('');

    await app.nav('Auto Renderer');
    await app.page.getByRole('button', { name: /Map properties/ }).click();
    const card = app.page.locator('[data-rule="BPM"]');
    await card.getByLabel('BPM value').fill('20000');
    await card.locator('.rule-sentence-invalid').waitFor();
    await expect(card.locator('.rule-sentence').textContent()).resolves.toBe('Not saved: BPM is above the supported safety limit of 10000.');
    await saveLine(app).getByText('Not saved: BPM.').waitFor();
    await app.page.waitForTimeout(1500);
    expect((await app.callsOf('save_settings')).length).toBe(1);
    await expect(stored(app).then((c) => [c.autoRenderer.bpmRule.enabled, c.autoRenderer.bpmRule.value])).resolves.toEqual([true, 150]);
    await app.close();
  });
});

describe('the error banner', () => {
  it('adds what to do for a network failure, decided on the code and not on the text', async () => {
    const text = 'HTTP error: Could not resolve host: pylo.app';
    const app = await h.open(seed(undefined, { open_logs_dir: { ok: false, error: text, kind: 'Http', code: 'Transport' } }));
    await app.nav('Logs');
    await app.page.getByRole('button', { name: 'Open logs folder' }).click();
    const alert = app.page.getByRole('alert');
    await alert.waitFor();
    await expect(alert.locator('.error-message').textContent()).resolves.toBe(text);
    await expect(alert.textContent()).resolves.toBe(text + NETWORK_HINT);
    await app.shot('banner-network-hint');
    // The same text without the code says nothing more.
    await app.setAnswer('open_logs_dir', { ok: false, error: text, kind: 'Http' });
    await app.page.getByRole('button', { name: 'Open logs folder' }).click();
    await app.page.locator('.busy-chip').waitFor({ state: 'detached' });
    await alert.waitFor();
    await expect(alert.textContent()).resolves.toBe(text);
    await app.close();
  });
});

describe('focus after what held it goes away', () => {
  it('closing the logs-folder box goes back to its button, with a ring; Logs opens at the newest line', async () => {
    const many = Array.from({ length: 300 }, (_, i) => `2026-03-14T18:00:00Z line ${i + 1}`);
    const app = await h.open(seed({ logs: many }, { open_logs_dir: { value: { logsDir: '/home/keysmash/.local/share/Pylo/Pylo Desktop Client/data/logs' } } }));
    await app.nav('Logs');
    const view = app.page.locator('.log-view');
    const end = await view.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
    expect(end).toBeLessThan(4);
    await app.page.getByRole('button', { name: 'Open logs folder' }).click();
    const box = app.page.locator('.folder-fallback');
    await box.waitFor();
    await box.getByRole('button', { name: 'Close' }).click();
    await box.waitFor({ state: 'detached' });
    await expect(focused(app)).resolves.toEqual({ tag: 'BUTTON', text: 'Open logs folder', ring: true });
    await app.close();
  });

  it('hiding the update banner and confirming a renderer update leave the focus on a ringed element', async () => {
    const app = await h.open(
      seed(undefined, {
        check_client_update: { value: clientUpdate },
        check_renderer_update: { value: rendererUpdate },
        install_renderer_update: { hold: true },
      }),
    );
    const client = app.page.getByLabel('Client update');
    await client.waitFor();
    await client.getByRole('button', { name: 'Hide until the next version' }).click();
    await client.waitFor({ state: 'detached' });
    await app.settle();
    let now = await focused(app);
    expect(['BODY', 'MAIN']).not.toContain(now.tag);
    expect(now.ring).toBe(true);

    const renderer = app.page.getByLabel('Renderer update');
    await renderer.getByRole('button', { name: 'Update renderer' }).click();
    const dialog = app.page.getByRole('dialog');
    await dialog.getByRole('button', { name: 'Download and install' }).click();
    await dialog.waitFor({ state: 'detached' });
    await app.settle();
    now = await focused(app);
    expect(['BODY', 'MAIN']).not.toContain(now.tag);
    expect(now.ring).toBe(true);
    await app.release('install_renderer_update', { value: rendererUpdate.installPath });
    await app.close();
  });
});

describe('reasons and texts', () => {
  it('signed out: disabled worker buttons and the Dashboard benchmark say why', async () => {
    const app = await h.open(
      seed({ config: { userId: '', username: '', userAvatarUrl: '', isServer: false, registeredUserId: '' }, runtime: { isAuthenticated: false } }),
    );
    const run = app.page.getByRole('button', { name: 'Run benchmark' });
    await expect(run.isDisabled()).resolves.toBe(true);
    await expect(run.getAttribute('aria-describedby').then((id) => app.page.locator(`#${id}`).textContent())).resolves.toBe(
      'Log in to run the benchmark.',
    );
    await app.nav('Server Worker');
    for (const name of ['Benchmark', 'Connect', 'Disconnect', 'Remove']) {
      const button = app.page.getByRole('button', { name, exact: true });
      await expect(button.isDisabled()).resolves.toBe(true);
      await expect(button.getAttribute('aria-describedby')).resolves.toBe('worker-reason');
    }
    await expect(app.page.locator('#worker-reason').textContent()).resolves.toBe('Log in to benchmark, connect or remove this PC.');
    await app.close();
  });

  it('signed in and not registered: Remove is disabled; the pre-filled name is replaced by typing', async () => {
    const app = await h.open(
      seed({ config: { isServer: false, registeredUserId: '', serverName: '' }, runtime: { workerStatus: 'disconnected' } }, {
        get_worker_stats: { value: { registered: false, slotsAvailable: 2, slotsTotal: 5 } },
      }),
    );
    await app.nav('Server Worker');
    await expect(app.page.getByRole('button', { name: 'Remove', exact: true }).isDisabled()).resolves.toBe(true);
    await expect(app.page.locator('#worker-reason').textContent()).resolves.toBe(
      'This PC is not registered, so there is nothing to remove.',
    );
    await expect(app.page.getByRole('button', { name: 'Connect', exact: true }).isDisabled()).resolves.toBe(false);
    const name = app.page.getByLabel('Renderer name');
    await name.click();
    await app.page.keyboard.type('Desk 2');
    await expect(name.inputValue()).resolves.toBe('Desk 2');
    await expect(app.page.getByText('6/18 characters').isVisible()).resolves.toBe(true);
    await app.close();
  });

  it('while a reconnect waits the worker says so', async () => {
    const app = await h.open(
      seed({ config: { serverAutoReconnect: true, connectWorkerOnLaunch: true }, runtime: { workerStatus: 'error' } }),
    );
    await app.nav('Server Worker');
    await app.page.getByText('waiting to reconnect', { exact: true }).waitFor();
    await app.page.getByText('Pylo connects again on its own, waiting up to 5 minutes between attempts.', { exact: false }).waitFor();
    await app.emit('app:state', richSnapshot({ config: { serverAutoReconnect: false, connectWorkerOnLaunch: true }, runtime: { workerStatus: 'disconnected' } }));
    await app.page.getByText('waiting to reconnect', { exact: true }).waitFor({ state: 'detached' });
    await app.close();
  });

  it('"Update client" on Linux gives the release page to build the new version from', async () => {
    const releaseUrl = 'https://github.com/pylo-app/pylo-desktop-client/releases/tag/v0.10.0';
    const app = await h.open(seed(undefined, { check_client_update: { value: { ...clientUpdate, releaseUrl } } }));
    await app.page.getByLabel('Client update').getByRole('button', { name: 'Update client' }).click();
    const dialog = app.page.getByRole('dialog');
    await dialog.waitFor();
    await expect(dialog.getByLabel('Release page').inputValue()).resolves.toBe(releaseUrl);
    await expect(dialog.locator('.dialog-note').textContent()).resolves.toContain('scripts/run.sh');
    await app.close();
  });

  it('a registered PC whose Discord is not linked shows one Discord note', async () => {
    const app = await h.open(seed());
    await app.nav('Settings');
    await expect(app.page.locator('.page .warning-box', { hasText: 'Discord' }).count()).resolves.toBe(1);
    await app.close();
  });
});
