// The replay filter editor of the Auto Renderer page.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import type { AutoRendererConfig, CountRuleOp } from '../types';
import {
  FILTER_SECTIONS,
  KEY_COUNT_CHOICES,
  OPERATORS,
  activeCount,
  getRule,
  keyCountSentence,
  overLimit,
  ruleSentence,
  setRuleMember,
  toggleKeyCount,
  type FilterSection,
  type RuleSpec,
} from '../logic/filters';
import { ChevronDownIcon, ChevronRightIcon } from './icons';
import { Checkbox, NumberField, Pill } from './ui';

type Change = (change: (config: AutoRendererConfig) => AutoRendererConfig) => void;

/** The settings not saved, by field, with the reason (the page's marks). */
type Unsaved = Record<string, string>;

/** The settings field a rule is saved in: judgments are one field. */
function ruleField(spec: RuleSpec): string {
  return spec.ref.kind === 'rule' ? `autoRenderer.${spec.ref.key}` : 'autoRenderer.judgmentRules';
}

function KeyCountCard({ config, onChange }: { config: AutoRendererConfig; onChange: Change }) {
  return (
    <div class="rule-card keycount-card">
      <span class="caps-caption">Key count</span>
      <div class="chips" role="group" aria-label="Key count">
        {KEY_COUNT_CHOICES.map((count) => {
          const chosen = config.keyCounts.includes(count);
          return (
            <button
              type="button"
              key={count}
              class={chosen ? 'chip chip-on' : 'chip'}
              aria-pressed={chosen}
              onClick={() => onChange((c) => ({ ...c, keyCounts: toggleKeyCount(c.keyCounts, count) }))}
            >
              {count}K
            </button>
          );
        })}
      </div>
      <p class="rule-sentence">{keyCountSentence(config.keyCounts)}</p>
    </div>
  );
}

function RuleCard({ spec, config, unsaved, onChange }: { spec: RuleSpec; config: AutoRendererConfig; unsaved: Unsaved; onChange: Change }) {
  const rule = getRule(config, spec.ref);
  const off = !rule.enabled;
  const over = overLimit(spec, rule);
  // A value above the limit that differs from the stored one is not saved, and says so.
  const notSaved = (over.value || over.maxValue) && unsaved[ruleField(spec)] !== undefined;
  const sentence = ruleSentence(spec.label, rule, spec.limit);
  const sentenceId = `rule-sentence-${spec.ref.key}`;
  return (
    <div class={rule.enabled ? 'rule-card rule-on' : 'rule-card'} data-rule={spec.label}>
      <div class="rule-controls">
        <Checkbox
          label={spec.label}
          checked={rule.enabled}
          onChange={(checked) => onChange((c) => setRuleMember(c, spec.ref, 'enabled', checked))}
        />
        <div class={rule.op === 'between' ? 'rule-inputs rule-between' : 'rule-inputs'}>
          <select
            class="field"
            aria-label={`${spec.label} operator`}
            disabled={off}
            value={rule.op}
            onChange={(e: JSX.TargetedEvent<HTMLSelectElement, Event>) => {
              const op = e.currentTarget.value as CountRuleOp;
              onChange((c) => setRuleMember(c, spec.ref, 'op', op));
            }}
          >
            {OPERATORS.map((o) => (
              <option key={o.op} value={o.op}>
                {o.label}
              </option>
            ))}
          </select>
          <NumberField
            ariaLabel={`${spec.label} value`}
            step={spec.step}
            disabled={off}
            invalid={over.value}
            describedBy={sentenceId}
            value={rule.value}
            onChange={(value) => onChange((c) => setRuleMember(c, spec.ref, 'value', value))}
          />
          {rule.op === 'between' && (
            <NumberField
              ariaLabel={`${spec.label} max value`}
              step={spec.step}
              disabled={off}
              invalid={over.maxValue}
              describedBy={sentenceId}
              value={rule.maxValue === null ? rule.value : rule.maxValue}
              onChange={(value) => onChange((c) => setRuleMember(c, spec.ref, 'maxValue', value))}
            />
          )}
        </div>
      </div>
      <p
        id={sentenceId}
        class={over.value || over.maxValue ? 'rule-sentence rule-sentence-invalid' : 'rule-sentence'}
      >
        {notSaved ? `Not saved: ${sentence}` : sentence}
      </p>
    </div>
  );
}

function Section({
  section,
  config,
  open,
  onToggle,
  unsaved,
  onChange,
}: {
  section: FilterSection;
  config: AutoRendererConfig;
  unsaved: Unsaved;
  open: boolean;
  onToggle: () => void;
  onChange: Change;
}) {
  const n = activeCount(config, section);
  const bodyId = `filter-section-${section.id}`;
  return (
    <div class={open ? 'filter-section open' : 'filter-section'}>
      <button type="button" class="section-head" aria-expanded={open} aria-controls={bodyId} onClick={onToggle}>
        {open ? <ChevronDownIcon /> : <ChevronRightIcon />}
        <span class="section-title">{section.title}</span>
        <Pill tone={n > 0 ? 'good' : 'neutral'}>{`${n} active`}</Pill>
      </button>
      {open && (
        <div class="section-body" id={bodyId}>
          {section.keyCounts && <KeyCountCard config={config} onChange={onChange} />}
          {section.rules.map((spec) => (
            <RuleCard key={spec.label} spec={spec} config={config} unsaved={unsaved} onChange={onChange} />
          ))}
        </div>
      )}
    </div>
  );
}

export function FilterEditor({ config, unsaved = {}, onChange }: { config: AutoRendererConfig; unsaved?: Unsaved; onChange: Change }) {
  // Open state lives with the page: all sections closed whenever the page is opened.
  const [open, setOpen] = useState<Record<string, boolean>>({});
  return (
    <div class="filter-editor">
      {FILTER_SECTIONS.map((section) => (
        <Section
          key={section.id}
          section={section}
          config={config}
          open={Boolean(open[section.id])}
          onToggle={() => setOpen((o) => ({ ...o, [section.id]: !o[section.id] }))}
          unsaved={unsaved}
          onChange={onChange}
        />
      ))}
    </div>
  );
}
