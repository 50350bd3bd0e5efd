import { describe, expect, it } from 'vitest';
import { config } from '../test/fixtures';
import { changedFields, fieldLabel, sameField, withFields } from './fields';
import { saveForm, workingFromConfig } from './settings';

const saved = saveForm(workingFromConfig(config()));

describe('form fields', () => {
  it('names the changed fields, Auto Renderer settings one by one', () => {
    const form = {
      ...saved,
      resolution: 'p1080' as const,
      autoRenderer: { ...saved.autoRenderer, osuStablePathOverride: '/srv/osu', keyCounts: [4] },
    };
    expect(changedFields(saved, saved)).toEqual([]);
    expect(changedFields(saved, form)).toEqual(['resolution', 'autoRenderer.osuStablePathOverride', 'autoRenderer.keyCounts']);
    expect(sameField(saved, form, 'autostart')).toBe(true);
    expect(sameField(saved, form, 'autoRenderer.keyCounts')).toBe(false);
    // Only the chosen fields come over; the base is left as it was.
    const one = withFields(saved, form, ['autoRenderer.keyCounts']);
    expect(changedFields(saved, one)).toEqual(['autoRenderer.keyCounts']);
    expect(saved.autoRenderer.keyCounts).toEqual(config().autoRenderer.keyCounts);
    expect([fieldLabel('autoRenderer.osuStablePathOverride'), fieldLabel('resolution'), fieldLabel('autoRenderer.bpmRule')]).toEqual([
      'osu!stable root override',
      'Video quality',
      'BPM',
    ]);
  });
});
