import type { Controller, UiState } from '../logic/controller';
import type { AppState, BenchmarkResult, WorkingSettings } from '../types';

/** What the root view hands each page: the held state, the snapshot, the working settings and the flows. */
export interface PageProps {
  state: UiState;
  snapshot: AppState;
  working: WorkingSettings;
  ctl: Controller;
}

/** The known benchmark result: the interface's last benchmark, else the snapshot's. */
export function knownBenchmark(state: UiState, snapshot: AppState): BenchmarkResult | null {
  return state.lastBenchmark ?? snapshot.runtime.lastBenchmark ?? null;
}
