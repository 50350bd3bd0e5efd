import { describe, expect, it } from 'vitest';
import type { WorkingSettings } from '../types';
import { config, rule } from '../test/fixtures';
import { AutosaveState, NOT_SYNCED_NOTE, knownInvalidFields, type SaveOutcome } from './autosave';
import { changedFields } from './fields';
import { saveForm, workingFromConfig } from './settings';

const base = (): WorkingSettings => workingFromConfig(config());
const ROOT = 'autoRenderer.osuStablePathOverride';

/** A state whose stored settings are the base settings. */
function fresh(): AutosaveState {
  const a = new AutosaveState();
  a.setStored(saveForm(base()));
  return a;
}

/** Sends what the state says to send for `working` and records `outcome`; the form sent. */
function save(a: AutosaveState, working: WorkingSettings, outcome: SaveOutcome) {
  const form = a.toSend(working);
  if (!form) return null;
  const fields = changedFields(a.stored()!, form);
  a.end(a.begin(form), form, fields, outcome, working);
  return form;
}

const withRoot = (w: WorkingSettings, path: string): WorkingSettings => ({
  ...w,
  autoRenderer: { ...w.autoRenderer, osuStablePathOverride: path },
});

describe('what the autosave sends', () => {
  type Case = {
    what: string;
    /** Steps before the last edit. */
    before?: (a: AutosaveState) => WorkingSettings | void;
    edit: (w: WorkingSettings) => WorkingSettings;
    /** The state changes just before asking. */
    also?: (a: AutosaveState) => void;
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
        autoRenderer: { ...w.autoRenderer, bpmRule: rule({ enabled: true, value: 99999 }) },
      }),
      sends: ['resolution'],
    },
    {
      what: 'a refused value is not sent again with another change',
      before: (a) => {
        save(a, withRoot(base(), '/srv/no-data'), { kind: 'refused', reason: 'no Data/r' });
      },
      edit: (w) => withRoot({ ...w, autostart: true }, '/srv/no-data'),
      sends: ['autostart'],
    },
    {
      what: 'a refused field changed again is sent',
      before: (a) => {
        save(a, withRoot(base(), '/srv/no-data'), { kind: 'refused', reason: 'no Data/r' });
      },
      edit: (w) => withRoot(w, '/srv/osu'),
      sends: [ROOT],
    },
    {
      what: 'a form that failed is not sent again unchanged',
      before: (a) => {
        save(a, { ...base(), autostart: true }, { kind: 'failed', reason: 'I/O error: disk full' });
      },
      edit: (w) => ({ ...w, autostart: true }),
      sends: null,
    },
    {
      what: 'a form that failed goes again once it changes',
      before: (a) => {
        save(a, { ...base(), autostart: true }, { kind: 'failed', reason: 'I/O error: disk full' });
      },
      edit: (w) => ({ ...w, autostart: true, closeToTrayOnExit: false }),
      sends: ['autostart', 'closeToTrayOnExit'],
    },
    {
      what: 'a form stored whose service copy failed is saved: nothing more to send',
      before: (a) => {
        save(a, { ...base(), resolution: 'p1080' }, { kind: 'notSynced', reason: 'HTTP error: Could not resolve host' });
      },
      edit: (w) => ({ ...w, resolution: 'p1080' }),
      sends: null,
    },
    {
      what: 'put back after a store that was not synced: the put-back value goes',
      before: (a) => {
        save(a, { ...base(), resolution: 'p1080' }, { kind: 'notSynced', reason: 'HTTP error: Could not resolve host' });
      },
      edit: (w) => ({ ...w, resolution: 'p720' }),
      sends: ['resolution'],
    },
    {
      what: 'the form in flight is not sent twice',
      also: (a) => {
        const form = a.toSend({ ...base(), autostart: true })!;
        a.begin(form);
      },
      edit: (w) => ({ ...w, autostart: true }),
      sends: null,
    },
  ];
  for (const c of cases) {
    it(c.what, () => {
      const a = fresh();
      c.before?.(a);
      const working = c.edit(base());
      c.also?.(a);
      const form = a.toSend(working);
      expect(form === null ? null : changedFields(a.stored()!, form)).toEqual(c.sends);
    });
  }
});

describe('what the autosave shows', () => {
  it('a refused field is marked and named while it differs; putting it back clears it', () => {
    const a = fresh();
    const refused = withRoot(base(), '/srv/no-data');
    save(a, refused, { kind: 'refused', reason: 'no Data/r' });
    expect(a.unsaved(refused)).toEqual({ [ROOT]: 'no Data/r' });
    expect(a.note(refused)).toEqual({ tone: 'bad', text: 'Not saved: osu!stable root override.', detail: 'no Data/r' });
    const back = base();
    a.prune(back);
    expect(a.unsaved(back)).toEqual({});
    expect(a.note(back)).toBeNull();
  });

  it('a store that was not synced: a quiet note with the reason, no field marked; a synced store ends it', () => {
    const a = fresh();
    const w = { ...base(), resolution: 'p1080' as const };
    save(a, w, { kind: 'notSynced', reason: 'HTTP error: Could not resolve host' });
    expect(a.unsaved(w)).toEqual({});
    expect(a.note(w)).toEqual({ tone: 'quiet', text: NOT_SYNCED_NOTE, detail: 'HTTP error: Could not resolve host' });
    expect(JSON.parse(a.fingerprint()).resolution).toBe('p1080');
    const next = { ...w, autostart: true };
    save(a, next, { kind: 'stored' });
    expect(a.note(next)).toBeNull();
  });

  it('an older save that ends after a newer one started changes nothing', () => {
    const a = fresh();
    const first = a.toSend({ ...base(), autostart: true })!;
    const one = a.begin(first);
    const second = a.toSend({ ...base(), autostart: true, closeToTrayOnExit: false })!;
    a.begin(second);
    expect(a.end(one, first, ['autostart'], { kind: 'refused', reason: 'old' }, null)).toBe(false);
    expect(a.unsaved({ ...base(), autostart: true })).toEqual({});
  });
});

describe('a rebuild from newer stored settings', () => {
  it('keeps the fields the user changed since the last store and takes the others', () => {
    const a = fresh();
    const edited = { ...base(), autostart: true, rendererOverridePath: '/opt/r' };
    // The action changed the stored name and the quality meanwhile.
    const stored = workingFromConfig(config({ serverName: 'Desk', resolution: 'p1080' }));
    const rebuilt = a.rebase(edited, stored);
    expect(rebuilt).toMatchObject({ autostart: true, rendererOverridePath: '/opt/r', serverName: 'Desk', resolution: 'p1080' });
    a.setStored(saveForm(stored));
    expect(changedFields(a.stored()!, a.toSend(rebuilt)!)).toEqual(['rendererOverridePath', 'autostart']);
  });
});

describe('values the page knows to be invalid', () => {
  it('names the rules above their limit, judgments as one field', () => {
    const w = base();
    const form = saveForm({
      ...w,
      autoRenderer: {
        ...w.autoRenderer,
        bpmRule: rule({ enabled: true, value: 99999 }),
        ppRule: rule({ enabled: false, value: 99999 }),
        judgmentRules: { ...w.autoRenderer.judgmentRules, miss: rule({ enabled: true, value: 10 ** 9 }) },
      },
    });
    expect(knownInvalidFields(form)).toEqual(['autoRenderer.bpmRule', 'autoRenderer.judgmentRules']);
  });
});
