import type { JSX } from 'preact';
import { Button, Card, Pill, ProgressBar } from '../components/ui';
import {
  ChipIcon,
  GaugeIcon,
  PlugIcon,
  SignalIcon,
  TrashIcon,
  UnplugIcon,
} from '../components/icons';
import { benchmarkChecks, benchmarkVerdict } from '../logic/benchmark';
import { fixed } from '../logic/format';
import { benchmarkPasses, isRegistered, NAME_LIMIT, reconnectWaits } from '../logic/settings';
import { selectPrefilled } from '../components/focus';
import type { BenchmarkResult } from '../types';
import { knownBenchmark, type PageProps } from './props';
import { activeHours, complianceTone, requiredHours } from './shared';

function Measure(props: { label: string; value: string; detail: string; holds: boolean | null }) {
  const cls = props.holds === null ? 'measure-value' : props.holds ? 'measure-value tone-good-text' : 'measure-value tone-warn-text';
  return (
    <div class="measure">
      <span class="measure-label">{props.label}</span>
      <strong class={cls}>{props.value}</strong>
      <span class="measure-detail">{props.detail}</span>
    </div>
  );
}

export function ResultView({ result, registered }: { result: BenchmarkResult; registered: boolean }) {
  const checks = benchmarkChecks(result);
  const passed = benchmarkPasses(result);
  return (
    <div class="result-view">
      <div class="pills">
        <Pill tone={passed ? 'good' : 'warn'}>{passed ? 'benchmark passed' : 'requirements not met'}</Pill>
        {registered && <Pill tone="good">already registered</Pill>}
      </div>
      <div class="measures">
        <Measure
          label="Render obtained"
          value={`${fixed(result.renderTimeMs / 1000, 1)}s`}
          detail={`limit ${fixed(result.maxRenderMs / 1000, 0)}s`}
          holds={checks.render}
        />
        <Measure
          label="Download obtained"
          value={`${fixed(result.downloadMbps, 1)} Mbps`}
          detail={`min ${fixed(result.minMbps, 0)} Mbps`}
          holds={checks.download}
        />
        <Measure
          label="Upload obtained"
          value={`${fixed(result.uploadMbps, 1)} Mbps`}
          detail={`min ${fixed(result.minUploadMbps, 0)} Mbps`}
          holds={checks.upload}
        />
        <Measure label="Latency" value={`${result.latencyMs}ms`} detail={result.benchmarkSource} holds={true} />
      </div>
      <p class="line">
        <strong>{result.gpuName}</strong>
      </p>
      <p class="line muted">{benchmarkVerdict(result)}</p>
    </div>
  );
}

export const RECONNECT_TEXT =
  'The connection ended; Pylo connects again on its own, waiting up to 5 minutes between attempts.';

export function ServerWorkerPage({ state, snapshot, ctl }: PageProps) {
  const runtime = snapshot.runtime;
  const signedIn = runtime.isAuthenticated;
  const stats = state.workerStats;
  const registered = isRegistered(stats, snapshot);
  const free = state.freeSlots;
  const total = stats?.slotsTotal ?? 5;
  const known = knownBenchmark(state, snapshot);
  const progress = runtime.benchmark;
  const benchmarkRunning = progress !== null && progress !== undefined && (progress.phase !== 'done' || !known);
  const benchmarkDisabled = !signedIn || (free === 0 && !registered);
  // While connected the step to offer is disconnecting.
  const connected = runtime.workerStatus === 'connected';
  const waiting = reconnectWaits(snapshot);
  const nameUnsaved = state.unsaved.serverName;
  // Why the buttons below are disabled, said beside them.
  const reason = !signedIn
    ? 'Log in to benchmark, connect or remove this PC.'
    : !registered
      ? 'This PC is not registered, so there is nothing to remove.'
      : null;
  return (
    <div class="grid-2">
      <Card title="Public worker" icon={<ChipIcon />}>
        <div class="pills">
          <Pill tone={runtime.workerStatus === 'connected' ? 'good' : 'neutral'}>{String(runtime.workerStatus)}</Pill>
          {waiting && <Pill tone="warn">waiting to reconnect</Pill>}
          <Pill tone={registered ? 'good' : 'warn'}>{registered ? 'registered' : 'not registered'}</Pill>
          {free === null ? (
            <Pill tone="neutral">slots unknown</Pill>
          ) : (
            <Pill tone={free > 0 ? 'good' : 'warn'}>{`${free}/${total} slots`}</Pill>
          )}
          <Pill tone={complianceTone(stats)}>{`${activeHours(stats)}/${requiredHours(stats)}h weekly`}</Pill>
        </div>
        <label class="field-group">
          <span class="field-label">Renderer name</span>
          <input
            type="text"
            class={nameUnsaved !== undefined ? 'field field-unsaved' : 'field'}
            value={state.rendererName}
            spellcheck={false}
            aria-invalid={nameUnsaved !== undefined ? true : undefined}
            aria-describedby="renderer-name-hint renderer-name-note"
            {...selectPrefilled(state.working?.serverName === '')}
            onInput={(e: JSX.TargetedEvent<HTMLInputElement, Event>) => ctl.setRendererName(e.currentTarget.value)}
            onBlur={() => ctl.commitRendererName()}
            onKeyDown={(e: KeyboardEvent) => {
              if (e.key === 'Enter' && !e.isComposing) ctl.commitRendererName();
            }}
          />
          <span class="field-hint" id="renderer-name-hint">{`${state.rendererName.length}/${NAME_LIMIT} characters`}</span>
          {/* The note's line is always held, so that a refusal moves nothing below it. */}
          <span class="field-note-bad field-note-held" id="renderer-name-note" title={nameUnsaved}>
            {nameUnsaved !== undefined ? `Not saved: ${nameUnsaved}` : ''}
          </span>
        </label>
        {waiting && (
          <p class="line muted" role="status">
            {RECONNECT_TEXT}
          </p>
        )}
        <div class="button-row">
          <Button kind="secondary" icon={<SignalIcon />} onClick={() => void ctl.checkSlots()}>
            Check slots
          </Button>
          <Button
            kind="secondary"
            icon={<GaugeIcon />}
            disabled={benchmarkDisabled}
            describedBy={!signedIn ? 'worker-reason' : undefined}
            onClick={() => void ctl.prepareBenchmark()}
          >
            Benchmark
          </Button>
        </div>
        <div class="button-row button-row-fill">
          <Button
            kind={connected ? 'secondary' : 'primary'}
            icon={<PlugIcon />}
            disabled={!signedIn}
            describedBy={!signedIn ? 'worker-reason' : undefined}
            onClick={() => void ctl.connectWorker()}
          >
            Connect
          </Button>
          <Button
            kind={connected ? 'primary' : 'secondary'}
            icon={<UnplugIcon />}
            disabled={!signedIn}
            describedBy={!signedIn ? 'worker-reason' : undefined}
            onClick={() => void ctl.disconnectWorker()}
          >
            Disconnect
          </Button>
          <Button
            kind="danger"
            icon={<TrashIcon />}
            disabled={!signedIn || !registered}
            describedBy={reason !== null ? 'worker-reason' : undefined}
            onClick={() => void ctl.removeServer()}
          >
            Remove
          </Button>
        </div>
        {reason !== null && (
          <p class="line muted" id="worker-reason">
            {reason}
          </p>
        )}
      </Card>
      <Card title="Benchmark result" icon={<GaugeIcon />}>
        {benchmarkRunning && progress ? (
          <div class="bench-progress">
            <ProgressBar percent={progress.percent} label="Benchmark progress" />
            <p class="line muted">{progress.message}</p>
          </div>
        ) : known ? (
          <ResultView result={known} registered={registered} />
        ) : (
          <p class="empty">Run benchmark to validate this PC before contributing render capacity.</p>
        )}
      </Card>
    </div>
  );
}

