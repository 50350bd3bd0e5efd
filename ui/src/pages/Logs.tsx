import { useLayoutEffect, useRef } from 'preact/hooks';
import { focusWithRing } from '../components/focus';
import { Button, Card } from '../components/ui';
import { CloseIcon, FolderIcon, TerminalIcon } from '../components/icons';
import type { PageProps } from './props';
import { CopyableField } from '../components/CopyableField';

/** Where the logs folder is, for a desktop on which no file manager has said it opened it. */
function LogsFolderPath({ path, onClose }: { path: string; onClose: () => void }) {
  return (
    <div class="folder-fallback" role="status">
      <div class="folder-fallback-head">
        <span>{LOGS_FOLDER_TEXT}</span>
        <button type="button" class="btn btn-ghost btn-icon" aria-label="Close" title="Close" onClick={onClose}>
          <CloseIcon size={16} />
        </button>
      </div>
      <CopyableField value={path} label="Logs folder" what="path" copyLabel="Copy path" />
    </div>
  );
}

export const LOGS_FOLDER_TEXT = 'No file manager has confirmed it opened the logs folder. It is here:';

/** The log view opens at the newest line and follows new lines while it is scrolled to the end. */
function useFollowEnd(view: { current: HTMLElement | null }, lines: string[]) {
  const atEnd = useRef(true);
  useLayoutEffect(() => {
    const el = view.current;
    if (el && atEnd.current) el.scrollTop = el.scrollHeight;
  }, [lines]);
  return () => {
    const el = view.current;
    if (el) atEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight < 4;
  };
}

export function LogsPage({ state, snapshot, ctl }: PageProps) {
  const logs = snapshot.logs ?? [];
  const view = useRef<HTMLPreElement>(null);
  const onScroll = useFollowEnd(view, logs);
  const closeFolder = () => {
    ctl.dismissLogsFolderFallback();
    // Back to the button that showed the box.
    const button = document.querySelector<HTMLElement>('.logs-open');
    if (button) focusWithRing(button);
  };
  return (
    <div class="stack">
      <Card
        title="Runtime logs"
        icon={<TerminalIcon />}
        actions={
          <Button kind="secondary" class="logs-open" icon={<FolderIcon />} onClick={() => void ctl.openLogsDir()}>
            Open logs folder
          </Button>
        }
      >
        {state.logsFolderFallback !== null && (
          <LogsFolderPath path={state.logsFolderFallback} onClose={closeFolder} />
        )}
        <pre class="log-view" tabIndex={0} aria-label="Log lines" ref={view} onScroll={onScroll}>
          {logs.length === 0 ? 'No logs yet.' : logs.join('\n')}
        </pre>
      </Card>
    </div>
  );
}
