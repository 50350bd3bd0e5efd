// The settings autosave's own state: what the native side last stored, the fields the user has
// changed since, the text fields still being typed in, the save in flight, and what the native
// side refused or could not pass on to the service. The controller keeps the timers and the
// calls; it asks this what to send and what to show, and tells it each outcome.
//
// The rules it holds:
// - a change is sent once: a form equal to the stored one, or to one that failed, is not sent;
// - a value the native side refused is not sent again until the user changes it, and the other
//   changes go without it;
// - a text field is sent when the user commits it (Enter, leaving it), never while typing;
// - a value the page knows to be invalid is not sent;
// - stored and synced are two outcomes: a form stored whose service copy failed counts as saved;
// - a rebuild from newer stored settings keeps every field the user changed since the last store.
import type { SaveSettingsInput, WorkingSettings } from '../types';
import { changedFields, fieldLabel, sameField, withFields, type FormField } from './fields';
import { getRule, overLimit, FILTER_SECTIONS } from './filters';
import { saveForm } from './settings';

/** The code of a save that stored the settings and failed only to update the service's copy. */
export const NOT_SYNCED_CODE = 'PreferencesNotSynced';

export const NOT_SYNCED_NOTE = "Saved on this PC; the service's copy will be updated when it answers";

/** What the page shows of the last saves, in its held line: a refusal or failure (`bad`), or
 * the quiet note of a form stored but not synced. `detail` is the native side's text. */
export interface SaveNote {
  tone: 'bad' | 'quiet';
  text: string;
  detail: string;
}

/** How a save ended, as the controller read it from the native reply. */
export type SaveOutcome =
  | { kind: 'stored' }
  | { kind: 'notSynced'; reason: string }
  | { kind: 'refused'; reason: string }
  | { kind: 'failed'; reason: string };

const text = (form: SaveSettingsInput) => JSON.stringify(form);

/** The fields whose value the page itself knows the native save refuses: a filter rule above
 * its safety limit. */
export function knownInvalidFields(form: SaveSettingsInput): FormField[] {
  const out: FormField[] = [];
  for (const section of FILTER_SECTIONS) {
    for (const spec of section.rules) {
      const over = overLimit(spec, getRule(form.autoRenderer, spec.ref));
      if (!over.value && !over.maxValue) continue;
      const field = spec.ref.kind === 'rule' ? `autoRenderer.${spec.ref.key}` : 'autoRenderer.judgmentRules';
      if (!out.includes(field)) out.push(field);
    }
  }
  return out;
}

export class AutosaveState {
  /** The form the native side last stored (its JSON text is the saved fingerprint). */
  private storedForm: SaveSettingsInput | null = null;
  /** Refused fields: the value refused (JSON text of the field) and the reason. */
  private refused = new Map<FormField, { value: string; reason: string }>();
  /** The text of a form whose save failed for another reason: not sent again unchanged. */
  private failedText: string | null = null;
  private failedReason: string | null = null;
  /** Text fields typed in and not committed yet. */
  private drafts = new Set<FormField>();
  private notSyncedReason: string | null = null;
  private flight: { seq: number; form: SaveSettingsInput } | null = null;
  private seq = 0;

  /** The stored form's JSON text, empty before the first. */
  fingerprint(): string {
    return this.storedForm ? text(this.storedForm) : '';
  }

  stored(): SaveSettingsInput | null {
    return this.storedForm;
  }

  /** The stored settings as the native side now reports them (a refresh, an explicit save). */
  setStored(form: SaveSettingsInput): void {
    this.storedForm = form;
    this.prune(null);
  }

  /** The fields of `working` that differ from the stored settings. */
  changedSinceStored(working: WorkingSettings): FormField[] {
    return this.storedForm ? changedFields(this.storedForm, saveForm(working)) : [];
  }

  /** The working settings rebuilt from newer stored settings: the fields the user changed since
   * the last store keep the user's value, the others take the new one. */
  rebase(current: WorkingSettings | null, fresh: WorkingSettings): WorkingSettings {
    if (!current || !this.storedForm) return fresh;
    const fields = this.changedSinceStored(current);
    if (fields.length === 0) return fresh;
    return withFields(
      fresh as unknown as SaveSettingsInput,
      current as unknown as SaveSettingsInput,
      fields,
    ) as unknown as WorkingSettings;
  }

  /** A text field is being typed in: its value waits for `commit`. */
  draft(field: FormField): void {
    this.drafts.add(field);
  }

  /** The field's value is committed (or every field's, with none). */
  commit(field?: FormField): void {
    if (field === undefined) this.drafts.clear();
    else this.drafts.delete(field);
  }

  /** The form to send now for these working settings, or none: the user's changes since the
   * last store, without the fields still typed in, the values already refused and the values
   * known to be invalid. None when that is the stored form or the form that last failed. */
  toSend(working: WorkingSettings): SaveSettingsInput | null {
    if (!this.storedForm) return null;
    const form = saveForm(working);
    const held = new Set<FormField>(this.drafts);
    for (const field of knownInvalidFields(form)) held.add(field);
    for (const [field, refusal] of this.refused) {
      if (fieldText(form, field) === refusal.value) held.add(field);
    }
    const send = changedFields(this.storedForm, form).filter((field) => !held.has(field));
    if (send.length === 0) return null;
    const out = withFields(this.storedForm, form, send);
    const outText = text(out);
    if (outText === this.failedText) return null;
    if (this.flight && text(this.flight.form) === outText) return null;
    return out;
  }

  /** A save of `form` starts; its sequence number. Only the latest save's outcome counts. */
  begin(form: SaveSettingsInput): number {
    this.seq += 1;
    this.flight = { seq: this.seq, form };
    return this.seq;
  }

  inFlight(): boolean {
    return this.flight !== null;
  }

  /** Whether `seq` is the latest save. */
  current(seq: number): boolean {
    return seq === this.seq;
  }

  /** The outcome of save `seq` of `form`, for the `fields` it carried. Returns false when a newer
   * save started meanwhile and the outcome was dropped. */
  end(seq: number, form: SaveSettingsInput, fields: FormField[], outcome: SaveOutcome, working: WorkingSettings | null): boolean {
    this.land(seq);
    if (seq !== this.seq) return false;
    this.record(form, fields, outcome, working);
    return true;
  }

  /** Save `seq` is no longer in flight (its outcome is recorded field by field, or dropped). */
  land(seq: number): void {
    if (this.flight?.seq === seq) this.flight = null;
  }

  /** Records an outcome without the sequence check: a save of one field of a split form. */
  record(form: SaveSettingsInput, fields: FormField[], outcome: SaveOutcome, working: WorkingSettings | null): void {
    switch (outcome.kind) {
      case 'stored':
      case 'notSynced':
        this.storedForm = form;
        this.failedText = null;
        this.failedReason = null;
        this.notSyncedReason = outcome.kind === 'notSynced' ? outcome.reason : null;
        for (const field of fields) this.refused.delete(field);
        break;
      case 'refused':
        for (const field of fields) this.refused.set(field, { value: fieldText(form, field), reason: outcome.reason });
        break;
      case 'failed':
        this.failedText = text(form);
        this.failedReason = outcome.reason;
        break;
    }
    this.prune(working);
  }

  /** Marks go once their field is back to the stored value or the value was stored. */
  prune(working: WorkingSettings | null): void {
    if (!this.storedForm) return;
    const form = working ? saveForm(working) : null;
    for (const field of Array.from(this.refused.keys())) {
      if (form && sameField(this.storedForm, form, field)) this.refused.delete(field);
    }
    if (this.failedText !== null && form && changedFields(this.storedForm, form).length === 0) {
      this.failedText = null;
      this.failedReason = null;
    }
  }

  /** The fields shown as not saved, with the reason: refused ones, and after another failure
   * every field of the working settings that is not stored. */
  unsaved(working: WorkingSettings | null): Record<FormField, string> {
    const out: Record<FormField, string> = {};
    if (!this.storedForm || !working) return out;
    const form = saveForm(working);
    for (const [field, refusal] of this.refused) {
      if (!sameField(this.storedForm, form, field)) out[field] = refusal.reason;
    }
    if (this.failedReason !== null) {
      for (const field of changedFields(this.storedForm, form)) {
        if (!(field in out) && !this.drafts.has(field)) out[field] = this.failedReason;
      }
    }
    return out;
  }

  /** The one line the page shows of the saves, or none. */
  note(working: WorkingSettings | null): SaveNote | null {
    const unsaved = this.unsaved(working);
    const fields = Object.keys(unsaved);
    if (fields.length > 0) {
      return { tone: 'bad', text: `Not saved: ${fields.map(fieldLabel).join(', ')}.`, detail: unsaved[fields[0]] };
    }
    if (this.notSyncedReason !== null) return { tone: 'quiet', text: NOT_SYNCED_NOTE, detail: this.notSyncedReason };
    return null;
  }
}

function fieldText(form: SaveSettingsInput, field: FormField): string {
  const value = field.startsWith('autoRenderer.')
    ? (form.autoRenderer as unknown as Record<string, unknown>)[field.slice('autoRenderer.'.length)]
    : (form as unknown as Record<string, unknown>)[field];
  return JSON.stringify(value ?? null);
}
