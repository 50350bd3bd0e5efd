// The preset rule and the empty library.
import type { AutoRendererConfig, AutoRendererLibrary, AutoRendererLibraryPreset } from '../types';

export const DEFAULT_SKIN_ID = 'default';

export function emptyLibrary(): AutoRendererLibrary {
  return { presets: [], skins: [{ id: DEFAULT_SKIN_ID, name: 'Default skin', isDefault: true }] };
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** A library result as the interface holds it: missing presets are empty, missing or empty skins become the default skin. */
export function libraryFromResult(result: unknown): AutoRendererLibrary {
  const raw = isPlainObject(result) ? result : {};
  const presets = Array.isArray(raw.presets) ? (raw.presets as AutoRendererLibraryPreset[]) : [];
  const skins =
    Array.isArray(raw.skins) && raw.skins.length > 0
      ? (raw.skins as AutoRendererLibrary['skins'])
      : emptyLibrary().skins;
  return { presets, skins };
}

/** Step 1: the skin of a preset, from `config.renderConfig.skinId`, trimmed; null when it has none. */
export function presetSkin(preset: AutoRendererLibraryPreset | null | undefined): string | null {
  if (!preset) return null;
  const config = preset.config;
  if (!isPlainObject(config)) return null;
  const renderConfig = config.renderConfig;
  if (!isPlainObject(renderConfig)) return null;
  const skinId = renderConfig.skinId;
  if (typeof skinId !== 'string' || skinId.trim() === '') return null;
  return skinId.trim();
}

function skinFor(preset: AutoRendererLibraryPreset | undefined, library: AutoRendererLibrary): string {
  const skin = presetSkin(preset);
  return skin !== null && library.skins.some((s) => s.id === skin) ? skin : DEFAULT_SKIN_ID;
}

/** Step 2: choosing in the "Preset" select (empty value = "No preset"). */
export function choosePreset(
  config: AutoRendererConfig,
  presetId: string,
  library: AutoRendererLibrary,
): AutoRendererConfig {
  const id = presetId === '' ? null : presetId;
  const preset = id === null ? undefined : library.presets.find((p) => p.id === id);
  return { ...config, selectedPresetId: id, selectedSkinId: skinFor(preset, library) };
}

/**
 * Step 3: keeping preset and skin consistent with a loaded library. Returns the
 * changed settings, or null when both values already agree (nothing to write).
 */
export function reconcilePreset(
  config: AutoRendererConfig,
  library: AutoRendererLibrary,
): AutoRendererConfig | null {
  const current = config.selectedPresetId;
  const preset = current === null ? undefined : library.presets.find((p) => p.id === current);
  const presetId = preset ? current : null;
  const skinId = skinFor(preset, library);
  if (presetId === config.selectedPresetId && skinId === config.selectedSkinId) return null;
  return { ...config, selectedPresetId: presetId, selectedSkinId: skinId };
}
