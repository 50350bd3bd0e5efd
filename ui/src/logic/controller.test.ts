import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppState, SaveSettingsInput } from '../types';
import { benchmark, snapshot, stats } from '../test/fixtures';
import { CommandFailure } from '../bridge';
import { NOT_SYNCED_NOTE } from './autosave';
import { AUTOSAVE_DELAY_MS, Controller, LABELS, MSG_NO_SLOTS, MSG_SELECT_OSU } from './controller';

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

/** A scripted stand-in of the native side: records every call, answers from a table. */
class FakeNative {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  answers = new Map<string, Answer>();
  failures = new Map<string, string>();
  listeners = new Map<string, Set<(payload: unknown) => void>>();
  state: AppState;

  constructor(state: AppState) {
    this.state = state;
    this.answers.set('get_app_state', () => structuredClone(this.state));
    this.answers.set('get_worker_stats', stats());
    this.answers.set('get_worker_history', []);
    this.answers.set('get_auto_renderer_library', { presets: [], skins: [] });
    this.answers.set('check_client_update', { updateAvailable: false, currentVersion: '1.0.0', latestVersion: '1.0.0', assetName: 'x', sizeBytes: 1 });
    this.answers.set('check_renderer_update', { updateAvailable: false, currentVersion: '1', latestVersion: '1', assetName: 'x', sizeBytes: 1, installPath: 'p' });
    this.answers.set('save_settings', null);
  }

  invoke = async <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
    const a = args ?? {};
    this.calls.push({ cmd, args: a });
    await Promise.resolve();
    const failure = this.failures.get(cmd);
    if (failure !== undefined) throw failure;
    if (!this.answers.has(cmd)) throw `Command ${cmd} not found`;
    const answer = this.answers.get(cmd);
    const value = await (typeof answer === 'function' ? (answer as (x: Record<string, unknown>) => unknown)(a) : answer);
    // As the native save: a stored form is what the next snapshot holds.
    if (cmd === 'save_settings') this.store(a.input as SaveSettingsInput);
    return value as T;
  };

  store(input: SaveSettingsInput) {
    const { discordEnabled, discordWebhook: _webhook, ...rest } = input;
    this.state = { ...this.state, config: { ...this.state.config, ...rest, discord: { ...this.state.config.discord, enabled: discordEnabled } } };
  }

  listen = (name: string, handler: (payload: unknown) => void) => {
    let set = this.listeners.get(name);
    if (!set) this.listeners.set(name, (set = new Set()));
    set.add(handler);
    return () => set!.delete(handler);
  };

  emit(name: string, payload: unknown) {
    for (const h of this.listeners.get(name) ?? []) h(payload);
  }

  count(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  names() {
    return this.calls.map((c) => c.cmd);
  }
}

async function flush() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

async function started(state: AppState) {
  const native = new FakeNative(state);
  const ctl = new Controller({ invoke: native.invoke, listen: native.listen });
  ctl.start();
  await flush();
  return { native, ctl };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('start-up and refresh', () => {
  it('signed out: the refresh makes exactly one call and holds the empty library without error', async () => {
    const { native, ctl } = await started(snapshot({ runtime: { isAuthenticated: false } }));
    expect(native.names().filter((n) => n !== 'check_client_update')).toEqual(['get_app_state']);
    const s = ctl.getState();
    expect(s.library.skins).toEqual([{ id: 'default', name: 'Default skin', isDefault: true }]);
    expect(s.libraryError).toBeNull();
    expect(s.snapshot).not.toBeNull();
  });

  it('signed in: loads stats, history and library; slots from stats', async () => {
    const { native, ctl } = await started(snapshot());
    expect(native.count('get_worker_stats')).toBe(1);
    expect(native.count('get_worker_history')).toBe(1);
    expect(native.count('get_auto_renderer_library')).toBe(1);
    expect(ctl.getState().freeSlots).toBe(3);
  });

  it('a failing library load sets the library error and the empty library', async () => {
    const native = new FakeNative(snapshot());
    native.failures.set('get_auto_renderer_library', 'api error: presets unavailable');
    const ctl = new Controller({ invoke: native.invoke, listen: native.listen });
    ctl.start();
    await flush();
    expect(ctl.getState().libraryError).toBe('api error: presets unavailable');
    expect(ctl.getState().errorText).toBeNull();
  });

  it('a silent client check failure shows nothing', async () => {
    const native = new FakeNative(snapshot());
    native.failures.set('check_client_update', 'http error: unreachable');
    const ctl = new Controller({ invoke: native.invoke, listen: native.listen });
    ctl.start();
    await flush();
    expect(ctl.getState().clientUpdateError).toBeNull();
    expect(ctl.getState().errorText).toBeNull();
  });

  it('a failed first load keeps its message until a load succeeds; a later error stays', async () => {
    const native = new FakeNative(snapshot());
    native.failures.set('get_app_state', 'config error: broken settings');
    const ctl = new Controller({ invoke: native.invoke, listen: native.listen });
    ctl.start();
    await flush();
    expect(ctl.getState()).toMatchObject({ firstLoadFailed: true, errorText: 'config error: broken settings' });
    native.failures.delete('get_app_state');
    ctl.refreshButton();
    await flush();
    expect(ctl.getState()).toMatchObject({ firstLoadFailed: false, errorText: null });
    expect(ctl.getState().snapshot).not.toBeNull();
  });

  it('an update banner hidden by the user stays hidden until another version is offered', async () => {
    const saved: unknown[] = [];
    const native = new FakeNative(snapshot());
    const offer = (latestVersion: string) => ({ updateAvailable: true, currentVersion: '1.0.0', latestVersion, assetName: 'setup.exe', sizeBytes: 1 });
    native.answers.set('check_client_update', offer('1.1.0'));
    const store = { load: () => ({ client: null, renderer: '2.0.0' }), save: (h: unknown) => saved.push(h) };
    const ctl = new Controller({ invoke: native.invoke, listen: native.listen, hiddenUpdates: store });
    ctl.start();
    await flush();
    expect(ctl.updateHidden('client')).toBe(false);
    ctl.hideUpdate('client');
    expect(ctl.updateHidden('client')).toBe(true);
    expect(saved).toEqual([{ client: '1.1.0', renderer: '2.0.0' }]);
    await ctl.checkClientUpdate(false);
    expect(ctl.updateHidden('client')).toBe(true);
    // Shown while the user works with it, and again for a newer version.
    ctl.requestUpdate({ kind: 'client', info: offer('1.1.0') });
    expect(ctl.updateHidden('client')).toBe(false);
    ctl.cancelUpdate();
    native.answers.set('check_client_update', offer('1.2.0'));
    await ctl.checkClientUpdate(false);
    expect(ctl.updateHidden('client')).toBe(false);
    // Nothing to hide without an offer.
    ctl.hideUpdate('renderer');
    expect(saved).toHaveLength(1);
  });

  it('a second picker while one is open is not started', async () => {
    const { native, ctl } = await started(snapshot());
    let answer: (v: string | null) => void = () => undefined;
    native.answers.set('select_renderer_path', () => new Promise((r) => (answer = r)));
    const first = ctl.pickRendererPath();
    await flush();
    await ctl.pickOsuStablePath();
    await ctl.pickRendererPath();
    expect(native.count('select_renderer_path')).toBe(1);
    expect(native.count('select_osu_stable_path')).toBe(0);
    answer('/opt/renderer');
    await first;
    expect(ctl.getState().working!.rendererOverridePath).toBe('/opt/renderer');
  });

  it('a long stored server name is cut without sending a save', async () => {
    const { native, ctl } = await started(snapshot({ config: { serverName: 'ABCDEFGHIJKLMNOPQRSTUVWXYZ' } }));
    expect(ctl.getState().working!.serverName).toBe('ABCDEFGHIJKLMNOPQR');
    expect(ctl.getState().rendererName).toBe('ABCDEFGHIJKLMNOPQR');
    vi.advanceTimersByTime(2000);
    await flush();
    expect(native.count('save_settings')).toBe(0);
  });

  it('app:state replaces the snapshot and leaves the working settings alone', async () => {
    const { native, ctl } = await started(snapshot());
    const working = ctl.getState().working;
    native.emit('app:state', snapshot({ logs: ['one line'] }));
    expect(ctl.getState().snapshot!.logs).toEqual(['one line']);
    expect(ctl.getState().working).toBe(working);
  });

  it('client-update-progress replaces the progress with a clamped percent', async () => {
    const { native, ctl } = await started(snapshot());
    native.emit('client-update-progress', { phase: 'download', percent: 140.2, message: 'Descargando...', downloadedBytes: 1, totalBytes: 2 });
    expect(ctl.getState().clientProgress!.percent).toBe(100);
  });

  it('the active renderer condition starts a silent renderer check, and clears it when false', async () => {
    const { native, ctl } = await started(snapshot({ config: { isServer: true, registeredUserId: 'u-1' } }));
    expect(native.count('check_renderer_update')).toBe(1);
    expect(ctl.getState().rendererUpdate).not.toBeNull();
    native.emit('app:state', snapshot({ config: { isServer: false } }));
    expect(ctl.getState().rendererUpdate).toBeNull();
  });
});

describe('autosave', () => {
  it('two edits 400 ms apart send one save 650 ms after the second', async () => {
    const { native, ctl } = await started(snapshot());
    ctl.updateWorking((w) => ({ ...w, rendererOverridePath: 'C:\\a' }));
    vi.advanceTimersByTime(400);
    ctl.updateWorking((w) => ({ ...w, rendererOverridePath: 'C:\\ab' }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS - 1);
    await flush();
    expect(native.count('save_settings')).toBe(0);
    vi.advanceTimersByTime(1);
    expect(ctl.getState().busyLabel).toBe(LABELS.saving);
    await flush();
    expect(native.count('save_settings')).toBe(1);
    const input = native.calls.find((c) => c.cmd === 'save_settings')!.args.input as Record<string, unknown>;
    expect(input.rendererOverridePath).toBe('C:\\ab');
    expect(input.discordWebhook).toBeNull();
    expect(ctl.getState().busyLabel).toBeNull();
    vi.advanceTimersByTime(5000);
    await flush();
    expect(native.count('save_settings')).toBe(1);
  });

  it('an app:state event restarts the 650 ms wait', async () => {
    const { native, ctl } = await started(snapshot());
    ctl.updateWorking((w) => ({ ...w, autostart: true }));
    vi.advanceTimersByTime(500);
    native.emit('app:state', snapshot({ logs: ['x'] }));
    vi.advanceTimersByTime(500);
    await flush();
    expect(native.count('save_settings')).toBe(0);
    vi.advanceTimersByTime(150);
    await flush();
    expect(native.count('save_settings')).toBe(1);
  });

  it('a refresh within 650 ms keeps the change, takes what else changed, and the change is stored once', async () => {
    const { native, ctl } = await started(snapshot());
    ctl.updateWorking((w) => ({ ...w, rendererOverridePath: 'typed' }));
    vi.advanceTimersByTime(100);
    native.state = snapshot({ config: { resolution: 'p1080' } });
    ctl.refreshButton();
    await flush();
    expect(ctl.getState().working).toMatchObject({ rendererOverridePath: 'typed', resolution: 'p1080' });
    vi.advanceTimersByTime(5000);
    await flush();
    const saves = native.calls.filter((c) => c.cmd === 'save_settings').map((c) => c.args.input);
    expect(saves).toMatchObject([{ rendererOverridePath: 'typed', resolution: 'p1080' }]);
  });

  it('an older failing save does not show its error once a newer save started', async () => {
    const { native, ctl } = await started(snapshot());
    const pending: ((v: unknown) => void)[] = [];
    const rejects: ((v: unknown) => void)[] = [];
    native.answers.set('save_settings', () => new Promise((res, rej) => { pending.push(res); rejects.push(rej); }));
    ctl.updateWorking((w) => ({ ...w, autostart: true }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await flush();
    ctl.updateWorking((w) => ({ ...w, closeToTrayOnExit: false }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await flush();
    expect(native.count('save_settings')).toBe(2);
    rejects[0]('invalid input: old');
    await flush();
    expect(ctl.getState().errorText).toBeNull();
    expect(ctl.getState().busyLabel).toBe(LABELS.saving);
    pending[1](null);
    await flush();
    expect(ctl.getState().busyLabel).toBeNull();
    expect(ctl.getState().errorText).toBeNull();
  });

  it('a failing save shows its message in the save line, not in the banner', async () => {
    const { native, ctl } = await started(snapshot());
    const refusal = 'server name must be 18 characters or fewer';
    native.answers.set('save_settings', () => {
      throw new CommandFailure(`invalid input: ${refusal}`, 'InvalidInput', null, refusal);
    });
    ctl.setRendererName('Desk');
    ctl.commitRendererName();
    await flush();
    // The error's own message, not the display text: the line's "Not saved" says what kind it is.
    expect(ctl.getState().saveNote).toEqual({ tone: 'bad', text: 'Not saved: Renderer name.', detail: refusal });
    expect(ctl.getState().unsaved).toEqual({ serverName: refusal });
    expect(ctl.getState().errorText).toBeNull();
    expect(ctl.getState().busyLabel).toBeNull();
  });

  it('a snapshot read before a store this page saw changes nothing on screen nor in the next save', async () => {
    const { native, ctl } = await started({ ...snapshot({ config: { resolution: 'p720' } }), settingsStores: 3 });
    const before = structuredClone(native.state);
    let stores = 3;
    native.answers.set('save_settings', () => ({ settingsStores: ++stores }));
    ctl.updateWorking((w) => ({ ...w, resolution: 'p1080' }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await flush();
    expect(native.count('save_settings')).toBe(1);
    // Built for a log line before the store, delivered after its reply.
    const shown = ctl.getState().snapshot!.config;
    native.emit('app:state', { ...before, logs: ['a line'], settingsStores: 3 });
    expect(ctl.getState().working!.resolution).toBe('p1080');
    expect(ctl.getState().snapshot!.config).toBe(shown);
    expect(ctl.getState().snapshot!.logs).toEqual(['a line']);
    // The next save carries the stored value, not the older snapshot's.
    ctl.updateWorking((w) => ({ ...w, closeToTrayOnExit: !w.closeToTrayOnExit }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await flush();
    const saves = native.calls.filter((c) => c.cmd === 'save_settings');
    expect(saves.length).toBe(2);
    expect((saves[1].args.input as SaveSettingsInput).resolution).toBe('p1080');
    // A snapshot that includes the store is taken: a value the native side changed shows.
    native.emit('app:state', { ...structuredClone(native.state), config: { ...native.state.config, resolution: 'p720' }, settingsStores: stores });
    expect(ctl.getState().working!.resolution).toBe('p720');
  });

  it('the quiet note follows the snapshots while the preferences wait for the service', async () => {
    const registered = { isServer: true, registeredUserId: 'u-1' };
    const { native, ctl } = await started(snapshot({ config: registered }));
    const reason = 'could not find pylo.app: no network, or no such name';
    native.answers.set('save_settings', () => null);
    ctl.updateWorking((w) => ({ ...w, resolution: 'p1080' }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await flush();
    expect(ctl.getState().saveNote).toBeNull();
    expect(JSON.parse(ctl.getState().savedFingerprint).resolution).toBe('p1080');
    const waiting = { preferencesSync: { state: 'waiting', reason } };
    for (let i = 0; i < 10; i++) {
      native.emit('app:state', snapshot({ config: { ...registered, resolution: 'p1080' }, runtime: waiting, logs: [`line ${i}`] }));
      vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 2);
      await flush();
    }
    expect(native.count('save_settings')).toBe(1);
    expect(ctl.getState().unsaved).toEqual({});
    expect(ctl.getState().errorText).toBeNull();
    expect(ctl.getState().saveNote).toEqual({ tone: 'quiet', text: NOT_SYNCED_NOTE, detail: reason });
    native.emit('app:state', snapshot({ config: { ...registered, resolution: 'p1080' }, runtime: { preferencesSync: { state: 'sent', reason: null } } }));
    expect(ctl.getState().saveNote).toBeNull();
  });

  it('a flush stores a typed path and a waiting change at once, even while an action runs', async () => {
    const { native, ctl } = await started(snapshot());
    native.answers.set('stop_watcher', () => new Promise(() => undefined));
    void ctl.stopWatcher();
    ctl.typeField('rendererOverridePath', (w) => ({ ...w, rendererOverridePath: '/opt/rend' }));
    ctl.updateWorking((w) => ({ ...w, closeToTrayOnExit: false }));
    await ctl.flush();
    const saves = native.calls.filter((c) => c.cmd === 'save_settings').map((c) => c.args.input);
    expect(saves).toMatchObject([{ rendererOverridePath: '/opt/rend', closeToTrayOnExit: false }]);
  });

  it('nothing is saved before the first snapshot', async () => {
    const native = new FakeNative(snapshot());
    native.answers.set('get_app_state', () => new Promise(() => undefined));
    const ctl = new Controller({ invoke: native.invoke, listen: native.listen });
    ctl.start();
    ctl.updateWorking((w) => ({ ...w, autostart: true }));
    vi.advanceTimersByTime(2000);
    await flush();
    expect(native.count('save_settings')).toBe(0);
  });
});

describe('action wrapper', () => {
  it('sets and clears the busy label, refreshes after the work', async () => {
    const { native, ctl } = await started(snapshot());
    native.answers.set('stop_watcher', null);
    const run = ctl.stopWatcher();
    expect(ctl.getState().busyLabel).toBe(LABELS.stopWatcher);
    await run;
    expect(ctl.getState().busyLabel).toBeNull();
    const names = native.names();
    expect(names.slice(names.indexOf('stop_watcher'))).toContain('get_app_state');
  });

  it('shows the failure text unchanged', async () => {
    const { native, ctl } = await started(snapshot());
    native.failures.set('open_logs_dir', 'process error: failed to open logs directory: not found');
    await ctl.openLogsDir();
    expect(ctl.getState().errorText).toBe('process error: failed to open logs directory: not found');
    expect(ctl.getState().busyLabel).toBeNull();
  });

  it('the logs folder: its path is kept when no file manager took it, and dropped by the next opening', async () => {
    const { native, ctl } = await started(snapshot());
    native.answers.set('open_logs_dir', { logsDir: '/home/u/.local/share/Pylo/logs' });
    await ctl.openLogsDir();
    expect(ctl.getState().logsFolderFallback).toBe('/home/u/.local/share/Pylo/logs');
    for (const answer of [null, { logsDir: 5 }]) {
      native.answers.set('open_logs_dir', answer);
      await ctl.openLogsDir();
      expect(ctl.getState().logsFolderFallback).toBeNull();
    }
    expect(ctl.getState().errorText).toBeNull();
  });

  it('a failure that ends signed out shows no banner', async () => {
    const { native, ctl } = await started(snapshot());
    native.answers.set('connect_worker', () => {
      native.state = snapshot({ runtime: { isAuthenticated: false }, config: { userId: '' } });
      throw 'authentication error: session expired';
    });
    await ctl.connectWorker();
    expect(ctl.getState().errorText).toBeNull();
    expect(ctl.getState().snapshot!.runtime.isAuthenticated).toBe(false);
  });

  it('clears the error text when an action starts', async () => {
    const { native, ctl } = await started(snapshot());
    native.failures.set('stop_watcher', 'boom');
    await ctl.stopWatcher();
    expect(ctl.getState().errorText).toBe('boom');
    native.failures.delete('stop_watcher');
    native.answers.set('stop_watcher', null);
    const run = ctl.stopWatcher();
    expect(ctl.getState().errorText).toBeNull();
    await run;
  });
});

describe('flows', () => {
  it('start watcher: a missing replay folder opens the picker first; cancelling fails with the message', async () => {
    const { native, ctl } = await started(snapshot({ runtime: { replayDirReady: false } }));
    native.answers.set('select_osu_stable_path', null);
    await ctl.startWatcher();
    expect(native.count('save_settings')).toBe(0);
    expect(native.count('start_watcher')).toBe(0);
    expect(ctl.getState().errorText).toBe(MSG_SELECT_OSU);
  });

  it('start watcher: a picked folder is saved, then the watcher starts', async () => {
    const { native, ctl } = await started(snapshot({ runtime: { osuStableDetected: false } }));
    native.answers.set('select_osu_stable_path', 'D:\\Games\\osu!');
    native.answers.set('start_watcher', null);
    await ctl.startWatcher();
    const save = native.calls.find((c) => c.cmd === 'save_settings')!;
    expect((save.args.input as { autoRenderer: { osuStablePathOverride: string } }).autoRenderer.osuStablePathOverride).toBe('D:\\Games\\osu!');
    const names = native.names();
    expect(names.indexOf('save_settings')).toBeLessThan(names.indexOf('start_watcher'));
    expect(ctl.getState().errorText).toBeNull();
  });

  it('benchmark preparation fails with the slots message when no slot is free and not registered', async () => {
    const { native, ctl } = await started(snapshot());
    native.answers.set('get_server_slots', 0);
    native.answers.set('get_worker_stats', stats({ slotsAvailable: 0 }));
    await ctl.prepareBenchmark();
    expect(ctl.getState().errorText).toBe(MSG_NO_SLOTS);
    expect(native.count('get_benchmark_download_plan')).toBe(0);
  });

  it('benchmark run opens the enrolment dialog for a passing result with free slots', async () => {
    const { native, ctl } = await started(snapshot());
    native.answers.set('get_server_slots', 2);
    native.answers.set('get_benchmark_download_plan', { installPath: 'C:\\p', items: [], totalDownloadBytes: 0 });
    await ctl.prepareBenchmark();
    expect(ctl.getState().benchmarkPlan).not.toBeNull();
    const result = benchmark();
    native.answers.set('run_benchmark', () => {
      native.state = snapshot({ runtime: { lastBenchmark: result } });
      return result;
    });
    await ctl.runBenchmark();
    expect(ctl.getState().benchmarkPlan).toBeNull();
    expect(ctl.getState().enrolmentOpen).toBe(true);
    expect(ctl.getState().lastBenchmark).toEqual(result);
  });

  it('a passed benchmark on a registered PC opens no enrolment dialog', async () => {
    const { native, ctl } = await started(snapshot({ config: { isServer: true, registeredUserId: 'u-1' } }));
    native.answers.set('get_server_slots', 2);
    native.answers.set('run_benchmark', benchmark());
    await ctl.runBenchmark();
    expect(ctl.getState().enrolmentOpen).toBe(false);
  });

  it('enrolment registers with the trimmed name, then connects and loads worker data', async () => {
    const { native, ctl } = await started(snapshot());
    native.answers.set('get_server_slots', 2);
    native.answers.set('register_server', null);
    native.answers.set('connect_worker', null);
    ctl.setRendererName('  Desk PC  ');
    await ctl.enrol();
    const reg = native.calls.find((c) => c.cmd === 'register_server')!;
    expect(reg.args).toEqual({ input: { name: 'Desk PC' } });
    const save = native.calls.find((c) => c.cmd === 'save_settings')!;
    expect((save.args.input as { serverName: string }).serverName).toBe('Desk PC');
    const names = native.names();
    expect(names.indexOf('save_settings')).toBeLessThan(names.indexOf('register_server'));
    expect(names.indexOf('register_server')).toBeLessThan(names.indexOf('connect_worker'));
    expect(ctl.getState().errorText).toBeNull();
  });

  it('enrolment with a failing connect refreshes and shows the connect error; the dialog is closed', async () => {
    const { native, ctl } = await started(snapshot());
    native.answers.set('get_server_slots', 2);
    native.answers.set('register_server', null);
    native.failures.set('connect_worker', 'api error: worker socket connection timeout');
    ctl.setRendererName('Desk');
    await ctl.enrol();
    expect(ctl.getState().errorText).toBe('api error: worker socket connection timeout');
    expect(ctl.getState().enrolmentOpen).toBe(false);
  });

  it('connect saves the renderer name first', async () => {
    const { native, ctl } = await started(snapshot());
    native.answers.set('connect_worker', null);
    ctl.setRendererName('Gaming rig');
    await ctl.connectWorker();
    const names = native.names();
    expect(names.indexOf('save_settings')).toBeLessThan(names.indexOf('connect_worker'));
  });

  it('client install failure: error shown, progress dropped, dialog kept', async () => {
    const { native, ctl } = await started(snapshot());
    ctl.requestUpdate({ kind: 'client', info: { updateAvailable: true, currentVersion: '1.0.0', latestVersion: '1.1.0', assetName: 'setup.exe', sizeBytes: 1 } });
    native.failures.set('install_client_update', 'binary error: sha256 mismatch');
    const run = ctl.confirmUpdate();
    expect(ctl.getState().busyLabel).toBe(LABELS.updateClient);
    expect(ctl.getState().clientProgress!.message).toBe('Preparando actualizacion del cliente...');
    await run;
    expect(ctl.getState().errorText).toBe('binary error: sha256 mismatch');
    expect(ctl.getState().clientProgress).toBeNull();
    expect(ctl.getState().updateRequest).not.toBeNull();
    expect(ctl.getState().busyLabel).toBeNull();
    // The dialog shows the failure too (the frame behind it is dimmed); a new request starts clean.
    expect(ctl.getState().clientInstallError).toBe('binary error: sha256 mismatch');
    ctl.cancelUpdate();
    expect(ctl.getState().clientInstallError).toBeNull();
  });

  it('renderer install drops the request, installs and checks again', async () => {
    const { native, ctl } = await started(snapshot({ config: { isServer: true, registeredUserId: 'u-1' } }));
    native.answers.set('install_renderer_update', 'C:\\Pylo\\bin\\pylo.exe');
    ctl.requestUpdate({ kind: 'renderer', info: { updateAvailable: true, currentVersion: 'unknown', latestVersion: '2.0.0', assetName: 'pylo.exe', sizeBytes: 1, installPath: 'C:\\p' } });
    const before = native.count('check_renderer_update');
    await ctl.confirmUpdate();
    expect(ctl.getState().updateRequest).toBeNull();
    expect(native.count('install_renderer_update')).toBe(1);
    expect(native.count('check_renderer_update')).toBe(before + 1);
  });

  it('osu!stable picker saves at once; renderer picker only changes the working settings', async () => {
    const { native, ctl } = await started(snapshot());
    native.answers.set('select_renderer_path', 'C:\\dev\\pylo.exe');
    await ctl.pickRendererPath();
    expect(native.count('save_settings')).toBe(0);
    expect(ctl.getState().working!.rendererOverridePath).toBe('C:\\dev\\pylo.exe');
    native.answers.set('select_osu_stable_path', 'E:\\osu!');
    await ctl.pickOsuStablePath();
    expect(native.count('save_settings')).toBe(1);
    expect(ctl.getState().busyLabel).toBeNull();
  });

  it('preset reconciliation runs only against a loaded library', async () => {
    const native = new FakeNative(snapshot({ config: { autoRenderer: { ...snapshot().config.autoRenderer, selectedPresetId: 'gone' } } }));
    native.failures.set('get_auto_renderer_library', 'api error');
    const ctl = new Controller({ invoke: native.invoke, listen: native.listen });
    ctl.start();
    await flush();
    ctl.reconcilePreset();
    expect(ctl.getState().working!.autoRenderer.selectedPresetId).toBe('gone');
    native.failures.delete('get_auto_renderer_library');
    await ctl.refresh();
    ctl.reconcilePreset();
    expect(ctl.getState().working!.autoRenderer.selectedPresetId).toBeNull();
  });
});

describe('autosave beside actions, and refused saves', () => {
  it('connect with the pre-filled name: one save of that name, the busy label held until the connect ends', async () => {
    const { native, ctl } = await started(snapshot({ config: { serverName: '' } }));
    expect(ctl.getState().rendererName).toBe('keysmash');
    let connected!: (v: unknown) => void;
    native.answers.set('connect_worker', () => new Promise((done) => (connected = done)));
    const run = ctl.connectWorker();
    await flush();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 5);
    await flush();
    expect(ctl.getState().busyLabel).toBe(LABELS.connect);
    expect(ctl.getState().working!.serverName).toBe('keysmash');
    connected(null);
    await run;
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 5);
    await flush();
    const saved = native.calls.filter((c) => c.cmd === 'save_settings').map((c) => (c.args.input as { serverName: string }).serverName);
    expect(saved).toEqual(['keysmash']);
    expect(ctl.getState().busyLabel).toBeNull();
  });

  it("an autosave that ends while an action runs leaves the action's label", async () => {
    const { native, ctl } = await started(snapshot());
    let saved!: (v: unknown) => void;
    native.answers.set('save_settings', () => new Promise((done) => (saved = done)));
    let stopped!: (v: unknown) => void;
    native.answers.set('stop_watcher', () => new Promise((done) => (stopped = done)));
    ctl.updateWorking((w) => ({ ...w, autostart: true }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await flush();
    const run = ctl.stopWatcher();
    expect(ctl.getState().busyLabel).toBe(LABELS.stopWatcher);
    saved(null);
    await flush();
    expect(ctl.getState().busyLabel).toBe(LABELS.stopWatcher);
    stopped(null);
    await run;
    expect(ctl.getState().busyLabel).toBeNull();
  });

  it('a refused value: the others are saved, it stays marked and named; putting it back clears mark and banner', async () => {
    const { native, ctl } = await started(snapshot());
    const refusal = 'osu!stable root must contain Data/r';
    native.answers.set('save_settings', (args: Record<string, unknown>) => {
      const input = args.input as { autoRenderer: { osuStablePathOverride: string } };
      if (input.autoRenderer.osuStablePathOverride !== '') {
        throw new CommandFailure(`invalid input: ${refusal}`, 'InvalidInput', null, refusal);
      }
      return null;
    });
    ctl.updateAutoRenderer((c) => ({ ...c, osuStablePathOverride: '/srv/osu' }));
    ctl.updateWorking((w) => ({ ...w, resolution: 'p1080' }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await flush();
    // The whole form, then each change on its own.
    expect(native.count('save_settings')).toBe(3);
    const state = ctl.getState();
    expect(state.unsaved).toEqual({ 'autoRenderer.osuStablePathOverride': refusal });
    expect(state.saveNote).toEqual({ tone: 'bad', text: 'Not saved: osu!stable root override.', detail: refusal });
    expect(state.errorText).toBeNull();
    expect(JSON.parse(state.savedFingerprint).resolution).toBe('p1080');
    expect(JSON.parse(state.savedFingerprint).autoRenderer.osuStablePathOverride).toBe('');
    expect(state.busyLabel).toBeNull();
    // Not sent again while nothing changed, although snapshots keep arriving.
    native.emit('app:state', snapshot({ logs: ['x'] }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 3);
    await flush();
    expect(native.count('save_settings')).toBe(3);
    // Another change goes without the refused value.
    ctl.updateWorking((w) => ({ ...w, autostart: true }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await flush();
    expect(native.count('save_settings')).toBe(4);
    expect(ctl.getState().unsaved).toEqual({ 'autoRenderer.osuStablePathOverride': refusal });
    ctl.updateAutoRenderer((c) => ({ ...c, osuStablePathOverride: '' }));
    expect(ctl.getState().unsaved).toEqual({});
    expect(ctl.getState().saveNote).toBeNull();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 3);
    await flush();
    expect(native.count('save_settings')).toBe(4);
  });

  it('a failure that is no refusal keeps every change marked; the same form is not sent again by a snapshot', async () => {
    const { native, ctl } = await started(snapshot());
    const failure = new CommandFailure('I/O error: No space left on device', 'Io', null);
    native.answers.set('save_settings', () => {
      throw failure;
    });
    ctl.updateWorking((w) => ({ ...w, autostart: true, showGpuInStatusImage: !w.showGpuInStatusImage }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await flush();
    expect(native.count('save_settings')).toBe(1);
    expect(Object.keys(ctl.getState().unsaved).sort()).toEqual(['autostart', 'showGpuInStatusImage']);
    expect(ctl.getState().saveNote?.tone).toBe('bad');
    native.answers.set('save_settings', null);
    native.emit('app:state', snapshot({ logs: ['x'] }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 3);
    await flush();
    expect(native.count('save_settings')).toBe(1);
    // The next change sends the whole change again.
    ctl.updateWorking((w) => ({ ...w, closeToTrayOnExit: false }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await flush();
    expect(native.count('save_settings')).toBe(2);
    expect(ctl.getState().unsaved).toEqual({});
    expect(ctl.getState().saveNote).toBeNull();
  });

});

describe('who wins, and no change waiting', () => {
  const sent = (native: FakeNative) =>
    native.calls.filter((c) => c.cmd === 'save_settings').map((c) => c.args.input as SaveSettingsInput);

  it('a rename on the website, then an unrelated change: the website name is what is sent', async () => {
    const { native, ctl } = await started(snapshot({ config: { serverName: 'E2E Desk' } }));
    native.state = snapshot({ config: { serverName: 'Web Name' } });
    native.emit('app:state', structuredClone(native.state));
    expect(ctl.getState().rendererName).toBe('Web Name');
    ctl.updateWorking((w) => ({ ...w, autostart: true }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await flush();
    expect(sent(native).map((f) => [f.serverName, f.autostart])).toEqual([['Web Name', true]]);
    // The same through a refresh's snapshot.
    native.state = snapshot({ config: { ...native.state.config, serverName: 'Renamed Again' } });
    await ctl.refresh();
    ctl.updateWorking((w) => ({ ...w, closeToTrayOnExit: false }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await flush();
    expect(sent(native).at(-1)!.serverName).toBe('Renamed Again');
  });

  it('a flush sends the newest form at once beside a stalled save, and the newest ends stored', async () => {
    const { native, ctl } = await started(snapshot());
    let late!: (v: unknown) => void;
    native.answers.set('save_settings', () => new Promise((done) => (late = done)));
    ctl.updateWorking((w) => ({ ...w, autostart: true }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await flush();
    const stalled = late;
    native.answers.set('save_settings', null);
    ctl.updateWorking((w) => ({ ...w, closeToTrayOnExit: false }));
    await ctl.flush();
    expect(sent(native).map((f) => [f.autostart, f.closeToTrayOnExit])).toEqual([
      [true, true],
      [true, false],
    ]);
    const newest = ctl.getState().savedFingerprint;
    expect(JSON.parse(newest)).toMatchObject({ autostart: true, closeToTrayOnExit: false });
    stalled(null);
    await flush();
    expect(ctl.getState().savedFingerprint).toBe(newest);
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 3);
    await flush();
    expect(native.count('save_settings')).toBe(2);
  });

  it('a change made while a Connect hangs is saved 650 ms after it, not when the Connect ends', async () => {
    const { native, ctl } = await started(snapshot());
    native.answers.set('connect_worker', () => new Promise(() => undefined));
    void ctl.connectWorker();
    await flush();
    const before = native.count('save_settings');
    ctl.updateWorking((w) => ({ ...w, closeToTrayOnExit: false }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await flush();
    expect(native.count('save_settings')).toBe(before + 1);
    expect(sent(native).at(-1)!.closeToTrayOnExit).toBe(false);
  });

  it('the renderer name typed with pauses is saved once, when committed', async () => {
    const { native, ctl } = await started(snapshot({ config: { serverName: 'Pylo PC' } }));
    for (const text of ['Liv', 'Living Ro', 'Living Room PC']) {
      ctl.setRendererName(text);
      vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 3);
      await flush();
    }
    expect(native.count('save_settings')).toBe(0);
    expect(ctl.getState().rendererName).toBe('Living Room PC');
    ctl.commitRendererName();
    await flush();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 3);
    await flush();
    expect(sent(native).map((f) => f.serverName)).toEqual(['Living Room PC']);
  });

  it('a name over 18 characters is marked and not sent; Connect goes on without it', async () => {
    const { native, ctl } = await started(snapshot({ config: { serverName: 'Desk' } }));
    native.answers.set('connect_worker', null);
    ctl.setRendererName('Living Room Gaming PC');
    ctl.commitRendererName();
    await flush();
    expect(native.count('save_settings')).toBe(0);
    expect(ctl.getState().unsaved).toEqual({ serverName: 'Renderer name must be 18 characters or fewer' });
    expect(ctl.getState().saveNote!.text).toBe('Not saved: Renderer name.');
    await ctl.connectWorker();
    expect(native.count('connect_worker')).toBe(1);
    expect(sent(native).map((f) => f.serverName)).toEqual(['Desk']);
    expect(ctl.getState().errorText).toBeNull();
    expect(ctl.getState().unsaved.serverName).toBeDefined();
  });

  it('a keyring refusal: named as the keyring\'s, sent again after Unlock, and the line clears', async () => {
    const { native, ctl } = await started(snapshot());
    const locked = new CommandFailure("the desktop keyring that holds Pylo's key is locked", 'Config', 'KeyringLocked');
    native.answers.set('save_settings', () => {
      throw locked;
    });
    ctl.updateWorking((w) => ({ ...w, closeToTrayOnExit: false }));
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await flush();
    expect(ctl.getState().saveNote!.text).toContain('the desktop keyring refused');
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS * 3);
    await flush();
    expect(native.count('save_settings')).toBe(1);
    native.answers.set('save_settings', null);
    native.answers.set('unlock_keyring', null);
    await ctl.unlockKeyring();
    vi.advanceTimersByTime(AUTOSAVE_DELAY_MS);
    await flush();
    expect(native.count('save_settings')).toBe(2);
    expect(ctl.getState().saveNote).toBeNull();
    expect(JSON.parse(ctl.getState().savedFingerprint).closeToTrayOnExit).toBe(false);
  });
});
