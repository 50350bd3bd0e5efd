import { describe, expect, it } from 'vitest';
import { autoRenderer } from '../test/fixtures';
import type { AutoRendererLibrary } from '../types';
import { choosePreset, emptyLibrary, libraryFromResult, presetSkin, reconcilePreset } from './presets';

const library: AutoRendererLibrary = {
  presets: [
    { id: 'p1', name: 'Clean', isDefault: true, config: { renderConfig: { skinId: ' s1 ' } } },
    { id: 'p2', name: 'Ghost skin', isDefault: false, config: { renderConfig: { skinId: 'missing' } } },
    { id: 'p3', name: 'No skin', isDefault: false, config: [] },
  ],
  skins: [
    { id: 'default', name: 'Default skin', isDefault: true },
    { id: 's1', name: 'Arrow', isDefault: false },
  ],
};

describe('presetSkin', () => {
  it('reads config.renderConfig.skinId only from objects', () => {
    expect(presetSkin(library.presets[0])).toBe('s1');
    expect(presetSkin(library.presets[2])).toBeNull();
    expect(presetSkin({ id: 'x', name: 'x', isDefault: false, config: { renderConfig: [] } })).toBeNull();
    expect(presetSkin({ id: 'x', name: 'x', isDefault: false, config: { renderConfig: { skinId: '  ' } } })).toBeNull();
    expect(presetSkin({ id: 'x', name: 'x', isDefault: false, config: null })).toBeNull();
  });
});

describe('choosePreset', () => {
  it('takes the preset skin when the library has it', () => {
    const c = choosePreset(autoRenderer(), 'p1', library);
    expect(c.selectedPresetId).toBe('p1');
    expect(c.selectedSkinId).toBe('s1');
  });
  it('falls back to default for a missing skin and for No preset', () => {
    expect(choosePreset(autoRenderer(), 'p2', library).selectedSkinId).toBe('default');
    const none = choosePreset(autoRenderer({ selectedPresetId: 'p1', selectedSkinId: 's1' }), '', library);
    expect(none.selectedPresetId).toBeNull();
    expect(none.selectedSkinId).toBe('default');
  });
});

describe('reconcilePreset', () => {
  it('drops a preset the library no longer lists and resets the skin', () => {
    const c = reconcilePreset(autoRenderer({ selectedPresetId: 'gone', selectedSkinId: 's1' }), library);
    expect(c).not.toBeNull();
    expect(c!.selectedPresetId).toBeNull();
    expect(c!.selectedSkinId).toBe('default');
  });
  it('writes nothing when both values agree', () => {
    expect(reconcilePreset(autoRenderer({ selectedPresetId: 'p1', selectedSkinId: 's1' }), library)).toBeNull();
    expect(reconcilePreset(autoRenderer(), library)).toBeNull();
  });
  it('sets the skin of the selected preset', () => {
    expect(reconcilePreset(autoRenderer({ selectedPresetId: 'p1' }), library)!.selectedSkinId).toBe('s1');
  });
});

describe('library results', () => {
  it('replaces an empty skin list by the default skin', () => {
    expect(libraryFromResult({ presets: [], skins: [] })).toEqual(emptyLibrary());
    expect(libraryFromResult({})).toEqual(emptyLibrary());
  });
});
