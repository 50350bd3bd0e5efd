// The replay filter editor's model.
import type { AutoRendererConfig, CountRule, CountRuleKey, CountRuleOp, JudgmentKey } from '../types';

export type RuleRef = { kind: 'rule'; key: CountRuleKey } | { kind: 'judgment'; key: JudgmentKey };

export interface RuleSpec {
  label: string;
  ref: RuleRef;
  step: number;
  /** The largest number the settings save takes for an enabled rule (its safety limit). */
  limit: number;
}

export interface FilterSection {
  id: 'map' | 'notes' | 'replay' | 'judgments';
  title: string;
  keyCounts: boolean;
  rules: RuleSpec[];
}

const COUNT_LIMIT = 5_000_000;
const rule = (label: string, key: CountRuleKey, step: number, limit: number): RuleSpec => ({
  label,
  ref: { kind: 'rule', key },
  step,
  limit,
});
const judgment = (label: string, key: JudgmentKey): RuleSpec => ({
  label,
  ref: { kind: 'judgment', key },
  step: 1,
  limit: COUNT_LIMIT,
});

export const FILTER_SECTIONS: FilterSection[] = [
  {
    id: 'map',
    title: 'Map properties',
    keyCounts: true,
    rules: [
      rule('BPM', 'bpmRule', 0.01, 10_000),
      rule('HP', 'hpRule', 0.1, 20),
      rule('CS / Keys', 'csRule', 0.1, 18),
      rule('OD', 'odRule', 0.1, 20),
      rule('Duration seconds', 'durationRule', 1, 86_400),
    ],
  },
  {
    id: 'notes',
    title: 'Note counts',
    keyCounts: false,
    rules: [
      rule('Long note count', 'longNoteRule', 1, COUNT_LIMIT),
      rule('Normal note count', 'normalNoteRule', 1, COUNT_LIMIT),
      rule('Total note count', 'totalNoteRule', 1, COUNT_LIMIT),
    ],
  },
  {
    id: 'replay',
    title: 'Replay result',
    keyCounts: false,
    rules: [
      rule('Max combo', 'maxComboRule', 1, COUNT_LIMIT),
      rule('Accuracy %', 'accuracyRule', 0.01, 100),
      rule('PP', 'ppRule', 0.01, 100_000),
    ],
  },
  {
    id: 'judgments',
    title: 'Judgments',
    keyCounts: false,
    rules: [
      judgment('MAX / 320 count', 'max'),
      judgment('300 count', 'n300'),
      judgment('200 count', 'n200'),
      judgment('100 count', 'n100'),
      judgment('50 count', 'n50'),
      judgment('Miss count', 'miss'),
    ],
  },
];

export const OPERATORS: { op: CountRuleOp; label: string; words: string }[] = [
  { op: 'eq', label: '= exactly', words: 'exactly' },
  { op: 'gte', label: '>= at least', words: 'at least' },
  { op: 'lte', label: '<= at most', words: 'at most' },
  { op: 'between', label: 'between', words: 'between' },
];

export const KEY_COUNT_CHOICES: number[] = Array.from({ length: 18 }, (_, i) => i + 1);

export function getRule(config: AutoRendererConfig, ref: RuleRef): CountRule {
  return ref.kind === 'rule' ? config[ref.key] : config.judgmentRules[ref.key];
}

/** Writes only the changed member of one rule. */
export function setRuleMember<K extends 'enabled' | 'op' | 'value' | 'maxValue'>(
  config: AutoRendererConfig,
  ref: RuleRef,
  member: K,
  value: CountRule[K],
): AutoRendererConfig {
  if (ref.kind === 'rule') {
    return { ...config, [ref.key]: { ...config[ref.key], [member]: value } };
  }
  return {
    ...config,
    judgmentRules: { ...config.judgmentRules, [ref.key]: { ...config.judgmentRules[ref.key], [member]: value } },
  };
}

/** Adds a key count (keeping ascending numeric order) or removes it. */
export function toggleKeyCount(keyCounts: number[], count: number): number[] {
  if (keyCounts.includes(count)) return keyCounts.filter((k) => k !== count);
  return [...keyCounts, count].sort((a, b) => a - b);
}

export function keyCountSentence(keyCounts: number[]): string {
  if (keyCounts.length === 0) return 'No key restriction. Every mania keycount is eligible.';
  return `Only ${keyCounts.join(', ')}K maps will match.`;
}

export function activeCount(config: AutoRendererConfig, section: FilterSection): number {
  let n = section.rules.filter((r) => getRule(config, r.ref).enabled).length;
  if (section.keyCounts && config.keyCounts.length > 0) n += 1;
  return n;
}

/** A typed number: text that is not a number, or an empty input, gives 0. */
export function parseRuleNumber(text: string): number {
  if (text.trim() === '') return 0;
  const n = Number(text);
  return Number.isFinite(n) ? n : 0;
}

/** Which of an enabled rule's numbers make the settings save refuse it: the larger of `value` and
 * `maxValue` above the limit, whatever the operator (a max left from an earlier "between" counts,
 * and is then told on the value, the one field shown). */
export function overLimit(spec: RuleSpec, r: CountRule): { value: boolean; maxValue: boolean } {
  const max = r.enabled && r.maxValue !== null && r.maxValue > spec.limit;
  const between = r.op === 'between';
  return {
    value: r.enabled && (r.value > spec.limit || (max && !between)),
    maxValue: max && between,
  };
}

export function ruleSentence(label: string, r: CountRule, limit = Infinity): string {
  if (!r.enabled) return `${label} is not restricting replay matching.`;
  const upper = r.maxValue === null ? r.value : r.maxValue;
  if (Math.max(r.value, upper) > limit) return `${label} is above the supported safety limit of ${limit}.`;
  if (r.op === 'between') return `${label} must be between ${r.value} and ${upper}.`;
  const words = OPERATORS.find((o) => o.op === r.op)?.words ?? 'exactly';
  return `${label} must be ${words} ${r.value}.`;
}
