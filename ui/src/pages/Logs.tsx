import { useRef, useState } from 'preact/hooks';
import { Button, Card } from '../components/ui';
import { CloseIcon, FolderIcon, TerminalIcon } from '../components/icons';
import type { PageProps } from './props';

/** Puts the text on the clipboard: through the clipboard interface where the page may use it, else
 * by copying the selected field. */
async function copyText(text: string, field: HTMLInputElement | null): Promise<boolean> {
  try {
    if (navigator.clipboard) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // Not allowed here: the selection below.
  }
  if (!field) return false;
  field.focus();
  field.select();
  try {
    return document.execCommand('copy');
  } catch {
    return false;
  }
}

/** Where the logs folder is, for a desktop on which no file manager opened it. */
function LogsFolderPath({ path, onClose }: { path: string; onClose: () => void }) {
  const field = useRef<HTMLInputElement>(null);
  const [copied, setCopied] = useState<boolean | null>(null);
  return (
    <div class="folder-fallback" role="status">
      <div class="folder-fallback-head">
        <span>No file manager opened the logs folder. It is here:</span>
        <button type="button" class="btn btn-ghost btn-icon" aria-label="Close" title="Close" onClick={onClose}>
          <CloseIcon size={16} />
        </button>
      </div>
      <div class="field-with-button">
        <input
          ref={field}
          type="text"
          class="field field-mono"
          readOnly
          value={path}
          aria-label="Logs folder"
          onFocus={(e) => e.currentTarget.select()}
        />
        <Button kind="secondary" onClick={() => void copyText(path, field.current).then(setCopied)}>
          {copied ? 'Copied' : 'Copy path'}
        </Button>
      </div>
      {copied === false && <span class="note">Select the path and copy it with Ctrl+C.</span>}
    </div>
  );
}

export function LogsPage({ state, snapshot, ctl }: PageProps) {
  const logs = snapshot.logs ?? [];
  return (
    <div class="stack">
      <Card
        title="Runtime logs"
        icon={<TerminalIcon />}
        actions={
          <Button kind="secondary" icon={<FolderIcon />} onClick={() => void ctl.openLogsDir()}>
            Open logs folder
          </Button>
        }
      >
        {state.logsFolderFallback !== null && (
          <LogsFolderPath path={state.logsFolderFallback} onClose={() => ctl.dismissLogsFolderFallback()} />
        )}
        <pre class="log-view" tabIndex={0} aria-label="Log lines">
          {logs.length === 0 ? 'No logs yet.' : logs.join('\n')}
        </pre>
      </Card>
    </div>
  );
}
