// A read-only text the user may need elsewhere (a release page's address, a folder's path).
import type { ComponentChildren } from 'preact';
import { useRef, useState } from 'preact/hooks';
import { copyText } from './clipboard';
import { Button } from './ui';

/** The text in a read-only field, selected whole when focused, with a button that copies it and a
 * line that says whether it was copied or how to copy it by hand. `children`: buttons of the
 * caller's own, put before the copy button. */
export function CopyableField(props: {
  value: string;
  /** The field's name, or the id of the element that names it. */
  label?: string;
  labelledBy?: string;
  /** What the text is, in the copy's line: "address", "path". */
  what: string;
  copyLabel: string;
  children?: ComponentChildren;
}) {
  const field = useRef<HTMLInputElement>(null);
  const [copied, setCopied] = useState<boolean | null>(null);
  return (
    <>
      <div class="field-with-button">
        <input
          ref={field}
          type="text"
          class="field field-mono"
          readOnly
          value={props.value}
          aria-label={props.label}
          aria-labelledby={props.labelledBy}
          onFocus={(e) => e.currentTarget.select()}
        />
        {props.children}
        <Button kind="secondary" onClick={() => void copyText(props.value, field.current).then(setCopied)}>
          {props.copyLabel}
        </Button>
      </div>
      <span class="field-hint" role="status">
        {copied === true ? `The ${props.what} is on the clipboard.` : ''}
        {copied === false ? `Select the ${props.what} and press Ctrl+C to copy it.` : ''}
      </span>
    </>
  );
}
