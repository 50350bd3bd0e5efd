import type { WorkerStats } from '../types';
import type { Tone } from '../components/ui';
import { fixed } from '../logic/format';

/** Compliance tone: ok/grace good, behind warn, inactive bad, otherwise neutral. */
export function complianceTone(stats: WorkerStats | null): Tone {
  const status = stats?.compliance?.status;
  if (status === 'ok' || status === 'grace') return 'good';
  if (status === 'behind') return 'warn';
  if (status === 'inactive') return 'bad';
  return 'neutral';
}

export function activeHours(stats: WorkerStats | null): string {
  const c = stats?.compliance;
  return c ? fixed(c.activeSecondsThisWeek / 3600, 1) : '0.0';
}

export function requiredHours(stats: WorkerStats | null): string {
  const c = stats?.compliance;
  return c ? fixed(c.requiredSecondsPerWeek / 3600, 0) : '30';
}
