// The settings saves: what the native side last stored, the fields the user has changed since,
// the text fields still being typed in, the saves in flight, and what the native side refused or
// could not store. It runs a save itself (`save`), with the split into one save per field after
// a refusal; the controller keeps the timers and decides when to call it.
//
// The rules it holds:
// - a change is sent once: a form equal to the stored one, to the newest one in flight, or to one
//   that failed, is not sent;
// - a value the native side refused is not sent again until the user changes it, and the other
//   changes go without it;
// - a text field is sent when the user commits it (Enter, leaving it), never while typing;
// - a value the page knows to be invalid is not sent, and is shown as not saved with its reason;
// - every snapshot's stored settings are taken for the fields the user has not changed since the
//   last store, so a form sent never carries a stale value of a field the user did not touch;
// - outcomes count in the order the saves were started: an older save's outcome never undoes
//   what a newer one recorded, and only a store of an older save counts once a newer one started.
import type { AppConfig, RuntimeStatus, SaveSettingsInput, SaveSettingsReply, WorkingSettings } from '../types';
import { failureCode, failureKind } from '../bridge';
import { changedFields, fieldLabel, sameField, withFields, type FormField } from './fields';
import { getRule, overLimit, ruleSentence, FILTER_SECTIONS } from './filters';
import { failureMessage } from './format';
import { NAME_LIMIT, saveForm, workingFromConfig } from './settings';

/** The codes of a failure of the desktop keyring. */
export const KEYRING_CODES: readonly string[] = ['KeyringLocked', 'KeyringNotRunning', 'KeyringNoDefault', 'KeyringNotAnswering'];

export const NOT_SYNCED_NOTE = "Saved on this PC; the service's copy will be updated when it answers";

export const NAME_TOO_LONG = `Renderer name must be ${NAME_LIMIT} characters or fewer`;

/** What the page shows of the last saves, in its held line: what was not saved (`bad`), or the
 * quiet note of preferences the service does not have yet. `detail` is the reason. */
export interface SaveNote {
  tone: 'bad' | 'quiet';
  text: string;
  detail: string;
}

/** How a save ended. `error` is the native failure, for a flow that passes it on. */
export type SaveOutcome =
  | { kind: 'stored'; store?: number }
  | { kind: 'refused'; reason: string; error: unknown }
  | { kind: 'failed'; reason: string; keyring: boolean; error: unknown };

/** Sends one form to the native save; rejects with the command's failure. */
export type SendForm = (form: SaveSettingsInput) => Promise<unknown>;

/** The outcome of a native save's failure, decided on its kind and code. */
export function outcomeOf(err: unknown): SaveOutcome {
  const code = failureCode(err);
  const reason = failureMessage(err);
  if (failureKind(err) === 'InvalidInput') return { kind: 'refused', reason, error: err };
  return { kind: 'failed', reason, keyring: code !== null && KEYRING_CODES.includes(code), error: err };
}

const text = (form: SaveSettingsInput) => JSON.stringify(form);

/** The number of the store a save's reply names; none from an older native side. */
function storeOf(reply: unknown): number | undefined {
  if (!reply || typeof reply !== 'object') return undefined;
  const n = (reply as Partial<SaveSettingsReply>).settingsStores;
  return typeof n === 'number' && Number.isFinite(n) ? n : undefined;
}

/** The fields of the working settings whose value the page itself knows the native save
 * refuses, with the reason: a filter rule above its safety limit, a renderer name too long. */
export function knownInvalid(working: WorkingSettings): Record<FormField, string> {
  const out: Record<FormField, string> = {};
  if (working.serverName.trim().length > NAME_LIMIT) out.serverName = NAME_TOO_LONG;
  const auto = saveForm(working).autoRenderer;
  for (const section of FILTER_SECTIONS) {
    for (const spec of section.rules) {
      const rule = getRule(auto, spec.ref);
      const over = overLimit(spec, rule);
      if (!over.value && !over.maxValue) continue;
      const field = spec.ref.kind === 'rule' ? `autoRenderer.${spec.ref.key}` : 'autoRenderer.judgmentRules';
      if (!(field in out)) out[field] = ruleSentence(spec.label, rule, spec.limit);
    }
  }
  return out;
}

export class Autosave {
  /** The form the native side last stored (its JSON text is the saved fingerprint). */
  private storedForm: SaveSettingsInput | null = null;
  /** Refused fields: the value refused (JSON text of the field) and the reason. */
  private refused = new Map<FormField, { value: string; reason: string }>();
  /** A form whose save failed for another reason: not sent again unchanged. */
  private failure: { text: string; reason: string; keyring: boolean } | null = null;
  /** Text fields typed in and not committed yet. */
  private drafts = new Set<FormField>();
  /** Saves under way, by sequence number. */
  private flights = new Map<number, { form: SaveSettingsInput; done: Promise<SaveOutcome> }>();
  private seq = 0;
  /** The newest save whose outcome was recorded. */
  private recorded = 0;
  /** Counts the stores recorded, so that a snapshot read before one is known to be older. */
  private stores = 0;
  /** The native number of the newest store recorded (`settingsStores` of its reply). */
  private lastStore = 0;

  constructor(private readonly send: SendForm) {}

  /** The stored form's JSON text, empty before the first. */
  fingerprint(): string {
    return this.storedForm ? text(this.storedForm) : '';
  }

  stored(): SaveSettingsInput | null {
    return this.storedForm;
  }

  /** The latest save's sequence number. */
  sequence(): number {
    return this.seq;
  }

  /** A mark to hand back to `adopt` with a snapshot read from now on. */
  epoch(): number {
    return this.stores;
  }

  /** The fields of `working` that differ from the stored settings. */
  changedSinceStored(working: WorkingSettings): FormField[] {
    return this.storedForm ? changedFields(this.storedForm, saveForm(working)) : [];
  }

  /** Takes a snapshot's stored settings: they become the stored copy, and the working settings
   * take them for every field the user has not changed since the last store (nor is typing in).
   * A snapshot read before a store recorded since (`epoch` given and passed) is older than what
   * is known: it changes nothing; so does one whose `settingsStores` (`storesIn`) is below the
   * number of the newest store recorded. Returns the working settings to hold (`current` itself
   * when nothing in them changed). */
  adopt(current: WorkingSettings | null, config: AppConfig, epoch?: number, storesIn?: number): WorkingSettings | null {
    if (this.older(epoch, storesIn)) return current;
    const fresh = workingFromConfig(config);
    let working = fresh;
    if (current && this.storedForm) {
      const keep = new Set<FormField>(this.changedSinceStored(current));
      for (const field of this.drafts) keep.add(field);
      working = withFields(
        fresh as unknown as SaveSettingsInput,
        current as unknown as SaveSettingsInput,
        Array.from(keep),
      ) as unknown as WorkingSettings;
    }
    this.storedForm = saveForm(fresh);
    this.prune(working);
    if (current && JSON.stringify(working) === JSON.stringify(current)) return current;
    return working;
  }

  /** Whether a snapshot read at `epoch` (see `epoch()`) or including `storesIn` stores of the
   * settings is older than a store recorded: its settings are not to be taken. */
  older(epoch?: number, storesIn?: number): boolean {
    if (!this.storedForm) return false;
    if (epoch !== undefined && epoch !== this.stores) return true;
    return typeof storesIn === 'number' && storesIn < this.lastStore;
  }

  /** A text field is being typed in: its value waits for `commit`. */
  draft(field: FormField): void {
    this.drafts.add(field);
  }

  drafting(field: FormField): boolean {
    return this.drafts.has(field);
  }

  /** The field's value is committed (or every field's, with none). */
  commit(field?: FormField): void {
    if (field === undefined) this.drafts.clear();
    else this.drafts.delete(field);
  }

  /** The stored settings with the user's changes in `working`, without `held` fields. */
  private formOf(working: WorkingSettings, held: Set<FormField>): { form: SaveSettingsInput; fields: FormField[] } | null {
    if (!this.storedForm) return null;
    const form = saveForm(working);
    for (const field of Object.keys(knownInvalid(working))) held.add(field);
    const fields = changedFields(this.storedForm, form).filter((field) => !held.has(field));
    return { form: withFields(this.storedForm, form, fields), fields };
  }

  /** The form to send now for these working settings, or none: the user's changes since the
   * last store, without the fields still typed in, the values already refused and the values
   * known to be invalid. None when that is the stored form, the newest form in flight or the
   * form that last failed. */
  toSend(working: WorkingSettings): SaveSettingsInput | null {
    const held = new Set<FormField>(this.drafts);
    const form = saveForm(working);
    for (const [field, refusal] of this.refused) {
      if (fieldText(form, field) === refusal.value) held.add(field);
    }
    const out = this.formOf(working, held);
    if (!out || out.fields.length === 0) return null;
    const outText = text(out.form);
    if (outText === this.failure?.text) return null;
    const newest = this.flights.get(this.seq);
    if (newest && text(newest.form) === outText) return null;
    return out.form;
  }

  /** The form a flow saves itself: every change of `working` but the values known to be
   * invalid, even when that is the stored form (the native save checks it again). */
  explicitForm(working: WorkingSettings): SaveSettingsInput {
    return this.formOf(working, new Set())?.form ?? saveForm(working);
  }

  /** The newest save in flight when it sends `form`, for a caller that would send it again. */
  sending(form: SaveSettingsInput): Promise<SaveOutcome> | null {
    const newest = this.flights.get(this.seq);
    return newest && text(newest.form) === text(form) ? newest.done : null;
  }

  /** The newest save in flight, for a caller that waits for it; none when none is. */
  newest(): Promise<SaveOutcome> | null {
    return this.flights.get(this.seq)?.done ?? null;
  }

  /** Saves `form` and records how it ended. When the native save refuses a form of several
   * changes (it takes a whole form or none), each change is saved on its own, so that only the
   * refused ones stay unsaved. `working` gives the working settings as they are by then. */
  save(form: SaveSettingsInput, working: () => WorkingSettings | null): Promise<SaveOutcome> {
    const seq = ++this.seq;
    const done = this.run(seq, form, working).finally(() => this.flights.delete(seq));
    this.flights.set(seq, { form, done });
    return done;
  }

  private async run(seq: number, form: SaveSettingsInput, working: () => WorkingSettings | null): Promise<SaveOutcome> {
    const base = this.storedForm;
    const fields = base ? changedFields(base, form) : [];
    const outcome = await this.attempt(form);
    if (outcome.kind !== 'refused' || fields.length <= 1 || seq !== this.seq) {
      this.record(seq, form, fields, outcome, working());
      return outcome;
    }
    for (const field of fields) {
      // On the stored copy as it is now: a snapshot may have brought newer values meanwhile.
      const now = this.storedForm;
      if (!now) break;
      const candidate = withFields(now, form, [field]);
      if (changedFields(now, candidate).length === 0) continue;
      const one = await this.attempt(candidate);
      // A newer save carries the user's newer form: the rest is its work.
      if (seq !== this.seq) break;
      this.record(seq, candidate, [field], one, working());
    }
    return outcome;
  }

  private async attempt(form: SaveSettingsInput): Promise<SaveOutcome> {
    try {
      const reply = await this.send(form);
      return { kind: 'stored', store: storeOf(reply) };
    } catch (err) {
      return outcomeOf(err);
    }
  }

  /** Records the outcome of save `seq` of `form` for the `fields` it carried. An outcome older
   * than one recorded changes nothing; once a newer save started, only a store counts. */
  private record(seq: number, form: SaveSettingsInput, fields: FormField[], outcome: SaveOutcome, working: WorkingSettings | null): void {
    // A store happened whatever came since: no snapshot read before it is taken from now on.
    if (outcome.kind === 'stored' && outcome.store !== undefined) this.lastStore = Math.max(this.lastStore, outcome.store);
    if (seq < this.recorded) return;
    if (seq !== this.seq && outcome.kind !== 'stored') return;
    this.recorded = seq;
    switch (outcome.kind) {
      case 'stored':
        this.storedForm = form;
        this.stores += 1;
        this.failure = null;
        for (const field of fields) this.refused.delete(field);
        break;
      case 'refused':
        for (const field of fields) this.refused.set(field, { value: fieldText(form, field), reason: outcome.reason });
        break;
      case 'failed':
        this.failure = { text: text(form), reason: outcome.reason, keyring: outcome.keyring };
        break;
    }
    this.prune(working);
  }

  /** The keyring answers again (it was unlocked): a save it refused is tried again. */
  keyringBack(): void {
    if (this.failure?.keyring) this.failure = null;
  }

  /** Marks go once their field is back to the stored value. */
  prune(working: WorkingSettings | null): void {
    if (!this.storedForm || !working) return;
    const form = saveForm(working);
    for (const field of Array.from(this.refused.keys())) {
      if (sameField(this.storedForm, form, field)) this.refused.delete(field);
    }
    if (this.failure !== null && changedFields(this.storedForm, form).length === 0) this.failure = null;
  }

  /** The fields shown as not saved, with the reason: values known to be invalid, refused ones,
   * and after another failure every changed field that is not being typed in. */
  unsaved(working: WorkingSettings | null): Record<FormField, string> {
    return this.marks(working).fields;
  }

  private marks(working: WorkingSettings | null): { fields: Record<FormField, string>; keyring: boolean } {
    const fields: Record<FormField, string> = {};
    if (!this.storedForm || !working) return { fields, keyring: false };
    const form = saveForm(working);
    const changed = new Set(changedFields(this.storedForm, form));
    for (const [field, reason] of Object.entries(knownInvalid(working))) {
      // A name too long is cut in the form, so it is told from the working settings.
      if (changed.has(field) || field === 'serverName') fields[field] = reason;
    }
    for (const [field, refusal] of this.refused) {
      if (!(field in fields) && changed.has(field)) fields[field] = refusal.reason;
    }
    let keyring = false;
    if (this.failure !== null) {
      for (const field of changed) {
        if (field in fields || this.drafts.has(field)) continue;
        fields[field] = this.failure.reason;
        keyring = this.failure.keyring;
      }
    }
    return { fields, keyring };
  }

  /** The one line the page shows of the saves, or none: what is not saved, else the quiet note
   * while the service's copy of the preferences waits. */
  note(working: WorkingSettings | null, runtime?: RuntimeStatus | null): SaveNote | null {
    const { fields, keyring } = this.marks(working);
    const names = Object.keys(fields);
    if (names.length > 0) {
      const list = names.map(fieldLabel).join(', ');
      const text = keyring ? `Not saved, the desktop keyring refused: ${list}.` : `Not saved: ${list}.`;
      return { tone: 'bad', text, detail: fields[names[0]] };
    }
    const sync = runtime?.preferencesSync;
    if (sync && sync.state === 'waiting') return { tone: 'quiet', text: NOT_SYNCED_NOTE, detail: sync.reason ?? '' };
    return null;
  }
}

function fieldText(form: SaveSettingsInput, field: FormField): string {
  const value = field.startsWith('autoRenderer.')
    ? (form.autoRenderer as unknown as Record<string, unknown>)[field.slice('autoRenderer.'.length)]
    : (form as unknown as Record<string, unknown>)[field];
  return JSON.stringify(value ?? null);
}
