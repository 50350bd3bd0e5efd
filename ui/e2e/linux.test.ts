// The desktop on Linux, at the window's minimum (760 x 640), a mid size, the default and a large
// window (1600 x 1000): the focus held in dialogs through failed actions, the plan dialog in a low
// window, hiding banners, Enter in the enrolment name, the tray-less hint, the logs-folder
// fallback, the Wine note, the filter limits and the worker's primary button.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Harness, type AppPage } from './harness';
import { ALL_SIZES, benchmark, clientUpdate, rendererUpdate, richSnapshot, seed, stats } from './data';
import { autoRenderer, rule } from '../src/test/fixtures';

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());

const name = (size: { width: number; height: number }) => `${size.width}x${size.height}`;

/** One test per window size. */
function eachSize(title: string, body: (size: { width: number; height: number }) => Promise<void>) {
  for (const size of ALL_SIZES) it(`${title} (${name(size)})`, () => body(size));
}

/** The text of the focused element when it is inside a dialog, else "outside". */
function focusedInDialog(app: AppPage): Promise<string> {
  return app.page.evaluate(() => {
    const el = document.activeElement;
    return el && el.closest('[role="dialog"]') ? (el.textContent ?? '').trim() || el.getAttribute('aria-label') || el.tagName : 'outside';
  });
}

async function tabs(app: AppPage, count: number, shift = false): Promise<string[]> {
  const seen: string[] = [];
  for (let i = 0; i < count; i++) {
    await app.page.keyboard.press(shift ? 'Shift+Tab' : 'Tab');
    seen.push(await focusedInDialog(app));
  }
  return seen;
}

const unregistered = {
  config: { isServer: false, registeredUserId: '', serverName: '' },
  runtime: { lastBenchmark: null, workerStatus: 'disconnected' },
};

/** Opens the enrolment dialog through the benchmark, as a user does. */
async function openEnrolment(app: AppPage) {
  await app.page.getByRole('button', { name: 'Run benchmark' }).click();
  const plan = app.page.getByRole('dialog', { name: 'Download Pylo and required components?' });
  await plan.getByRole('button', { name: 'Download all' }).click();
  const enrol = app.page.getByRole('dialog', { name: 'Add this PC as a Pylo renderer?' });
  await enrol.waitFor();
  return enrol;
}

const enrolAnswers = {
  get_worker_stats: { value: stats({ registered: false, slotsAvailable: 3 }) },
  get_server_slots: { value: 3 },
  run_benchmark: { value: benchmark() },
};

describe('focus in dialogs after a failed action', () => {
  eachSize('a failed install leaves the focus on its button, and Tab cycles the dialog (Windows build)', async (size) => {
    const app = await h.open(
      seed(undefined, { check_client_update: { value: clientUpdate }, install_client_update: { hold: true } }),
      { ...size, windows: true },
    );
    await app.page.getByLabel('Client update').getByRole('button', { name: 'Update client' }).click();
    const dialog = app.page.getByRole('dialog', { name: 'Quieres descargar la nueva actualizacion?' });
    await dialog.getByRole('button', { name: 'Descargar e instalar' }).focus();
    await app.page.keyboard.press('Enter');
    await app.waitForCall('install_client_update');
    await dialog.getByRole('button', { name: 'Preparando...' }).waitFor();
    // While it runs, both buttons are disabled and the focus is held by the dialog itself.
    await expect(focusedInDialog(app)).resolves.not.toBe('outside');
    await app.release('install_client_update', { ok: false, error: 'binary error: installer sha256 mismatch' });
    await dialog.getByRole('alert').waitFor();
    await app.page.waitForFunction(() => document.activeElement?.textContent === 'Descargar e instalar');
    expect(await tabs(app, 7)).toEqual([
      'Cancelar',
      'Descargar e instalar',
      'Cancelar',
      'Descargar e instalar',
      'Cancelar',
      'Descargar e instalar',
      'Cancelar',
    ]);
    expect(await tabs(app, 2, true)).toEqual(['Descargar e instalar', 'Cancelar']);
    await app.shot(`linux-1-install-failed-focus-${name(size)}`, { window: true });
    expect(app.errors).toEqual([]);
    await app.close();
  });

  eachSize('a failed enrolment leaves the focus in the dialog; Tab cycles the name and its buttons', async (size) => {
    const app = await h.open(seed(unregistered, { ...enrolAnswers, register_server: { hold: true } }), size);
    const enrol = await openEnrolment(app);
    await enrol.getByRole('button', { name: 'Add and connect' }).click();
    await app.waitForCall('register_server');
    await enrol.getByRole('button', { name: 'Adding...' }).waitFor();
    await expect(focusedInDialog(app)).resolves.not.toBe('outside');
    await app.release('register_server', { ok: false, error: 'api error: renderer name already taken' });
    await enrol.getByRole('button', { name: 'Add and connect' }).waitFor();
    await app.page.waitForFunction(() => document.activeElement?.textContent === 'Add and connect');
    // The dialog says what failed (the page's banner is behind it).
    await expect(enrol.getByRole('alert').textContent()).resolves.toBe('api error: renderer name already taken');
    expect(await tabs(app, 4)).toEqual(['INPUT', 'Not now', 'Add and connect', 'INPUT']);
    await app.shot(`linux-1-enrolment-failed-focus-${name(size)}`, { window: true });
    await app.close();
  });
});

describe('the plan dialog in a low window', () => {
  eachSize('opens at its top with the focus on its first button, its question and install path in view', async (size) => {
    const app = await h.open(seed(), size);
    await app.page.getByRole('button', { name: 'Run benchmark' }).click();
    const dialog = app.page.getByRole('dialog', { name: 'Download Pylo and required components?' });
    await dialog.waitFor();
    await expect(dialog.locator('.plan-item').count()).resolves.toBe(3);
    const first = dialog.getByRole('button', { name: 'Cancel' });
    await expect(first.evaluate((el) => el === document.activeElement)).resolves.toBe(true);
    await app.settle();
    const [heading, text] = await Promise.all([
      dialog.locator('h2').evaluate((el) => el.getBoundingClientRect().top),
      dialog.locator('.dialog-text').evaluate((el) => el.getBoundingClientRect().bottom),
    ]);
    expect(heading, `heading at ${name(size)}`).toBeGreaterThanOrEqual(0);
    expect(text, `install path at ${name(size)}`).toBeLessThanOrEqual(size.height);
    await expect(dialog.evaluate((el) => el.parentElement?.scrollTop)).resolves.toBe(0);
    await app.shot(`linux-6-plan-dialog-${name(size)}`, { window: true });
    await app.close();
  });
});

describe('hiding a banner', () => {
  const both = { check_client_update: { value: clientUpdate }, check_renderer_update: { value: rendererUpdate } };
  eachSize("keeps the focus in the page, and the next banner's × stays away from the pointer", async (size) => {
    const app = await h.open(seed(undefined, both), size);
    const client = app.page.getByLabel('Client update');
    const renderer = app.page.getByLabel('Renderer update');
    await client.waitFor();
    await renderer.waitFor();
    const hideRenderer = renderer.getByRole('button', { name: 'Hide until the next version' });
    const before = await hideRenderer.boundingBox();
    // A double click on the first ×: the second click must not land on the next banner's ×.
    await client.getByRole('button', { name: 'Hide until the next version' }).dblclick();
    await client.waitFor({ state: 'detached' });
    await expect(renderer.isVisible()).resolves.toBe(true);
    const after = await hideRenderer.boundingBox();
    expect(Math.abs((after?.y ?? 0) - (before?.y ?? 0))).toBeLessThan(1);
    await expect(app.page.evaluate(() => document.activeElement !== document.body && document.activeElement !== null)).resolves.toBe(true);
    await expect(app.page.evaluate(() => Boolean(document.activeElement?.closest('.workspace')))).resolves.toBe(true);
    await app.shot(`linux-7-banner-hidden-${name(size)}`);
    // Tab goes on from the page, and once the pointer leaves, the place is given back.
    await app.page.keyboard.press('Tab');
    await expect(app.page.evaluate(() => Boolean(document.activeElement?.closest('.app')))).resolves.toBe(true);
    await app.page.mouse.move(1, size.height - 1);
    await app.page.locator('.banner-gap').waitFor({ state: 'detached' });
    // The keyboard: Enter on the next × hides it, and the focus stays in the page.
    await hideRenderer.focus();
    await app.page.keyboard.press('Enter');
    await renderer.waitFor({ state: 'detached' });
    await expect(app.page.evaluate(() => Boolean(document.activeElement?.closest('.workspace')))).resolves.toBe(true);
    await app.close();
  });
});

describe('enrolment by the keyboard', () => {
  eachSize('Enter in "Renderer name" runs "Add and connect", and does nothing while the name is blank', async (size) => {
    const app = await h.open(seed(unregistered, { ...enrolAnswers, register_server: { value: null } }), size);
    const enrol = await openEnrolment(app);
    const field = enrol.getByLabel('Renderer name');
    await field.fill('   ');
    await field.press('Enter');
    await app.page.waitForTimeout(100);
    expect(await app.callsOf('register_server')).toEqual([]);
    await field.fill('Studio PC');
    await app.shot(`linux-7-enrolment-name-${name(size)}`, { window: true });
    await field.press('Enter');
    await app.waitForCall('connect_worker');
    await enrol.waitFor({ state: 'detached' });
    expect((await app.callsOf('register_server')).map((c) => c.args)).toEqual([{ input: { name: 'Studio PC' } }]);
    await app.close();
  });
});

/** A Linux PC: the Wine prefix's osu!, the managed Windows FFmpeg beside the published renderer. */
function linuxRuntime(over: Record<string, unknown> = {}) {
  const data = '/home/keysmash/.local/share/Pylo/Pylo Desktop Client/data';
  const tool = (file: string) => ({ path: `${data}/bin/ffmpeg/${file}`, directory: `${data}/bin/ffmpeg`, exists: true, source: 'managed' });
  return {
    osuStableRoot: '/home/keysmash/.wine/drive_c/users/keysmash/AppData/Local/osu!',
    ffmpegTools: { directory: `${data}/bin/ffmpeg`, ffmpeg: tool('ffmpeg.exe'), ffprobe: tool('ffprobe.exe'), build: 'windows', wineFound: true },
    ...over,
  };
}

describe('Settings on Linux', () => {
  eachSize('without a tray host the close option says that closing quits; with one it says nothing more', async (size) => {
    const app = await h.open(seed({ runtime: linuxRuntime({ trayShown: false }) }), size);
    await app.nav('Settings');
    const close = app.page.getByLabel('Keep running in tray when closing the window');
    await expect(close.isChecked()).resolves.toBe(true);
    const hint = app.page.locator('#no-tray-hint');
    await expect(hint.textContent()).resolves.toBe('This desktop shows no tray icon: closing the window quits Pylo.');
    await expect(close.getAttribute('aria-describedby')).resolves.toBe('no-tray-hint');
    await app.shot(`linux-8-no-tray-${name(size)}`);
    await app.emit('app:state', { ...(await app.page.evaluate(() => (window as any).__standIn.snapshot)), runtime: { ...(await app.page.evaluate(() => (window as any).__standIn.snapshot.runtime)), trayShown: true } });
    await hint.waitFor({ state: 'detached' });
    await app.close();
  });

  eachSize('a Windows renderer without Wine says so beside the FFmpeg note, naming the field to use instead', async (size) => {
    const app = await h.open(seed({ runtime: linuxRuntime({ ffmpegTools: { ...linuxRuntime().ffmpegTools, wineFound: false } }) }), size);
    await app.nav('Settings');
    const note = app.page.getByRole('note');
    await expect(note.textContent()).resolves.toBe(
      'Wine was not found, so the Windows renderer cannot run: install Wine (Debian: apt install wine), or choose a ' +
        'Linux renderer as the Renderer override path above.',
    );
    await expect(app.page.getByText('Renderer override path', { exact: true }).isVisible()).resolves.toBe(true);
    await app.shot(`linux-4-no-wine-${name(size)}`);
    await app.close();
  });

  it('with Wine there is no such note', async () => {
    const app = await h.open(seed({ runtime: linuxRuntime() }));
    await app.nav('Settings');
    await expect(app.page.getByRole('note').count()).resolves.toBe(0);
    await app.close();
  });
});

describe('the logs folder', () => {
  const folder = '/home/keysmash/.local/share/Pylo/Pylo Desktop Client/data/logs';
  eachSize('when no file manager opened it, the page shows its path with a copy button', async (size) => {
    const app = await h.open(seed(undefined, { open_logs_dir: { value: { logsDir: folder } } }), size);
    await app.nav('Logs');
    await app.page.getByRole('button', { name: 'Open logs folder' }).click();
    const path = app.page.getByLabel('Logs folder');
    await path.waitFor();
    await expect(path.inputValue()).resolves.toBe(folder);
    await expect(app.page.getByText('No file manager has confirmed it opened the logs folder. It is here:').isVisible()).resolves.toBe(true);
    await app.page.getByRole('button', { name: 'Copy path' }).click();
    // Copied, or told how to copy it where the page may not write the clipboard.
    await app.page.locator('.folder-fallback').getByText(/^(The path is on the clipboard\.|Select the path and press Ctrl\+C to copy it\.)$/).waitFor();
    await app.shot(`linux-8-logs-folder-${name(size)}`);
    await app.page.locator('.folder-fallback').getByRole('button', { name: 'Close' }).click();
    await path.waitFor({ state: 'detached' });
    // A file manager that took the folder: nothing more to show.
    await app.setAnswer('open_logs_dir', { value: null });
    await app.page.getByRole('button', { name: 'Open logs folder' }).click();
    await app.waitForCall('open_logs_dir', 2);
    await app.page.locator('.busy-chip').waitFor({ state: 'detached' });
    await expect(path.count()).resolves.toBe(0);
    await expect(app.page.getByRole('alert').count()).resolves.toBe(0);
    await app.close();
  });
});

describe('texts and marks', () => {
  const over = autoRenderer({ bpmRule: rule({ enabled: true, op: 'eq', value: 99999 }) });
  eachSize('a BPM above the limit says the limit and marks its field', async (size) => {
    const app = await h.open(
      seed({ config: { autoRenderer: over } }, { save_settings: { ok: false, error: 'invalid input: BPM is above the supported safety limit of 10000' } }),
      size,
    );
    await app.nav('Auto Renderer');
    await app.page.getByRole('button', { name: /Map properties/ }).click();
    const card = app.page.locator('[data-rule="BPM"]');
    await expect(card.locator('.rule-sentence').textContent()).resolves.toBe('BPM is above the supported safety limit of 10000.');
    const field = card.getByLabel('BPM value');
    await expect(field.getAttribute('aria-invalid')).resolves.toBe('true');
    await field.fill('180');
    await expect(field.getAttribute('aria-invalid')).resolves.toBe(null);
    await expect(card.locator('.rule-sentence').textContent()).resolves.toBe('BPM must be exactly 180.');
    await field.fill('99999');
    await card.locator('.rule-sentence-invalid').waitFor();
    await app.shot(`linux-5-bpm-limit-${name(size)}`);
    await app.close();
  });

  it('while connected, Disconnect is the primary button and Connect is not', async () => {
    const app = await h.open(seed({ runtime: { workerStatus: 'connected' } }));
    await app.nav('Server Worker');
    const connect = app.page.getByRole('button', { name: 'Connect', exact: true });
    const disconnect = app.page.getByRole('button', { name: 'Disconnect' });
    await expect(connect.evaluate((el) => el.classList.contains('btn-primary'))).resolves.toBe(false);
    await expect(disconnect.evaluate((el) => el.classList.contains('btn-primary'))).resolves.toBe(true);
    await app.shot('linux-9-connected');
    await disconnect.click();
    await app.waitForCall('disconnect_worker');
    await connect.and(app.page.locator('.btn-primary')).waitFor();
    await app.close();
  });
});

/** The focused element, as the user would name it. */
function focused(app: AppPage): Promise<string> {
  return app.page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return 'BODY';
    return (el.textContent ?? '').trim() || el.getAttribute('aria-label') || el.tagName;
  });
}

describe('the keyboard on the page', () => {
  // Each button here is disabled by its own action while it has the focus.
  const pressed = [
    { section: 'Dashboard', button: 'Start', running: false, command: 'start_watcher' },
    { section: 'Auto Renderer', button: 'Start watcher', running: false, command: 'start_watcher' },
    { section: 'Dashboard', button: 'Stop', running: true, command: 'stop_watcher' },
  ];
  for (const c of pressed) {
    it(`"${c.button}" on ${c.section} keeps the focus once its action disables it, and Tab goes on from it`, async () => {
      const status = (running: boolean) => ({ runtime: { watcherStatus: running ? 'running' : 'stopped' } });
      const after = richSnapshot(status(!c.running));
      const app = await h.open(seed(status(c.running), { [c.command]: { hold: true } }));
      await app.nav(c.section);
      const button = app.page.locator('.page').getByRole('button', { name: c.button, exact: true });
      await button.focus();
      await app.page.keyboard.press('Enter');
      await app.waitForCall(c.command);
      await app.setSnapshot(after);
      await app.emit('app:state', after);
      await app.release(c.command, { value: null });
      await expect.poll(() => button.getAttribute('aria-disabled')).toBe('true');
      await app.settle();
      expect(await focused(app)).toBe(c.button);
      // A second press does nothing; Tab goes to the next control, not back to the page's top.
      await app.page.keyboard.press('Enter');
      await app.settle();
      expect(await app.callsOf(c.command)).toHaveLength(1);
      await app.page.keyboard.press('Tab');
      expect(await focused(app)).toBe(c.button === 'Stop' ? 'Run benchmark' : 'Stop');
      await expect(button.isDisabled()).resolves.toBe(true);
      await app.close();
    });
  }

  it('"Check again" keeps the focus while it checks', async () => {
    const app = await h.open(seed(undefined, { check_client_update: { value: clientUpdate } }));
    const check = app.page.getByLabel('Client update').getByRole('button', { name: 'Check again' });
    await check.waitFor();
    await app.setAnswer('check_client_update', { hold: true });
    await check.focus();
    await app.page.keyboard.press('Enter');
    await app.waitForCall('check_client_update', 2);
    await app.settle();
    expect(await focused(app)).toBe('Checking...');
    await app.release('check_client_update', { value: clientUpdate });
    await app.page.getByLabel('Client update').getByRole('button', { name: 'Check again' }).waitFor();
    expect(await focused(app)).toBe('Check again');
    await app.close();
  });

  it('Tab and Shift+Tab cycle the page with no stop outside it', async () => {
    const app = await h.open(seed());
    for (const section of ['Dashboard', 'Settings', 'Logs']) {
      await app.nav(section);
      await app.page.locator('.nav-item').first().focus();
      const seen: string[] = [];
      for (let i = 0; i < 40; i++) {
        await app.page.keyboard.press('Tab');
        seen.push(await focused(app));
      }
      expect(seen).not.toContain('BODY');
      // The cycle comes back to the first section's button.
      expect(seen).toContain('Dashboard');
      await app.page.locator('.nav-item').first().focus();
      await app.page.keyboard.press('Shift+Tab');
      expect(await focused(app)).not.toBe('BODY');
      await app.page.keyboard.press('Tab');
      expect(await focused(app)).toBe('Dashboard');
    }
    await app.close();
  });
});

describe('what a failure says', () => {
  it('the "Not saved" note of a refused path is the field\'s description', async () => {
    const refusal = 'renderer override path is not a program';
    const app = await h.open(
      seed(undefined, { save_settings: { ok: false, error: `invalid input: ${refusal}`, kind: 'InvalidInput', message: refusal } }),
    );
    await app.nav('Settings');
    const field = app.page.getByLabel('Renderer override path');
    await field.fill('/opt/not-a-renderer');
    await field.press('Enter');
    await app.page.getByText(`Not saved: ${refusal}`).waitFor();
    const description = await field.evaluate((el) =>
      (el.getAttribute('aria-describedby') ?? '')
        .split(/\s+/)
        .map((id) => document.getElementById(id)?.textContent ?? '<missing>')
        .join('|'),
    );
    expect(description).toBe(`Not saved: ${refusal}`);
    const ids = await app.page.evaluate(() => Array.from(document.querySelectorAll('[id]'), (el) => el.id));
    expect(new Set(ids).size).toBe(ids.length);
    await app.close();
  });

  const network = { ok: false, error: 'HTTP error: SSL connection timeout', kind: 'Http', code: 'Transport' };
  const hint = 'Check the internet connection, then try again.';

  it('the enrolment dialog, the preset library line and "Update check unavailable" add the network hint', async () => {
    let app = await h.open(
      seed(unregistered, { ...enrolAnswers, register_server: network, get_auto_renderer_library: network }),
    );
    const enrol = await openEnrolment(app);
    await enrol.getByRole('button', { name: 'Add and connect' }).click();
    await expect.poll(() => enrol.getByRole('alert').textContent()).toBe(`${network.error}${hint}`);
    await enrol.getByRole('button', { name: 'Not now' }).click();

    await app.nav('Auto Renderer');
    await app.page.getByText(`Preset library could not refresh: ${network.error} ${hint}`).waitFor();

    await app.close();

    app = await h.open(seed(undefined, { check_client_update: { value: clientUpdate } }));
    const check = app.page.getByLabel('Client update').getByRole('button', { name: 'Check again' });
    await check.waitFor();
    await app.setAnswer('check_client_update', network);
    await check.click();
    const muted = app.page.locator('.banner-muted', { hasText: 'Update check unavailable' });
    await muted.waitFor();
    await expect(muted.locator('.banner-detail').textContent()).resolves.toBe(`${network.error} ${hint}`);
    // A failure that is not the network's gets no hint.
    await app.setAnswer('check_client_update', { ok: false, error: 'api error: no release', kind: 'Api' });
    await muted.getByRole('button', { name: 'Retry' }).click();
    await expect.poll(() => muted.locator('.banner-detail').textContent()).toBe('api error: no release');
    await app.close();
  });
});

describe('the client update on Linux', () => {
  it('says how each kind of copy is updated, and opens or copies the release page', async () => {
    const releaseUrl = 'https://example.com/pylo/releases/tag/v0.10.0';
    const app = await h.open(
      seed(undefined, { check_client_update: { value: { ...clientUpdate, releaseUrl } }, open_release_page: { value: null } }),
    );
    await app.page.getByLabel('Client update').getByRole('button', { name: 'Update client' }).click();
    const dialog = app.page.getByRole('dialog', { name: 'Pylo Desktop Client 0.10.0 is available' });
    await dialog.waitFor();
    const steps = await dialog.locator('.dialog-steps li').allTextContents();
    expect(steps.map((step) => step.split(':')[0])).toEqual([
      'Installed with scripts/install.sh',
      'Started with scripts/run.sh from a source folder',
    ]);
    await expect(dialog.getByLabel('Release page of 0.10.0').inputValue()).resolves.toBe(releaseUrl);
    await dialog.getByRole('button', { name: 'Open release page' }).click();
    const [call] = await app.waitForCall('open_release_page');
    expect(call.args).toEqual({ url: releaseUrl });
    await dialog.getByRole('button', { name: 'Copy address' }).click();
    await dialog.getByRole('status').getByText(/clipboard|Ctrl\+C/).waitFor();
    await app.shot('linux-update-dialog');
    // The opener's failure is told in the dialog.
    await app.setAnswer('open_release_page', { ok: false, error: 'process error: failed to open the release page: no opener', kind: 'Process' });
    await dialog.getByRole('button', { name: 'Open release page' }).click();
    await expect
      .poll(() => dialog.getByRole('alert').textContent())
      .toBe('process error: failed to open the release page: no opener');
    await app.close();
  });
});
