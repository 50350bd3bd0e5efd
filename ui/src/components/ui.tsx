// Building blocks shared by the pages.
import type { ComponentChildren, JSX } from 'preact';
import { useReducer, useRef, useState } from 'preact/hooks';
import { clampPercent } from '../logic/format';
import { parseRuleNumber } from '../logic/filters';

export type Tone = 'good' | 'warn' | 'bad' | 'neutral';

export function Card(props: {
  title?: string;
  icon?: ComponentChildren;
  wide?: boolean;
  class?: string;
  actions?: ComponentChildren;
  children?: ComponentChildren;
  label?: string;
}) {
  const cls = ['card', props.wide ? 'card-wide' : '', props.class ?? ''].filter(Boolean).join(' ');
  return (
    <section class={cls} aria-label={props.label ?? props.title}>
      {props.title !== undefined && (
        <div class="card-title">
          {props.icon && <span class="card-icon">{props.icon}</span>}
          <h3>{props.title}</h3>
          {props.actions && <div class="card-actions">{props.actions}</div>}
        </div>
      )}
      {props.children}
    </section>
  );
}

export function Metric(props: { icon: ComponentChildren; label: string; value: string; tone?: Tone }) {
  return (
    <div class="metric">
      <span class="metric-icon">{props.icon}</span>
      <div class="metric-text">
        <span class="metric-label">{props.label}</span>
        <strong class={props.tone === 'good' ? 'metric-value tone-good-text' : 'metric-value'}>{props.value}</strong>
      </div>
    </div>
  );
}

export function Pill(props: { tone?: Tone; children: ComponentChildren }) {
  return <span class={`pill pill-${props.tone ?? 'neutral'}`}>{props.children}</span>;
}

export function ProgressBar(props: { percent: unknown; label?: string }) {
  const percent = clampPercent(props.percent);
  return (
    <div
      class="progress"
      role="progressbar"
      aria-label={props.label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent}
    >
      <div class="progress-fill" style={{ width: `${percent}%` }} />
    </div>
  );
}

type ButtonKind = 'primary' | 'secondary' | 'ghost' | 'danger';

export function Button(props: {
  kind?: ButtonKind;
  icon?: ComponentChildren;
  disabled?: boolean;
  onClick?: () => void;
  children?: ComponentChildren;
  wide?: boolean;
  title?: string;
  ariaLabel?: string;
  /** The id of the text that says why the button is disabled, say. */
  describedBy?: string;
  class?: string;
}) {
  const cls = ['btn', `btn-${props.kind ?? 'secondary'}`, props.wide ? 'btn-wide' : '', props.class ?? '']
    .filter(Boolean)
    .join(' ');
  const ref = useRef<HTMLButtonElement>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  // A button disabled while it has the focus (its own action now runs: "Start", "Check again")
  // keeps it, marked disabled for assistive technology, until the focus moves on: a disabled
  // element would drop the focus to the page's body, and the next Tab would start over from the
  // top. It answers no click meanwhile.
  // Its ring is drawn meanwhile, as for any focus that the page kept or moved.
  const holdsFocus = props.disabled === true && ref.current !== null && ref.current === document.activeElement;
  return (
    <button
      ref={ref}
      type="button"
      class={holdsFocus ? `${cls} focus-ring` : cls}
      disabled={props.disabled === true && !holdsFocus}
      aria-disabled={holdsFocus ? true : undefined}
      title={props.title}
      aria-label={props.ariaLabel}
      aria-describedby={props.describedBy}
      onClick={() => {
        if (!props.disabled) props.onClick?.();
      }}
      onBlur={() => {
        if (props.disabled) redraw(0);
      }}
    >
      {props.icon}
      {props.children !== undefined && <span>{props.children}</span>}
    </button>
  );
}

/**
 * A number input bound to a numeric value. While the user types, the typed
 * text is kept as long as it reads as the held value (so "1." or "" stay on
 * screen); otherwise the held value is shown.
 */
export function NumberField(props: {
  value: number;
  step: number;
  disabled?: boolean;
  /** Marked as a number the settings would refuse. */
  invalid?: boolean;
  /** The element that says what the number means (or what is wrong with it). */
  describedBy?: string;
  ariaLabel: string;
  onChange: (value: number) => void;
}) {
  const [draft, setDraft] = useState<string | null>(null);
  const shown = draft !== null && parseRuleNumber(draft) === props.value ? draft : String(props.value);
  return (
    <input
      type="number"
      class={props.invalid ? 'field field-invalid' : 'field'}
      aria-invalid={props.invalid ? true : undefined}
      aria-describedby={props.describedBy}
      min={0}
      step={props.step}
      disabled={props.disabled}
      aria-label={props.ariaLabel}
      value={shown}
      onInput={(e: JSX.TargetedEvent<HTMLInputElement, Event>) => {
        const text = e.currentTarget.value;
        setDraft(text);
        props.onChange(parseRuleNumber(text));
      }}
      onBlur={() => setDraft(null)}
    />
  );
}

export function Checkbox(props: {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  /** The element that says more about the choice. */
  describedBy?: string;
}) {
  return (
    <label class="check">
      <input
        type="checkbox"
        aria-describedby={props.describedBy}
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e: JSX.TargetedEvent<HTMLInputElement, Event>) => props.onChange(e.currentTarget.checked)}
      />
      <span class="check-box" aria-hidden="true" />
      <span class="check-label">{props.label}</span>
    </label>
  );
}

export function Row(props: { lead?: ComponentChildren; title: ComponentChildren; detail?: ComponentChildren; trail?: ComponentChildren }) {
  return (
    <div class="row">
      {props.lead !== undefined && <span class="row-lead">{props.lead}</span>}
      <div class="row-main">
        <strong class="row-title">{props.title}</strong>
        {props.detail !== undefined && <span class="row-detail">{props.detail}</span>}
      </div>
      {props.trail !== undefined && <span class="row-trail">{props.trail}</span>}
    </div>
  );
}
