import { describe, expect, it } from 'vitest';
import { config, snapshot, benchmark } from '../test/fixtures';
import {
  accountName,
  activeRenderer,
  reconnectWaits,
  benchmarkPasses,
  cutName,
  normaliseAutoRenderer,
  normaliseRule,
  rendererNameFromConfig,
  saveForm,
  workingFromConfig,
} from './settings';

describe('normaliseRule', () => {
  it('keeps valid members and other members of the rule', () => {
    expect(normaliseRule({ enabled: true, op: 'between', value: 4, maxValue: 7, note: 'x' })).toEqual({
      enabled: true,
      op: 'between',
      value: 4,
      maxValue: 7,
      note: 'x',
    });
  });
  it('repairs bad members', () => {
    expect(normaliseRule({ enabled: 1, op: 'GTE', value: '5', maxValue: Infinity })).toEqual({
      enabled: true,
      op: 'eq',
      value: 0,
      maxValue: null,
    });
  });
  it('gives the default rule for a missing rule', () => {
    expect(normaliseRule(undefined)).toEqual({ enabled: false, op: 'eq', value: 0, maxValue: null });
  });
});

describe('normaliseAutoRenderer', () => {
  it('fills missing members', () => {
    const n = normaliseAutoRenderer({ selectedSkinId: '  ', keyCounts: 'x' });
    expect(n.source).toBe('osuStable');
    expect(n.osuStablePathOverride).toBe('');
    expect(n.selectedPresetId).toBeNull();
    expect(n.selectedSkinId).toBe('default');
    expect(n.keyCounts).toEqual([]);
    expect(n.judgmentRules.miss).toEqual({ enabled: false, op: 'eq', value: 0, maxValue: null });
    expect(Object.keys(n)).toEqual([
      'source',
      'osuStablePathOverride',
      'selectedPresetId',
      'selectedSkinId',
      'keyCounts',
      'longNoteRule',
      'normalNoteRule',
      'totalNoteRule',
      'maxComboRule',
      'accuracyRule',
      'ppRule',
      'bpmRule',
      'hpRule',
      'csRule',
      'odRule',
      'durationRule',
      'judgmentRules',
    ]);
  });
  it('trims the skin id', () => {
    expect(normaliseAutoRenderer({ selectedSkinId: ' abc ' }).selectedSkinId).toBe('abc');
  });
});

describe('working settings and save form', () => {
  it('has the fourteen fields in order, webhook null, server name trimmed and cut', () => {
    const w = workingFromConfig(config({ serverName: '  A very long renderer name  ' }));
    expect(w.serverName).toBe('A very long render');
    expect(w.discordWebhook).toBe('');
    const form = saveForm(w);
    expect(Object.keys(form)).toEqual([
      'apiUrl',
      'frontendUrl',
      'resolution',
      'autoRenderer',
      'discordEnabled',
      'discordWebhook',
      'serverName',
      'rendererOverridePath',
      'autostart',
      'startMinimizedToTray',
      'showDiscordRendererRole',
      'showGpuInStatusImage',
      'connectWorkerOnLaunch',
      'closeToTrayOnExit',
    ]);
    expect(form.discordWebhook).toBeNull();
  });
  it('trims before cutting in the save form', () => {
    const w = { ...workingFromConfig(config()), serverName: '   padded name  ' };
    expect(saveForm(w).serverName).toBe('padded name');
  });
});

describe('names', () => {
  it('cuts at 18 UTF-16 code units without splitting a pair', () => {
    expect(cutName('x'.repeat(20))).toBe('x'.repeat(18));
    expect(cutName('x'.repeat(17) + '😀')).toBe('x'.repeat(17));
  });
  it('treats the placeholder account name as none', () => {
    expect(accountName(config({ username: '  PYLO User ' }))).toBeNull();
    expect(accountName(config({ username: ' keysmash ' }))).toBe('keysmash');
  });
  it('picks serverName, else account name, else Pylo PC', () => {
    expect(rendererNameFromConfig(config({ serverName: 'Desk', username: 'keysmash' }))).toBe('Desk');
    expect(rendererNameFromConfig(config({ serverName: '', username: 'keysmash' }))).toBe('keysmash');
    expect(rendererNameFromConfig(config({ serverName: '', username: 'Pylo user' }))).toBe('Pylo PC');
    expect(rendererNameFromConfig(config({ serverName: 'x'.repeat(25) }))).toBe('x'.repeat(18));
  });
});

describe('conditions', () => {
  it('active renderer condition holds with both ids empty', () => {
    expect(activeRenderer(snapshot({ config: { isServer: true, userId: '', registeredUserId: '' } }))).toBe(true);
    expect(activeRenderer(snapshot({ config: { isServer: true, userId: 'u-1', registeredUserId: ' u-1 ' } }))).toBe(true);
    expect(activeRenderer(snapshot({ config: { isServer: true, userId: 'u-1', registeredUserId: 'u-2' } }))).toBe(false);
    expect(activeRenderer(snapshot({ config: { isServer: true }, runtime: { isAuthenticated: false } }))).toBe(false);
    expect(activeRenderer(null)).toBe(false);
  });
  it('benchmark pass rule needs all three checks', () => {
    expect(benchmarkPasses(benchmark())).toBe(true);
    expect(benchmarkPasses(benchmark({ downloadMbps: 49.9 }))).toBe(false);
    expect(benchmarkPasses(benchmark({ uploadMbps: 10 }))).toBe(false);
    expect(benchmarkPasses(benchmark({ renderTimeMs: 90001 }))).toBe(false);
    expect(benchmarkPasses(benchmark({ renderTimeMs: 90000, downloadMbps: 50, uploadMbps: 20 }))).toBe(true);
  });
});

describe('reconnect wait', () => {
  it('holds while the connection is down and the reconnect rule is met', () => {
    const on = { serverAutoReconnect: true, connectWorkerOnLaunch: true, isServer: true, registeredUserId: 'u-1' };
    const cases: [Parameters<typeof snapshot>[0], boolean][] = [
      [{ config: on, runtime: { workerStatus: 'error' } }, true],
      [{ config: on, runtime: { workerStatus: 'disconnected' } }, true],
      [{ config: on, runtime: { workerStatus: 'connecting' } }, false],
      [{ config: { ...on, serverAutoReconnect: false }, runtime: { workerStatus: 'error' } }, false],
      [{ config: { ...on, connectWorkerOnLaunch: false }, runtime: { workerStatus: 'error' } }, false],
      [{ config: { ...on, registeredUserId: 'someone-else' }, runtime: { workerStatus: 'error' } }, false],
    ];
    for (const [over, waits] of cases) expect(reconnectWaits(snapshot(over))).toBe(waits);
  });
});
