import { describe, expect, it } from 'vitest';
import type { RuntimeStatus, SaveSettingsInput, WorkingSettings } from '../types';
import { CommandFailure } from '../bridge';
import { config, rule, snapshot } from '../test/fixtures';
import { Autosave, NAME_TOO_LONG, NOT_SYNCED_NOTE, knownInvalid } from './autosave';
import { changedFields, fieldLabel } from './fields';
import { workingFromConfig } from './settings';

const base = (): WorkingSettings => workingFromConfig(config());
const ROOT = 'autoRenderer.osuStablePathOverride';

const refusal = (why: string) => new CommandFailure(`invalid input: ${why}`, 'InvalidInput', null, why);
const ioFailure = () => new CommandFailure('I/O error: No space left on device', 'Io', null, 'No space left on device');
const keyringLocked = () =>
  new CommandFailure("the desktop keyring that holds Pylo's key is locked", 'Config', 'KeyringLocked');

type Answer = (form: SaveSettingsInput) => unknown;

/** Saves whose native answers the test chooses: `answer` gives a value or a failure to throw, or a
 * promise the test settles. */
function saves(answer: Answer = () => null) {
  const box = { answer, sent: [] as SaveSettingsInput[] };
  const a = new Autosave(async (form) => {
    box.sent.push(form);
    const r = await box.answer(form);
    if (r instanceof Error) throw r;
    return r;
  });
  a.adopt(null, config());
  return { a, box };
}

/** A save under the test's hand: `settle` answers it. */
function pending() {
  let settle!: (value: unknown) => void;
  const promise = new Promise((done) => (settle = done));
  return { promise, settle };
}

const withRoot = (w: WorkingSettings, path: string): WorkingSettings => ({
  ...w,
  autoRenderer: { ...w.autoRenderer, osuStablePathOverride: path },
});

async function sendFor(a: Autosave, working: WorkingSettings) {
  const form = a.toSend(working);
  if (form) await a.save(form, () => working);
  return form;
}

describe('what the autosave sends', () => {
  type Case = {
    what: string;
    /** Saves before the last edit, with the native answer of each. */
    before?: { working: WorkingSettings; answer: () => unknown }[];
    edit: (w: WorkingSettings) => WorkingSettings;
    also?: (a: Autosave) => void;
    /** The fields of the form sent that differ from the stored settings; null: nothing sent. */
    sends: string[] | null;
  };
  const cases: Case[] = [
    { what: 'no change', edit: (w) => w, sends: null },
    { what: 'one change', edit: (w) => ({ ...w, autostart: true }), sends: ['autostart'] },
    {
      what: 'a path being typed waits for its commit',
      edit: (w) => withRoot({ ...w, autostart: true }, '/srv/os'),
      also: (a) => a.draft(ROOT),
      sends: ['autostart'],
    },
    {
      what: 'a committed path goes',
      edit: (w) => withRoot(w, '/srv/osu'),
      also: (a) => {
        a.draft(ROOT);
        a.commit(ROOT);
      },
      sends: [ROOT],
    },
    {
      what: 'a BPM above its limit is not sent, the other change is',
      edit: (w) => ({
        ...w,
        resolution: 'p1080',
        autoRenderer: { ...w.autoRenderer, bpmRule: rule({ enabled: true, value: 20000 }) },
      }),
      sends: ['resolution'],
    },
    {
      what: 'a name over 18 characters is not sent cut, the other change is',
      edit: (w) => ({ ...w, serverName: 'Living Room Gaming PC', autostart: true }),
      sends: ['autostart'],
    },
    {
      what: 'a refused value is not sent again with another change',
      before: [{ working: withRoot(base(), '/srv/no-data'), answer: () => refusal('no Data/r') }],
      edit: (w) => withRoot({ ...w, autostart: true }, '/srv/no-data'),
      sends: ['autostart'],
    },
    {
      what: 'a refused field changed again is sent',
      before: [{ working: withRoot(base(), '/srv/no-data'), answer: () => refusal('no Data/r') }],
      edit: (w) => withRoot(w, '/srv/osu'),
      sends: [ROOT],
    },
    {
      what: 'a form that failed is not sent again unchanged',
      before: [{ working: { ...base(), autostart: true }, answer: ioFailure }],
      edit: (w) => ({ ...w, autostart: true }),
      sends: null,
    },
    {
      what: 'a form that failed goes again once it changes',
      before: [{ working: { ...base(), autostart: true }, answer: ioFailure }],
      edit: (w) => ({ ...w, autostart: true, closeToTrayOnExit: false }),
      sends: ['autostart', 'closeToTrayOnExit'],
    },
  ];
  for (const c of cases) {
    it(c.what, async () => {
      const { a, box } = saves();
      for (const step of c.before ?? []) {
        box.answer = step.answer;
        await sendFor(a, step.working);
      }
      box.answer = () => null;
      const working = c.edit(base());
      c.also?.(a);
      const form = a.toSend(working);
      expect(form === null ? null : changedFields(a.stored()!, form)).toEqual(c.sends);
    });
  }

  it('the form in flight is not sent twice; the newest form goes at once beside an older one', async () => {
    const stall = pending();
    const { a, box } = saves(() => stall.promise);
    const first = { ...base(), autostart: true };
    const older = a.save(a.toSend(first)!, () => first);
    expect(a.toSend(first)).toBeNull();
    const second = { ...first, closeToTrayOnExit: false };
    box.answer = () => null;
    const form = a.toSend(second)!;
    expect(changedFields(a.stored()!, form)).toEqual(['autostart', 'closeToTrayOnExit']);
    await a.save(form, () => second);
    expect(a.stored()).toEqual(form);
    // The older save answers late: what the newer one recorded stays.
    stall.settle(null);
    await older;
    expect(a.stored()).toEqual(form);
    expect(a.toSend(second)).toBeNull();
  });
});

describe('the order of outcomes', () => {
  it('a store of an older save counts while a newer one is under way; its refusal does not', async () => {
    const one = pending();
    const two = pending();
    const answers = [one, two];
    const { a, box } = saves(() => answers.shift()?.promise ?? refusal('old'));
    const w1 = { ...base(), autostart: true };
    const w2 = { ...w1, resolution: 'p1080' as const };
    const s1 = a.save(a.toSend(w1)!, () => w2);
    const s2 = a.save(a.toSend(w2)!, () => w2);
    one.settle(null);
    await s1;
    expect(a.stored()!.autostart).toBe(true);
    expect(a.stored()!.resolution).toBe('p720');
    two.settle(refusal('old'));
    await s2;
    expect(a.stored()!.autostart).toBe(true);
    // Split on the stored copy of then: only the quality is tried again, and stays unsaved.
    expect(box.sent.slice(2).map((f) => [f.autostart, f.resolution])).toEqual([[true, 'p1080']]);
    expect(a.unsaved(w2)).toEqual({ resolution: 'old' });
  });

  it('a refusal of an older save that ends after a newer one started marks nothing', async () => {
    const one = pending();
    const { a, box } = saves(() => one.promise);
    const w1 = { ...base(), autostart: true };
    const s1 = a.save(a.toSend(w1)!, () => w1);
    const w2 = { ...w1, closeToTrayOnExit: false };
    const two = pending();
    box.answer = () => two.promise;
    void a.save(a.toSend(w2)!, () => w2);
    one.settle(refusal('old'));
    await s1;
    expect(a.unsaved(w2)).toEqual({});
  });
});

describe('a refused form of several changes', () => {
  it('is saved change by change on the stored copy as it is then', async () => {
    const { a, box } = saves((form) => (form.autoRenderer.osuStablePathOverride !== '' ? refusal('no Data/r') : null));
    const working = withRoot({ ...base(), resolution: 'p1080' }, '/srv/no-data');
    const form = a.toSend(working)!;
    // The service's rename arrives while the first answer is awaited.
    const answer = box.answer;
    box.answer = (f) => {
      if (box.sent.length === 1) a.adopt(working, config({ serverName: 'Web name' }));
      return answer(f);
    };
    const outcome = await a.save(form, () => working);
    expect(outcome.kind).toBe('refused');
    expect(box.sent.map((f) => [f.serverName, f.resolution, f.autoRenderer.osuStablePathOverride])).toEqual([
      ['', 'p1080', '/srv/no-data'],
      ['Web name', 'p1080', ''],
      ['Web name', 'p1080', '/srv/no-data'],
    ]);
    expect(a.stored()!.resolution).toBe('p1080');
    expect(a.stored()!.serverName).toBe('Web name');
    expect(a.unsaved(working)).toEqual({ [ROOT]: 'no Data/r' });
  });
});

describe('snapshots of the stored settings', () => {
  it("take the fields the user has not changed: a rename on the website stays in the next form", () => {
    const { a } = saves();
    const edited = { ...base(), autostart: true, rendererOverridePath: '/opt/r' };
    const working = a.adopt(edited, config({ serverName: 'Web name', resolution: 'p1080' }))!;
    expect(working).toMatchObject({ autostart: true, rendererOverridePath: '/opt/r', serverName: 'Web name', resolution: 'p1080' });
    const form = a.toSend(working)!;
    expect(form.serverName).toBe('Web name');
    expect(changedFields(a.stored()!, form)).toEqual(['rendererOverridePath', 'autostart']);
  });

  it('keep a field being typed in, and leave working settings that did not change as they are', () => {
    const { a } = saves();
    a.draft('serverName');
    const typing = { ...base(), serverName: '' };
    expect(a.adopt(typing, config({ serverName: 'Web name' }))!.serverName).toBe('');
    a.commit();
    const same = base();
    expect(a.adopt(same, config())).toBe(same);
  });

  it('a snapshot read before a store recorded since changes nothing', async () => {
    const { a } = saves();
    const epoch = a.epoch();
    const working = { ...base(), resolution: 'p1080' as const };
    await sendFor(a, working);
    // The older read says p720 still.
    expect(a.adopt(working, config(), epoch)).toBe(working);
    expect(a.stored()!.resolution).toBe('p1080');
  });
});

describe('what the saves show', () => {
  const runtime = (sync?: RuntimeStatus['preferencesSync']) => ({ ...snapshot().runtime, preferencesSync: sync });

  it('a refused field is marked and named while it differs; putting it back clears it', async () => {
    const { a } = saves(() => refusal('no Data/r'));
    const refused = withRoot(base(), '/srv/no-data');
    await sendFor(a, refused);
    expect(a.unsaved(refused)).toEqual({ [ROOT]: 'no Data/r' });
    expect(a.note(refused)).toEqual({ tone: 'bad', text: 'Not saved: osu!stable root override.', detail: 'no Data/r' });
    a.prune(base());
    expect(a.note(base())).toBeNull();
  });

  it('values over their limit are marked with the reason and named', () => {
    const { a } = saves();
    const w = base();
    const over = {
      ...w,
      serverName: 'Living Room Gaming PC',
      autoRenderer: { ...w.autoRenderer, bpmRule: rule({ enabled: true, value: 20000 }) },
    };
    expect(a.unsaved(over)).toEqual({
      serverName: NAME_TOO_LONG,
      'autoRenderer.bpmRule': 'BPM is above the supported safety limit of 10000.',
    });
    expect(a.note(over)!.text).toBe('Not saved: Renderer name, BPM.');
  });

  it('a keyring refusal is named as the keyring\'s; it clears once the keyring is back, or a later save is stored', async () => {
    const { a, box } = saves(() => keyringLocked());
    const w = { ...base(), autostart: true };
    await sendFor(a, w);
    expect(a.note(w)).toEqual({
      tone: 'bad',
      text: `Not saved, the desktop keyring refused: ${fieldLabel('autostart')}.`,
      detail: "the desktop keyring that holds Pylo's key is locked",
    });
    expect(a.toSend(w)).toBeNull();
    a.keyringBack();
    box.answer = () => null;
    expect(await sendFor(a, w)).not.toBeNull();
    expect(a.note(w)).toBeNull();

    // Cleared by a later store of another change as well.
    box.answer = () => keyringLocked();
    const w2 = { ...w, closeToTrayOnExit: false };
    await sendFor(a, w2);
    expect(a.note(w2)?.tone).toBe('bad');
    box.answer = () => null;
    const w3 = { ...w2, resolution: 'p1080' as const };
    await sendFor(a, w3);
    expect(a.note(w3)).toBeNull();
  });

  it('another failure is not named as the keyring\'s', async () => {
    const { a } = saves(() => ioFailure());
    const w = { ...base(), autostart: true };
    await sendFor(a, w);
    expect(a.note(w)!.text.startsWith('Not saved: ')).toBe(true);
  });

  it('the quiet note follows the preferences sync state of the snapshot; a field not saved comes first', () => {
    const { a } = saves();
    const w = base();
    expect(a.note(w, runtime({ state: 'waiting', reason: 'could not reach pylo.app' }))).toEqual({
      tone: 'quiet',
      text: NOT_SYNCED_NOTE,
      detail: 'could not reach pylo.app',
    });
    expect(a.note(w, runtime({ state: 'waiting', reason: null }))!.detail).toBe('');
    expect(a.note(w, runtime({ state: 'sent', reason: null }))).toBeNull();
    expect(a.note(w, runtime())).toBeNull();
    const over = { ...w, serverName: 'x'.repeat(19) };
    expect(a.note(over, runtime({ state: 'waiting', reason: 'offline' }))!.tone).toBe('bad');
  });
});

describe('values the page knows to be invalid', () => {
  it('names the rules above their limit, judgments as one field, and a name too long', () => {
    const w = base();
    const invalid = knownInvalid({
      ...w,
      serverName: `  ${'x'.repeat(18)}  `,
      autoRenderer: {
        ...w.autoRenderer,
        bpmRule: rule({ enabled: true, value: 99999 }),
        ppRule: rule({ enabled: false, value: 99999 }),
        judgmentRules: { ...w.autoRenderer.judgmentRules, miss: rule({ enabled: true, value: 10 ** 9 }) },
      },
    });
    expect(Object.keys(invalid)).toEqual(['autoRenderer.bpmRule', 'autoRenderer.judgmentRules']);
    expect(Object.keys(knownInvalid({ ...w, serverName: 'x'.repeat(19) }))).toEqual(['serverName']);
  });
});
