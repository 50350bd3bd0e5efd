import { describe, expect, it } from 'vitest';
import { autoRenderer, rule } from '../test/fixtures';
import {
  FILTER_SECTIONS,
  activeCount,
  keyCountSentence,
  overLimit,
  parseRuleNumber,
  ruleSentence,
  setRuleMember,
  toggleKeyCount,
} from './filters';
import { planSentence, planTotalText, visiblePlanItems, benchmarkVerdict } from './benchmark';
import { benchmark } from '../test/fixtures';

describe('key counts', () => {
  it('keeps ascending order: 7K then 4K gives 4, 7', () => {
    expect(toggleKeyCount(toggleKeyCount([], 7), 4)).toEqual([4, 7]);
    expect(toggleKeyCount([4, 7], 4)).toEqual([7]);
  });
  it('has its sentence', () => {
    expect(keyCountSentence([4, 7])).toBe('Only 4, 7K maps will match.');
    expect(keyCountSentence([])).toBe('No key restriction. Every mania keycount is eligible.');
  });
});

describe('rules', () => {
  it('between without a max shows the lower value', () => {
    const r = rule({ enabled: true, op: 'between', value: 3 });
    expect(ruleSentence('BPM', r)).toBe('BPM must be between 3 and 3.');
    expect(ruleSentence('BPM', { ...r, maxValue: 9 })).toBe('BPM must be between 3 and 9.');
    expect(ruleSentence('OD', rule({ enabled: true, op: 'gte', value: 8 }))).toBe('OD must be at least 8.');
    expect(ruleSentence('OD', rule({ enabled: true, op: 'lte', value: 8 }))).toBe('OD must be at most 8.');
    expect(ruleSentence('OD', rule({ enabled: true, value: 8 }))).toBe('OD must be exactly 8.');
    expect(ruleSentence('OD', rule())).toBe('OD is not restricting replay matching.');
  });
  it('a number above the limit is told with the limit, and only for an enabled rule', () => {
    const bpm = FILTER_SECTIONS[0].rules.find((r) => r.label === 'BPM')!;
    const cases: [Parameters<typeof rule>[0], string, { value: boolean; maxValue: boolean }][] = [
      [{ enabled: true, value: 99999 }, 'BPM is above the supported safety limit of 10000.', { value: true, maxValue: false }],
      [{ enabled: true, value: 10000 }, 'BPM must be exactly 10000.', { value: false, maxValue: false }],
      [{ enabled: false, value: 99999 }, 'BPM is not restricting replay matching.', { value: false, maxValue: false }],
      [
        { enabled: true, op: 'between', value: 100, maxValue: 20000 },
        'BPM is above the supported safety limit of 10000.',
        { value: false, maxValue: true },
      ],
      // A max left from an earlier between rule still counts (as for the save); the value field is the one shown.
      [
        { enabled: true, op: 'gte', value: 100, maxValue: 20000 },
        'BPM is above the supported safety limit of 10000.',
        { value: true, maxValue: false },
      ],
    ];
    for (const [members, sentence, marks] of cases) {
      const r = rule(members);
      expect(ruleSentence(bpm.label, r, bpm.limit)).toBe(sentence);
      expect(overLimit(bpm, r)).toEqual(marks);
    }
  });
  it('writes only the changed member', () => {
    const c = autoRenderer();
    const next = setRuleMember(c, { kind: 'judgment', key: 'miss' }, 'enabled', true);
    expect(next.judgmentRules.miss).toEqual({ enabled: true, op: 'eq', value: 0, maxValue: null });
    expect(next.judgmentRules.max).toBe(c.judgmentRules.max);
    const op = setRuleMember(c, { kind: 'rule', key: 'bpmRule' }, 'op', 'between');
    expect(op.bpmRule.maxValue).toBeNull();
  });
  it('counts active rules plus one for key counts', () => {
    const map = FILTER_SECTIONS[0];
    expect(activeCount(autoRenderer(), map)).toBe(0);
    expect(activeCount(autoRenderer({ keyCounts: [4], bpmRule: rule({ enabled: true }) }), map)).toBe(2);
  });
  it('parses typed numbers, empty and junk give 0', () => {
    expect(parseRuleNumber('')).toBe(0);
    expect(parseRuleNumber('abc')).toBe(0);
    expect(parseRuleNumber('97.5')).toBe(97.5);
  });
});

describe('benchmark plan texts', () => {
  it('an all-local plan with total 0', () => {
    const plan = { installPath: 'C:\\P\\pylo.exe', items: [{ name: 'Renderer', detail: 'x', sizeBytes: 5, willDownload: false, status: 'local' }], totalDownloadBytes: 0 };
    expect(visiblePlanItems(plan)).toEqual([]);
    expect(planTotalText(plan)).toBe('Total download this run: 0 B');
    expect(planSentence(plan)).toBe('Pylo will use the renderer at C:\\P\\pylo.exe. Total download this run: 0 B.');
  });
  it('an item without size gives the known lead and suffix', () => {
    const plan = { installPath: 'X', items: [{ name: 'Mapset', detail: 'y', willDownload: true, status: 'download' }], totalDownloadBytes: 1024 };
    expect(planTotalText(plan)).toBe('Known download this run: 1.00 KiB + unknown file size');
  });
  it('verdict sentences in order', () => {
    expect(benchmarkVerdict(benchmark())).toBe('This benchmark meets the current renderer requirements.');
    expect(benchmarkVerdict(benchmark({ downloadMbps: 1, uploadMbps: 1, renderTimeMs: 100000 }))).toBe(
      'Download is below 50 Mbps. Upload is below 20 Mbps. Render time is above 90s.',
    );
  });
});
