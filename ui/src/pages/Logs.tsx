import { Button, Card } from '../components/ui';
import { FolderIcon, TerminalIcon } from '../components/icons';
import type { PageProps } from './props';

export function LogsPage({ snapshot, ctl }: PageProps) {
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
        <pre class="log-view" tabIndex={0} aria-label="Log lines">
          {logs.length === 0 ? 'No logs yet.' : logs.join('\n')}
        </pre>
      </Card>
    </div>
  );
}
