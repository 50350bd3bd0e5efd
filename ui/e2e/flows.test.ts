// Interaction tests: error banner, busy chip, filter editor, presets, dialogs,
// update banners and typing while snapshots stream.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Harness, type AppPage } from './harness';
import { ALL_SIZES, benchmark, clientUpdate, plan, rendererUpdate, richSnapshot, seed, stats } from './data';
import { autoRenderer } from '../src/test/fixtures';

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());

async function lastSaveInput(app: AppPage): Promise<Record<string, any>> {
  const saves = await app.callsOf('save_settings');
  return saves[saves.length - 1].args.input as Record<string, any>;
}

const unregistered = {
  config: { isServer: false, registeredUserId: '', serverName: '' },
  runtime: { lastBenchmark: null },
};

describe('error banner and busy chip', () => {
  it('a failing command shows its text unchanged; the next action clears it', async () => {
    const app = await h.open(
      seed(undefined, { open_logs_dir: { ok: false, error: 'process error: failed to open logs directory: The system cannot find the file specified. (os error 2)' } }),
    );
    await app.nav('Logs');
    await app.page.getByRole('button', { name: 'Open logs folder' }).click();
    const alert = app.page.getByRole('alert');
    await alert.waitFor();
    await expect(alert.textContent()).resolves.toBe(
      'process error: failed to open logs directory: The system cannot find the file specified. (os error 2)',
    );
    await app.shot('10-error-banner');
    await app.nav('Dashboard');
    await app.page.getByRole('button', { name: 'Stop' }).click();
    await alert.waitFor({ state: 'detached' });
    await app.close();
  });

  it('a failure with the code KeyringLocked, and only that, offers Unlock, which calls unlock_keyring', async () => {
    const locked = {
      ok: false,
      error: "configuration error: the desktop keyring that holds Pylo's key is locked: unlock it",
      kind: 'Config',
      code: 'KeyringLocked',
    };
    const app = await h.open(seed(undefined, { open_logs_dir: locked, unlock_keyring: { hold: true } }));
    await app.nav('Logs');
    const alert = app.page.getByRole('alert');
    const unlock = alert.getByRole('button', { name: 'Unlock', exact: true });
    // Another keyring case, and the same text without its code: no Unlock.
    for (const other of [{ ...locked, code: 'KeyringNotAnswering' }, { ...locked, code: undefined }]) {
      await app.setAnswer('open_logs_dir', other);
      await app.page.getByRole('button', { name: 'Open logs folder' }).click();
      await app.page.locator('.busy-chip').waitFor({ state: 'detached' });
      await alert.waitFor();
      await expect(unlock.count()).resolves.toBe(0);
    }
    await app.setAnswer('open_logs_dir', locked);
    await app.page.getByRole('button', { name: 'Open logs folder' }).click();
    await unlock.waitFor();
    await app.shot('banner-keyring-unlock');

    // Declined: the banner says so and still offers Unlock.
    await unlock.click();
    await app.waitForCall('unlock_keyring');
    const still = "configuration error: the desktop keyring is still locked: its password was not given";
    await app.release('unlock_keyring', { ok: false, error: still, kind: 'Config', code: 'KeyringLocked' });
    await alert.getByText(still).waitFor();
    await unlock.waitFor();

    // Unlocked: the page reads its state again and the message closes.
    await unlock.click();
    await app.waitForCall('unlock_keyring', 2);
    const reads = (await app.callsOf('get_app_state')).length;
    await app.release('unlock_keyring', { value: null });
    await alert.waitFor({ state: 'detached' });
    expect((await app.callsOf('get_app_state')).length).toBeGreaterThan(reads);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it('the busy chip shows the running action and disappears afterwards', async () => {
    const app = await h.open(seed(undefined, { stop_watcher: { hold: true } }));
    await app.page.getByRole('button', { name: 'Stop' }).click();
    const chip = app.page.locator('.busy-chip');
    await chip.waitFor();
    await expect(chip.textContent()).resolves.toBe('Stopping watcher');
    await app.shot('11-busy-chip');
    await app.release('stop_watcher', { value: null });
    await chip.waitFor({ state: 'detached' });
    const names = (await app.calls()).map((c) => c.cmd);
    expect(names.lastIndexOf('get_app_state')).toBeGreaterThan(names.indexOf('stop_watcher'));
    await app.close();
  });

  it('a failure that ends with the session lost shows no banner', async () => {
    const app = await h.open(seed(undefined, { connect_worker: { hold: true } }));
    await app.nav('Server Worker');
    await app.page.getByRole('button', { name: 'Connect', exact: true }).click();
    await app.waitForCall('connect_worker');
    await app.setSnapshot(
      richSnapshot({ config: { userId: '', username: '', userAvatarUrl: '', isServer: false }, runtime: { isAuthenticated: false } }),
    );
    await app.release('connect_worker', { ok: false, error: 'authentication error: session expired; log in again' });
    await app.page.getByRole('region', { name: 'Account' }).getByText('Not logged in').waitFor();
    await app.page.locator('.busy-chip').waitFor({ state: 'detached' });
    await expect(app.page.getByRole('alert').count()).resolves.toBe(0);
    await app.close();
  });

  it('start watcher with the replay folder missing: cancelling the picker shows the message, nothing saved', async () => {
    const app = await h.open(
      seed({ runtime: { watcherStatus: 'error', replayDirReady: false } }, { select_osu_stable_path: { value: null } }),
    );
    await app.page.getByRole('button', { name: 'Start' }).click();
    await app.page.getByRole('alert').waitFor();
    await expect(app.page.getByRole('alert').textContent()).resolves.toBe(
      'Select the osu!stable folder to start Auto Renderer.',
    );
    expect(await app.callsOf('save_settings')).toEqual([]);
    expect(await app.callsOf('start_watcher')).toEqual([]);
    await app.close();
  });

  it('check slots updates the slots pill', async () => {
    // Signed out, so the refresh after the action leaves the count alone.
    const app = await h.open(
      seed({ config: { userId: '', username: '', isServer: false }, runtime: { isAuthenticated: false } }, { get_server_slots: { value: 4 } }),
    );
    await app.nav('Server Worker');
    await app.page.getByRole('button', { name: 'Check slots' }).click();
    await app.page.getByText('4/5 slots', { exact: true }).waitFor();
    await app.close();
  });
});

describe('filter editor', () => {
  it('edits key counts and rules and the autosave stores them', async () => {
    const app = await h.open(seed({ config: { autoRenderer: autoRenderer() } }));
    await app.nav('Auto Renderer');
    const p = app.page.locator('.page');
    await p.getByRole('button', { name: /Map properties/ }).click();
    await p.getByRole('button', { name: '7K', exact: true }).click();
    await p.getByRole('button', { name: '4K', exact: true }).click();
    await p.getByText('Only 4, 7K maps will match.').waitFor();
    await p.getByLabel('BPM', { exact: true }).check();
    await p.getByLabel('BPM operator').selectOption('between');
    await p.getByLabel('BPM value', { exact: true }).fill('180');
    await expect(p.getByLabel('BPM max value').inputValue()).resolves.toBe('180');
    await p.getByText('BPM must be between 180 and 180.').waitFor();
    await expect(p.getByRole('button', { name: /Map properties/ }).textContent()).resolves.toContain('2 active');

    await p.getByRole('button', { name: /Judgments/ }).click();
    await p.getByLabel('Miss count', { exact: true }).check();
    await p.getByLabel('Miss count operator').selectOption('lte');
    await p.getByLabel('Miss count value').fill('5');
    await p.getByText('Miss count must be at most 5.').waitFor();
    await expect(p.getByLabel('OD operator').isDisabled()).resolves.toBe(true);

    await app.waitForCall('save_settings');
    // A change made after the autosave's pause has run out is saved by a later save: the last one
    // holds them all once it holds the last change.
    await app.page.waitForFunction(() =>
      (window as any).__standIn.calls.some(
        (c: { cmd: string; args: { input?: { autoRenderer?: { judgmentRules?: { miss?: { value?: number } } } } } }) =>
          c.cmd === 'save_settings' && c.args.input?.autoRenderer?.judgmentRules?.miss?.value === 5,
      ),
    );
    const input = await lastSaveInput(app);
    expect(input.autoRenderer.keyCounts).toEqual([4, 7]);
    expect(input.autoRenderer.bpmRule).toEqual({ enabled: true, op: 'between', value: 180, maxValue: null });
    expect(input.autoRenderer.judgmentRules.miss).toEqual({ enabled: true, op: 'lte', value: 5, maxValue: null });
    expect(input.autoRenderer.odRule).toEqual({ enabled: false, op: 'eq', value: 0, maxValue: null });
    expect(input.discordWebhook).toBeNull();
    await app.page.setViewportSize({ width: 1280, height: 1900 });
    await app.shot('12-filter-editor');

    // The second input sets maxValue.
    await p.getByLabel('BPM max value').fill('240');
    await p.getByText('BPM must be between 180 and 240.').waitFor();
    const before = (await app.callsOf('save_settings')).length;
    await app.waitForCall('save_settings', before + 1);
    expect((await lastSaveInput(app)).autoRenderer.bpmRule.maxValue).toBe(240);

    // Sections are closed again when the page is opened anew.
    await app.nav('Dashboard');
    await app.nav('Auto Renderer');
    await expect(app.page.locator('.section-body').count()).resolves.toBe(0);
    await app.close();
  });

  it('the preset select applies the preset rule; a stale preset is dropped on opening the page', async () => {
    const app = await h.open(
      seed({ config: { autoRenderer: autoRenderer({ selectedPresetId: 'gone', selectedSkinId: 'skin-arrow' }) } }),
    );
    expect(await app.callsOf('save_settings')).toEqual([]);
    await app.nav('Auto Renderer');
    await app.waitForCall('save_settings');
    let input = await lastSaveInput(app);
    expect(input.autoRenderer.selectedPresetId).toBeNull();
    expect(input.autoRenderer.selectedSkinId).toBe('default');

    const select = app.page.locator('.page').getByLabel('Preset');
    await select.selectOption('preset-clean');
    await app.waitForCall('save_settings', 2);
    input = await lastSaveInput(app);
    expect(input.autoRenderer.selectedPresetId).toBe('preset-clean');
    expect(input.autoRenderer.selectedSkinId).toBe('skin-arrow');

    await select.selectOption('preset-stream');
    await app.waitForCall('save_settings', 3);
    input = await lastSaveInput(app);
    expect(input.autoRenderer.selectedPresetId).toBe('preset-stream');
    expect(input.autoRenderer.selectedSkinId).toBe('default');

    await app.page.locator('.page').getByLabel('Video quality').selectOption('p1080');
    await app.page.locator('.page').getByText('1080p60', { exact: true }).first().waitFor();
    await app.waitForCall('save_settings', 4);
    expect((await lastSaveInput(app)).resolution).toBe('p1080');
    await app.close();
  });

  it('a library error is shown on the page', async () => {
    const app = await h.open(seed(undefined, { get_auto_renderer_library: { ok: false, error: 'api error: presets unavailable' } }));
    await app.nav('Auto Renderer');
    await app.page.getByText('Preset library could not refresh: api error: presets unavailable').waitFor();
    await expect(app.page.getByRole('alert').count()).resolves.toBe(0);
    await app.close();
  });
});

describe('dialogs', () => {
  it('benchmark plan, run and renderer enrolment', async () => {
    const app = await h.open(
      seed(unregistered, {
        get_worker_stats: { value: stats({ registered: false, slotsAvailable: 3 }) },
        get_server_slots: { value: 3 },
        run_benchmark: { value: benchmark() },
        register_server: { value: null },
      }),
    );
    await app.page.getByRole('button', { name: 'Run benchmark' }).click();
    const dialog = app.page.getByRole('dialog', { name: 'Download Pylo and required components?' });
    await dialog.waitFor();
    await expect(dialog.locator('.dialog-text').textContent()).resolves.toBe(
      `Pylo will use the renderer at ${plan.installPath}. Known download this run: 46.5 MiB + unknown file size.`,
    );
    await expect(dialog.locator('.plan-item').count()).resolves.toBe(3);
    await expect(dialog.locator('.plan-item').nth(2).textContent()).resolves.toContain('Unknown');
    await app.shot('13-plan-dialog');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });

    await app.page.getByRole('button', { name: 'Run benchmark' }).click();
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Download all' }).click();
    await app.waitForCall('run_benchmark');
    const enrol = app.page.getByRole('dialog', { name: 'Add this PC as a Pylo renderer?' });
    await enrol.waitFor();
    await expect(enrol.getByText('There are 3 public slots available.').isVisible()).resolves.toBe(true);
    const name = enrol.getByLabel('Renderer name');
    await expect(name.evaluate((el) => el === document.activeElement)).resolves.toBe(true);
    await expect(name.inputValue()).resolves.toBe('keysmash');
    await app.shot('14-enrolment-dialog');
    await name.fill('   ');
    await expect(enrol.getByRole('button', { name: 'Add and connect' }).isDisabled()).resolves.toBe(true);
    // A name over the limit is said to be one, and cannot be added.
    await name.fill('  Studio PC with a long name ');
    await enrol.getByText('Not saved: Renderer name must be 18 characters or fewer').waitFor();
    await expect(enrol.getByRole('button', { name: 'Add and connect' }).isDisabled()).resolves.toBe(true);
    await name.fill(' Studio PC ');
    await enrol.getByRole('button', { name: 'Add and connect' }).click();
    await app.waitForCall('connect_worker');
    await enrol.waitFor({ state: 'detached' });
    const register = await app.callsOf('register_server');
    expect(register.map((c) => c.args)).toEqual([{ input: { name: 'Studio PC' } }]);
    const names = (await app.calls()).map((c) => c.cmd);
    expect(names.lastIndexOf('save_settings')).toBeLessThan(names.indexOf('register_server'));
    expect((await lastSaveInput(app)).serverName).toBe('Studio PC');
    await expect(app.page.getByRole('alert').count()).resolves.toBe(0);
    await app.close();
  });

  it('no free slots: the Server Worker Benchmark is disabled; Dashboard shows the slots message', async () => {
    const app = await h.open(
      seed(unregistered, {
        get_worker_stats: { value: stats({ registered: false, slotsAvailable: 0 }) },
        get_server_slots: { value: 0 },
      }),
    );
    await app.nav('Server Worker');
    await expect(app.page.getByRole('button', { name: 'Benchmark', exact: true }).isDisabled()).resolves.toBe(true);
    await app.nav('Dashboard');
    await app.page.getByRole('button', { name: 'Run benchmark' }).click();
    await app.page.getByRole('alert').waitFor();
    await expect(app.page.getByRole('alert').textContent()).resolves.toBe('No public renderer slots are available right now.');
    expect(await app.callsOf('get_benchmark_download_plan')).toEqual([]);
    await app.close();
  });

  it('client update on Windows: banner, confirm dialog, progress and a failed install', async () => {
    const app = await h.open(seed(undefined, { check_client_update: { value: clientUpdate }, install_client_update: { hold: true } }), {
      windows: true,
    });
    const banner = app.page.getByLabel('Client update');
    await banner.waitFor();
    await expect(banner.textContent()).resolves.toContain('Pylo Desktop Client 0.10.0 is available');
    await expect(banner.textContent()).resolves.toContain('Installed 0.9.4. Download Pylo-Desktop-Client-Setup-0.10.0.exe (9.00 MiB).');
    await app.shot('15-client-banner');
    await banner.getByRole('button', { name: 'Update client' }).click();
    const dialog = app.page.getByRole('dialog', { name: 'Quieres descargar la nueva actualizacion?' });
    await dialog.waitFor();
    await expect(dialog.locator('.dialog-text').textContent()).resolves.toBe(
      'Installed 0.9.4. Se descargara y validara Pylo Desktop Client 0.10.0 antes de instalar. Pylo se cerrara y el instalador se ejecutara automaticamente.',
    );
    await dialog.getByRole('button', { name: 'Descargar e instalar' }).click();
    await app.waitForCall('install_client_update');
    await dialog.getByRole('button', { name: 'Preparando...' }).waitFor();
    await expect(dialog.getByRole('button', { name: 'Cancelar' }).isDisabled()).resolves.toBe(true);
    await dialog.getByText('La app se cerrara automaticamente cuando el instalador este listo.').waitFor();
    await app.emit('client-update-progress', {
      phase: 'download',
      percent: 44.6,
      message: 'Descargando instalador...',
      downloadedBytes: 4_194_304,
      totalBytes: 9_437_184,
    });
    await dialog.getByText('4.00 MiB / 9.00 MiB').waitFor();
    await expect(dialog.getByText('45%').isVisible()).resolves.toBe(true);
    await expect(banner.getByRole('button', { name: 'Updating' }).isDisabled()).resolves.toBe(true);
    await app.shot('16-client-update-dialog');
    await app.release('install_client_update', { ok: false, error: 'binary error: installer sha256 mismatch' });
    await app.page.locator('.error-banner').waitFor();
    await expect(app.page.locator('.error-banner').textContent()).resolves.toBe('binary error: installer sha256 mismatch');
    await expect(dialog.getByRole('alert').textContent()).resolves.toBe('binary error: installer sha256 mismatch');
    await expect(dialog.locator('.progress-card').count()).resolves.toBe(0);
    await dialog.getByRole('button', { name: 'Cancelar' }).click();
    await dialog.waitFor({ state: 'detached' });

    // "Check again" failing turns the banner into the muted one; "Retry" clears it.
    await app.setAnswer('check_client_update', { ok: false, error: 'http error: github unreachable' });
    await banner.getByRole('button', { name: 'Check again' }).click();
    await app.page.getByText('Update check unavailable').waitFor();
    await expect(app.page.getByText('http error: github unreachable').isVisible()).resolves.toBe(true);
    await app.shot('17-update-check-unavailable');
    await app.setAnswer('check_client_update', { value: { ...clientUpdate, updateAvailable: false } });
    await app.page.getByRole('button', { name: 'Retry' }).click();
    await app.page.getByText('Update check unavailable').waitFor({ state: 'detached' });
    await app.close();
  });

  for (const size of ALL_SIZES) {
    it(`on Linux the banner and "Update client" say the build updates from its source, with nothing to confirm (${size.width}x${size.height})`, async () => {
      const linux = 'This Linux build updates from its source; the published installer is for Windows.';
      const app = await h.open(seed(undefined, { check_client_update: { value: clientUpdate } }), size);
      const banner = app.page.getByLabel('Client update');
      await banner.waitFor();
      await expect(banner.textContent()).resolves.toContain('Pylo Desktop Client 0.10.0 is available');
      await expect(banner.locator('.banner-detail').textContent()).resolves.toBe(
        'Installed 0.9.4. This Linux build updates from its source.',
      );
      await expect(banner.textContent()).resolves.not.toContain('.exe');
      await app.shot(`linux-client-banner-${size.width}x${size.height}`);
      const opener = banner.getByRole('button', { name: 'Update client' });
      await opener.click();
      const dialog = app.page.getByRole('dialog', { name: 'Pylo Desktop Client 0.10.0 is available' });
      await dialog.waitFor();
      await expect(dialog.locator('.dialog-text').textContent()).resolves.toBe(`Installed 0.9.4. ${linux}`);
      await expect(dialog.getByRole('button').allTextContents()).resolves.toEqual(['Close']);
      await app.shot(`linux-client-update-${size.width}x${size.height}`, { window: true });
      await dialog.getByRole('button', { name: 'Close' }).click();
      await dialog.waitFor({ state: 'detached' });
      await expect(opener.evaluate((el) => el === document.activeElement)).resolves.toBe(true);
      expect(await app.callsOf('install_client_update')).toEqual([]);
      expect(app.errors).toEqual([]);
      await app.close();
    });
  }

  it('a build that cannot install its own update says so and keeps running', async () => {
    const refused = 'This Linux build updates from its source; the published installer is for Windows';
    const app = await h.open(
      seed(undefined, { check_client_update: { value: clientUpdate }, install_client_update: { ok: false, error: refused } }),
      { windows: true },
    );
    const banner = app.page.getByLabel('Client update');
    const opener = banner.getByRole('button', { name: 'Update client' });
    await opener.click();
    const dialog = app.page.getByRole('dialog', { name: 'Quieres descargar la nueva actualizacion?' });
    const install = dialog.getByRole('button', { name: 'Descargar e instalar' });
    await install.click();
    await app.waitForCall('install_client_update');
    // The dialog says why, above its buttons, and no longer that the program is about to close.
    await expect(dialog.getByRole('alert').textContent()).resolves.toBe(refused);
    await expect(dialog.locator('.progress-card').count()).resolves.toBe(0);
    await expect(install.isEnabled()).resolves.toBe(true);
    await expect(app.page.locator('.busy-chip').count()).resolves.toBe(0);
    // The focus is back on the pressed button, and Tab cycles through the dialog's buttons only.
    await app.page.waitForFunction(() => document.activeElement?.textContent === 'Descargar e instalar');
    const focused: string[] = [];
    for (let i = 0; i < 4; i++) {
      await app.page.keyboard.press('Tab');
      focused.push(await app.page.evaluate(() => document.activeElement?.closest('[role="dialog"]') ? document.activeElement.textContent ?? '' : 'outside'));
    }
    expect(focused).toEqual(['Cancelar', 'Descargar e instalar', 'Cancelar', 'Descargar e instalar']);
    await app.shot('19-client-update-refused');
    await dialog.getByRole('button', { name: 'Cancelar' }).click();
    await dialog.waitFor({ state: 'detached' });
    // The page goes on: the error banner keeps the text, the banner offers the update again.
    await expect(app.page.locator('.error-banner').textContent()).resolves.toBe(refused);
    await expect(opener.isEnabled()).resolves.toBe(true);
    await expect(banner.locator('.banner-progress').count()).resolves.toBe(0);
    await expect(opener.evaluate((el) => el === document.activeElement)).resolves.toBe(true);
    await app.nav('Settings');
    await app.page.getByRole('heading', { name: 'Settings', level: 2 }).waitFor();
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it('renderer update: banner, confirm dialog, install and a new check', async () => {
    const app = await h.open(
      seed(undefined, { check_renderer_update: { value: rendererUpdate }, install_renderer_update: { value: rendererUpdate.installPath } }),
    );
    const banner = app.page.getByLabel('Renderer update');
    await banner.waitFor();
    await expect(banner.textContent()).resolves.toContain(
      'Installed renderer version is unknown. Install pylo-renderer-windows-x64.exe (49.0 MiB) from the public renderer release.',
    );
    await banner.getByRole('button', { name: 'Update renderer' }).click();
    // In English, as the page's other dialogs.
    const dialog = app.page.getByRole('dialog', { name: 'Download the renderer update?' });
    await dialog.waitFor();
    await expect(dialog.locator('.dialog-text').textContent()).resolves.toBe(
      `Installed renderer version is unknown. Pylo Renderer 2.5.0 is downloaded and checked before it is installed. It then replaces the renderer at ${rendererUpdate.installPath}.`,
    );
    await expect(dialog.getByText('Renderer program').isVisible()).resolves.toBe(true);
    await expect(dialog.getByRole('button', { name: 'Cancel', exact: true }).isEnabled()).resolves.toBe(true);
    await app.shot('18-renderer-update-dialog');
    const checksBefore = (await app.callsOf('check_renderer_update')).length;
    await dialog.getByRole('button', { name: 'Download and install' }).click();
    await dialog.waitFor({ state: 'detached' });
    await app.waitForCall('install_renderer_update');
    await app.waitForCall('check_renderer_update', checksBefore + 1);
    await app.close();
  });
});

describe('typing while snapshots stream', () => {
  it('keeps focus, caret and the typed text in Settings; the save follows the last snapshot', async () => {
    const app = await h.open(seed());
    await app.nav('Settings');
    const field = app.page.getByLabel('Renderer override path');
    await field.click();
    // Stream a snapshot with a new log line every 20 ms, as the native side does on every log line.
    await app.page.evaluate(() => {
      const mock = (window as any).__standIn;
      let n = 0;
      (window as any).__stream = setInterval(() => {
        n += 1;
        const s = JSON.parse(JSON.stringify(mock.snapshot));
        s.logs = [...s.logs, `2026-03-14T18:30:${String(n % 60).padStart(2, '0')}Z log line ${n}`];
        mock.emit('app:state', s);
      }, 20);
    });
    await app.page.keyboard.type('C:\\dev\\pylo-renderer.exe', { delay: 35 });
    for (let i = 0; i < 4; i++) await app.page.keyboard.press('ArrowLeft');
    await app.page.keyboard.type('-x64', { delay: 35 });
    await app.page.waitForTimeout(150);
    const expected = 'C:\\dev\\pylo-renderer-x64.exe';
    await expect(field.inputValue()).resolves.toBe(expected);
    const caret = await field.evaluate((el: HTMLInputElement) => [el.selectionStart, el.selectionEnd, el === document.activeElement]);
    expect(caret).toEqual([expected.length - 4, expected.length - 4, true]);
    // Every app:state restarts the autosave wait: nothing is saved while the stream runs.
    expect(await app.callsOf('save_settings')).toEqual([]);

    // The Server Worker name field behaves the same.
    await app.nav('Server Worker');
    const name = app.page.getByLabel('Renderer name');
    await name.click();
    await app.page.keyboard.press('End');
    await app.page.keyboard.type(' 2', { delay: 35 });
    await app.page.keyboard.press('Home');
    await app.page.keyboard.type('My ', { delay: 35 });
    await expect(name.inputValue()).resolves.toBe('My Desk PC 2');
    await expect(name.evaluate((el: HTMLInputElement) => el.selectionStart)).resolves.toBe(3);

    await app.page.evaluate(() => clearInterval((window as any).__stream));
    // Leaving the path field saved the path at once; the name is saved when it is left too.
    await name.press('Tab');
    await app.page.waitForFunction(() =>
      (window as any).__standIn.calls.some(
        (c: { cmd: string; args: { input?: { serverName?: string } } }) =>
          c.cmd === 'save_settings' && c.args.input?.serverName === 'My Desk PC 2',
      ),
    );
    const input = await lastSaveInput(app);
    expect(input.rendererOverridePath).toBe(expected);
    expect(input.serverName).toBe('My Desk PC 2');
    expect(await app.violations()).toEqual([]);
    expect(app.errors).toEqual([]);
    await app.close();
  });

  it('keeps the caret in a rule number input while snapshots stream', async () => {
    const app = await h.open(seed({ config: { autoRenderer: autoRenderer({ accuracyRule: { enabled: true, op: 'gte', value: 0, maxValue: null } }) } }));
    await app.nav('Auto Renderer');
    await app.page.getByRole('button', { name: /Replay result/ }).click();
    const field = app.page.getByLabel('Accuracy % value');
    await field.click();
    await app.page.keyboard.press('Control+A');
    await app.page.evaluate(() => {
      const mock = (window as any).__standIn;
      (window as any).__stream = setInterval(() => mock.emit('app:state', mock.snapshot), 15);
    });
    await app.page.keyboard.type('97.25', { delay: 40 });
    await expect(field.inputValue()).resolves.toBe('97.25');
    await app.page.getByText('Accuracy % must be at least 97.25.').waitFor();
    await app.page.evaluate(() => clearInterval((window as any).__stream));
    await app.waitForCall('save_settings');
    expect((await lastSaveInput(app)).autoRenderer.accuracyRule.value).toBe(97.25);
    await app.close();
  });
});
