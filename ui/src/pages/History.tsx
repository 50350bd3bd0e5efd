import { Card, Pill, Row } from '../components/ui';
import { AlertIcon, HistoryIcon, ListIcon } from '../components/icons';
import { fixed, localTime } from '../logic/format';
import type { WorkerHistoryEntry } from '../types';
import type { PageProps } from './props';
import { activeHours, complianceTone } from './shared';

function workerTime(entry: WorkerHistoryEntry): string {
  const stamp = entry.completedAt || entry.startedAt || entry.queuedAt;
  return stamp ? localTime(stamp) : 'Pending';
}

function workerDetail(entry: WorkerHistoryEntry): string {
  const what = entry.difficulty || entry.replayName || entry.id;
  const duration =
    typeof entry.durationMs === 'number' && entry.durationMs !== 0 ? `| ${fixed(entry.durationMs / 1000, 0)}s` : '';
  return `${what} ${duration}`;
}

export function HistoryPage({ state, snapshot }: PageProps) {
  const stats = state.workerStats;
  const completed = stats?.jobsCompleted ?? 0;
  const failed = stats?.jobsFailed ?? 0;
  const renderHours = stats ? fixed(stats.totalRenderTimeSeconds / 3600, 1) : '0.0';
  return (
    <div class="grid-2">
      <Card title="Worker replay history" icon={<HistoryIcon />}>
        <div class="pills">
          <Pill tone={complianceTone(stats)}>{`${activeHours(stats)}h active this week`}</Pill>
          <Pill tone="good">{`${completed} completed`}</Pill>
          <Pill tone={failed > 0 ? 'warn' : 'neutral'}>{`${failed} failed`}</Pill>
          <Pill tone="neutral">{`${renderHours}h render time`}</Pill>
        </div>
        {state.workerHistory.length === 0 ? (
          <p class="empty">No worker jobs rendered by this PC yet.</p>
        ) : (
          <div class="rows rows-timed">
            {state.workerHistory.map((entry) => (
              <Row
                key={entry.id}
                lead={<span class="row-time">{workerTime(entry)}</span>}
                title={entry.title}
                detail={workerDetail(entry)}
                trail={
                  <Pill tone={entry.status === 'FAILED' ? 'bad' : 'neutral'}>
                    {String(entry.status ?? '').toLowerCase()}
                  </Pill>
                }
              />
            ))}
          </div>
        )}
      </Card>
      <Card title="Local app events" icon={<ListIcon />}>
        {snapshot.runtime.historySetAside && (
          <div class="warning-box" role="note">
            <AlertIcon />
            <span>
              Part of the history file could not be read. The file was kept as {snapshot.runtime.historySetAside}; the
              events that could be read are listed below. Open that file to recover the rest by hand, or delete it.
            </span>
          </div>
        )}
        {snapshot.history.length === 0 ? (
          <p class="empty">No local events yet.</p>
        ) : (
          <div class="rows rows-timed">
            {snapshot.history.map((entry) => (
              <Row
                key={entry.id}
                lead={<span class="row-time">{localTime(entry.timestamp)}</span>}
                title={entry.title}
                detail={entry.detail}
                trail={<Pill tone={entry.status === 'failed' ? 'bad' : 'neutral'}>{entry.status}</Pill>}
              />
            ))}
          </div>
        )}
      </Card>
    </div>
  );
}
