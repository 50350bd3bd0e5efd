// Each page renders from a realistic snapshot; screenshots go to ui/test-artifacts/.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Harness } from './harness';
import { seed, richSnapshot } from './data';

const h = new Harness();
beforeAll(() => h.start());
afterAll(() => h.stop());

describe('pages', () => {
  it('dashboard, with the frame, account dock and six assets', async () => {
    const app = await h.open(seed());
    const page = app.page;
    await expect(page.getByRole('heading', { name: 'Dashboard' }).isVisible()).resolves.toBe(true);
    const dash = page.locator('.page');
    await expect(dash.getByText('Auto Renderer', { exact: true }).isVisible()).resolves.toBe(true);
    await expect(dash.getByText('running', { exact: true }).isVisible()).resolves.toBe(true);
    await expect(dash.getByText('connected', { exact: true }).isVisible()).resolves.toBe(true);
    await expect(dash.getByText('Renderer: ready').isVisible()).resolves.toBe(true);
    await expect(dash.getByText('Render started for Camellia - Ghost').isVisible()).resolves.toBe(true);
    await expect(dash.getByText('NVIDIA GeForce RTX 3060 | 212.4 down / 48.1 up').isVisible()).resolves.toBe(true);
    await expect(dash.getByRole('button', { name: 'Start' }).isDisabled()).resolves.toBe(true);
    await expect(dash.getByRole('button', { name: 'Stop' }).isEnabled()).resolves.toBe(true);
    const dock = page.getByRole('region', { name: 'Account' });
    await expect(dock.getByText('keysmash').isVisible()).resolves.toBe(true);
    await expect(dock.getByRole('button', { name: 'Log out' }).isVisible()).resolves.toBe(true);
    await page.locator('.avatar img').waitFor();
    await expect(page.locator('.avatar img').getAttribute('referrerpolicy')).resolves.toBe('no-referrer');
    await expect(page.locator('.brand img').getAttribute('src')).resolves.toBe('/logo-lg.png');
    await app.shot('01-dashboard');
    expect(await app.violations()).toEqual([]);
    expect(app.errors).toEqual([]);
    expect(h.server.requests).not.toContain('/readme-logo.png');
    const assets = h.server.requests.filter((r) => r.startsWith('/assets/'));
    expect(assets.some((r) => /^\/assets\/index-[\w-]+\.js$/.test(r))).toBe(true);
    expect(assets.some((r) => /^\/assets\/index-[\w-]+\.css$/.test(r))).toBe(true);
    await app.close();
  });

  it('auto renderer: pills, selects, paths, filters and the latest event', async () => {
    const app = await h.open(seed());
    const page = app.page;
    await app.nav('Auto Renderer');
    const p = page.locator('.page');
    for (const text of ['osu!stable found', 'auto replays ready', 'saved replays ready', 'songs ready']) {
      await expect(p.getByText(text, { exact: true }).isVisible()).resolves.toBe(true);
    }
    await expect(p.locator('.pills .pill').nth(4).textContent()).resolves.toBe('720p60');
    await expect(p.getByLabel('Preset').inputValue()).resolves.toBe('preset-clean');
    await expect(p.getByLabel('Preset').locator('option').allTextContents()).resolves.toEqual([
      'No preset',
      'Clean 4K - default',
      'Stream overlay',
    ]);
    await expect(p.getByText('To change the skin, configure it in the selected preset on the web.').isVisible()).resolves.toBe(true);
    await expect(p.getByText('Install root: C:\\Users\\keysmash\\AppData\\Local\\osu!', { exact: true }).isVisible()).resolves.toBe(true);
    await expect(p.getByRole('button', { name: 'Map properties' }).textContent()).resolves.toContain('2 active');
    await p.getByRole('button', { name: 'Map properties' }).click();
    await p.getByRole('button', { name: 'Replay result' }).click();
    await expect(p.getByText('Only 4, 7K maps will match.').isVisible()).resolves.toBe(true);
    await expect(p.getByText('BPM must be between 150 and 220.').isVisible()).resolves.toBe(true);
    await expect(p.getByText('Accuracy % must be at least 96.5.').isVisible()).resolves.toBe(true);
    await expect(p.getByText('Render started for Camellia - Ghost').isVisible()).resolves.toBe(true);
    await app.page.setViewportSize({ width: 1280, height: 1500 });
    await app.shot('02-auto-renderer');
    expect(await app.violations()).toEqual([]);
    await app.close();
  });

  it('server worker: pills, name, buttons and the benchmark result', async () => {
    const app = await h.open(seed());
    await app.nav('Server Worker');
    const p = app.page.locator('.page');
    for (const text of ['connected', 'registered', '2/5 slots', '17.2/30h weekly']) {
      await expect(p.getByText(text, { exact: true }).isVisible()).resolves.toBe(true);
    }
    await expect(p.getByLabel('Renderer name').inputValue()).resolves.toBe('Desk PC');
    await expect(p.getByText('benchmark passed', { exact: true }).isVisible()).resolves.toBe(true);
    await expect(p.getByText('already registered', { exact: true }).isVisible()).resolves.toBe(true);
    await expect(p.getByText('41.3s', { exact: true }).isVisible()).resolves.toBe(true);
    await expect(p.getByText('limit 90s', { exact: true }).isVisible()).resolves.toBe(true);
    await expect(p.getByText('212.4 Mbps', { exact: true }).isVisible()).resolves.toBe(true);
    await expect(p.getByText('23ms', { exact: true }).isVisible()).resolves.toBe(true);
    await expect(p.getByText('This benchmark meets the current renderer requirements.').isVisible()).resolves.toBe(true);
    await app.shot('03-server-worker');
    await app.close();
  });

  it('server worker: a running benchmark shows its progress', async () => {
    const app = await h.open(
      seed({ runtime: { lastBenchmark: null, benchmark: { phase: 'render', percent: 62.4, message: 'Rendering 50%' } } }),
    );
    await app.nav('Server Worker');
    const p = app.page.locator('.page');
    await expect(p.getByRole('progressbar').getAttribute('aria-valuenow')).resolves.toBe('62');
    await expect(p.getByText('Rendering 50%').isVisible()).resolves.toBe(true);
    await app.shot('03b-server-worker-benchmark-running');
    expect(await app.violations()).toEqual([]);
    await app.close();
  });

  it('history: worker jobs and local events', async () => {
    const app = await h.open(seed());
    await app.nav('History');
    const p = app.page.locator('.page');
    for (const text of ['17.2h active this week', '128 completed', '3 failed', '14.6h render time']) {
      await expect(p.getByText(text, { exact: true }).isVisible()).resolves.toBe(true);
    }
    await expect(p.getByText('7K Another | 146s').isVisible()).resolves.toBe(true);
    await expect(p.getByText('Pending', { exact: true }).isVisible()).resolves.toBe(true);
    await expect(p.locator('.pill-bad', { hasText: /^failed$/ }).count()).resolves.toBe(2);
    await expect(p.getByText('Ignored because the replay is not osu!mania.').isVisible()).resolves.toBe(true);
    await expect(p.getByText('Part of the history file could not be read.').count()).resolves.toBe(0);
    await app.shot('04-history');
    await app.close();
  });

  it('history: a history file set aside is named', async () => {
    const aside = '/home/keysmash/.local/share/Pylo/Pylo Desktop Client/data/history.json.corrupt';
    const app = await h.open(seed({ runtime: { historySetAside: aside } }));
    await app.nav('History');
    const note = app.page.locator('.page').getByRole('note');
    await expect(note.textContent()).resolves.toContain(`The file was kept as ${aside};`);
    await expect(app.page.getByText('Ignored because the replay is not osu!mania.').isVisible()).resolves.toBe(true);
    expect(await app.violations()).toEqual([]);
    await app.close();
  });

  it('settings: fields, FFmpeg paths, checkboxes and the server worker card', async () => {
    const app = await h.open(seed());
    await app.nav('Settings');
    const p = app.page.locator('.page');
    await expect(p.getByLabel('Renderer override path').getAttribute('placeholder')).resolves.toBe('Optional path for development builds');
    await expect(p.getByLabel('osu!stable root override').getAttribute('placeholder')).resolves.toBe(
      'C:\\Users\\keysmash\\AppData\\Local\\osu!',
    );
    const ff = p.getByRole('group', { name: 'FFmpeg paths' });
    await expect(ff.getByText('Exists', { exact: true }).isVisible()).resolves.toBe(true);
    await expect(ff.getByText('Missing', { exact: true }).isVisible()).resolves.toBe(true);
    await expect(p.getByLabel('Keep running in tray when closing the window').isChecked()).resolves.toBe(true);
    await expect(p.getByLabel('Start Pylo with the desktop session').isChecked()).resolves.toBe(false);
    await expect(p.getByRole('heading', { name: 'Server worker' }).isVisible()).resolves.toBe(true);
    await expect(p.locator('.warning-box').last().textContent()).resolves.toBe(
      'Discord is not linked to your Pylo account, so Pylo cannot apply the renderer role yet. Link it, then join the server.',
    );
    await app.page.setViewportSize({ width: 1280, height: 1250 });
    await app.shot('05-settings');
    await p.getByRole('button', { name: 'join the server' }).click();
    await app.waitForCall('open_discord_invite');
    // Once Discord is linked, only joining the server is left to do.
    await app.publish(richSnapshot({ config: { discordLinked: true } }));
    await expect.poll(() => p.locator('.warning-box').last().textContent()).toBe(
      'Join the server so that Pylo can apply the renderer role.',
    );
    await p.getByRole('button', { name: 'Join the server' }).click();
    await expect.poll(() => app.callsOf('open_discord_invite').then((c) => c.length)).toBe(2);
    await app.close();
  });

  it('logs: the lines in order, and the empty text', async () => {
    const app = await h.open(seed());
    await app.nav('Logs');
    const p = app.page.locator('.page');
    const text = await p.locator('.log-view').textContent();
    expect(text?.split('\n')).toEqual(richSnapshot().logs);
    await app.shot('06-logs');
    await app.publish(richSnapshot({ logs: [] }));
    await expect.poll(() => p.locator('.log-view').textContent()).toBe('No logs yet.');
    await p.getByRole('button', { name: 'Open logs folder' }).click();
    await app.waitForCall('open_logs_dir');
    await app.close();
  });

  it('signed out: the dock offers Login and the worker buttons are disabled', async () => {
    const app = await h.open(
      seed({ config: { userId: '', username: '', userAvatarUrl: '', isServer: false, registeredUserId: '' }, runtime: { isAuthenticated: false } }),
    );
    const dock = app.page.getByRole('region', { name: 'Account' });
    await expect(dock.getByText('Not logged in').isVisible()).resolves.toBe(true);
    await expect(dock.getByText('Session', { exact: true }).isVisible()).resolves.toBe(true);
    await app.nav('Server Worker');
    const p = app.page.locator('.page');
    await expect(p.getByRole('button', { name: 'Connect', exact: true }).isDisabled()).resolves.toBe(true);
    await expect(p.getByRole('button', { name: 'Benchmark' }).isDisabled()).resolves.toBe(true);
    await expect(p.getByText('slots unknown').isVisible()).resolves.toBe(true);
    await app.shot('07-signed-out-server');
    const calls = await app.calls();
    expect(calls.map((c) => c.cmd).filter((c) => c !== 'check_client_update')).toEqual(['get_app_state']);
    await dock.getByRole('button', { name: 'Login' }).click();
    await app.waitForCall('login');
    await app.close();
  });

  it('placeholder account name reads "Signed in"; the loading line shows before the first snapshot', async () => {
    const app = await h.open(seed({ config: { username: 'Pylo User', userAvatarUrl: '' } }), { waitReady: false });
    await app.page.getByRole('region', { name: 'Account' }).getByText('Signed in').waitFor();
    await app.close();
    const held = await h.open(seed(undefined, { get_app_state: { hold: true } }), { waitReady: false });
    await held.page.getByText('Loading Pylo Desktop Client').waitFor();
    await held.shot('00-loading');
    const snap = richSnapshot();
    await held.release('get_app_state', { value: snap });
    await held.page.locator('.page').waitFor();
    await held.close();
  });

  it('narrow windows: 1000 px and 700 px', async () => {
    const app = await h.open(seed(), { width: 1000, height: 800 });
    const width = await app.page.locator('.sidebar').evaluate((el) => el.getBoundingClientRect().width);
    expect(Math.round(width)).toBe(210);
    const cols = await app.page.locator('.grid-2').evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
    expect(cols).toBe(1);
    await app.shot('08-narrow-1000');
    await app.page.setViewportSize({ width: 700, height: 900 });
    const navCols = await app.page.locator('.nav').evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
    expect(navCols).toBe(2);
    const overflow = await app.page.evaluate(() => getComputedStyle(document.body).overflowY);
    expect(overflow).toBe('auto');
    const tall = await app.page.evaluate(() => document.documentElement.scrollHeight);
    await app.page.setViewportSize({ width: 700, height: tall });
    await app.shot('09-narrow-700');
    await app.close();
  });
});
