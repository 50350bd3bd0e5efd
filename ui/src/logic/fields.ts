// The fields of the save form one by one: which of them differ from the stored settings, a form
// that takes only some of them, and their names as the pages show them. The native save takes the
// whole form or none of it, so the autosave uses these to save the values it accepts when one is
// refused, and to name the fields that stay unsaved.
import type { AutoRendererConfig, SaveSettingsInput } from '../types';
import { FILTER_SECTIONS } from './filters';
import { TEXTS } from './platform';

/** A top-level key of the save form, or `autoRenderer.<key>` for one Auto Renderer setting. */
export type FormField = string;

const AUTO_PREFIX = 'autoRenderer.';

/** Every field of the form with its value as JSON text. */
function fieldTexts(form: SaveSettingsInput): Map<FormField, string> {
  const out = new Map<FormField, string>();
  for (const [key, value] of Object.entries(form)) {
    if (key === 'autoRenderer') continue;
    out.set(key, JSON.stringify(value ?? null));
  }
  for (const [key, value] of Object.entries(form.autoRenderer)) {
    out.set(AUTO_PREFIX + key, JSON.stringify(value ?? null));
  }
  return out;
}

/** The fields whose values differ between the two forms, in the form's order. */
export function changedFields(saved: SaveSettingsInput, form: SaveSettingsInput): FormField[] {
  const before = fieldTexts(saved);
  const changed: FormField[] = [];
  for (const [field, text] of fieldTexts(form)) {
    if (before.get(field) !== text) changed.push(field);
  }
  return changed;
}

/** Whether the field holds the same value in both forms. */
export function sameField(a: SaveSettingsInput, b: SaveSettingsInput, field: FormField): boolean {
  return fieldTexts(a).get(field) === fieldTexts(b).get(field);
}

/** `base` with the given fields taken from `form`. */
export function withFields(base: SaveSettingsInput, form: SaveSettingsInput, fields: FormField[]): SaveSettingsInput {
  const out = { ...base, autoRenderer: { ...base.autoRenderer } } as SaveSettingsInput;
  const top = out as unknown as Record<string, unknown>;
  const auto = out.autoRenderer as unknown as Record<string, unknown>;
  for (const field of fields) {
    if (field.startsWith(AUTO_PREFIX)) {
      const key = field.slice(AUTO_PREFIX.length);
      auto[key] = (form.autoRenderer as unknown as Record<string, unknown>)[key];
    } else {
      top[field] = (form as unknown as Record<string, unknown>)[field];
    }
  }
  return out;
}

const LABELS: Record<string, string> = {
  apiUrl: 'API URL',
  frontendUrl: 'Frontend URL',
  resolution: 'Video quality',
  discordEnabled: 'Discord notifications',
  discordWebhook: 'Discord webhook',
  serverName: 'Renderer name',
  rendererOverridePath: 'Renderer override path',
  startMinimizedToTray: TEXTS.startMinimized,
  autostart: TEXTS.autostart,
  showDiscordRendererRole: 'Show renderer role in Discord',
  showGpuInStatusImage: 'Show graphics card in Pylo status',
  connectWorkerOnLaunch: 'Connect as renderer when Pylo opens',
  closeToTrayOnExit: 'Keep running in tray when closing the window',
  'autoRenderer.osuStablePathOverride': 'osu!stable root override',
  'autoRenderer.selectedPresetId': 'Preset',
  'autoRenderer.selectedSkinId': 'Skin',
  'autoRenderer.keyCounts': 'Key counts',
  'autoRenderer.judgmentRules': 'Judgments',
};

for (const section of FILTER_SECTIONS) {
  for (const spec of section.rules) {
    if (spec.ref.kind === 'rule') LABELS[AUTO_PREFIX + spec.ref.key] = spec.label;
  }
}

/** The field's name as the page shows it. */
export function fieldLabel(field: FormField): string {
  return LABELS[field] ?? (field.startsWith(AUTO_PREFIX) ? field.slice(AUTO_PREFIX.length) : field);
}

/** The field of one Auto Renderer setting. */
export function autoField(key: keyof AutoRendererConfig): FormField {
  return AUTO_PREFIX + key;
}
