import { dashboardBenchmarkLine } from '../logic/benchmark';
import { Button, Card, Metric } from '../components/ui';
import { GaugeIcon, MonitorPlayIcon, PlayIcon, PulseIcon, ChipIcon, StopIcon } from '../components/icons';
import { knownBenchmark, type PageProps } from './props';

export function DashboardPage({ state, snapshot, ctl }: PageProps) {
  const runtime = snapshot.runtime;
  const running = runtime.watcherStatus === 'running';
  const latest = snapshot.history[0];
  const benchmark = knownBenchmark(state, snapshot);
  // The benchmark needs the service's session; signed out it could only fail.
  const signedIn = runtime.isAuthenticated;
  return (
    <div class="grid-2 grid-dash">
      <Card label="Auto Renderer status" class="card-dash">
        <Metric
          icon={<MonitorPlayIcon size={22} />}
          label="Auto Renderer"
          value={String(runtime.watcherStatus)}
          tone={running ? 'good' : 'neutral'}
        />
        <div class="button-row">
          <Button kind="primary" icon={<PlayIcon />} disabled={running} onClick={() => void ctl.startWatcher()}>
            Start
          </Button>
          <Button kind="secondary" icon={<StopIcon />} disabled={!running} onClick={() => void ctl.stopWatcher()}>
            Stop
          </Button>
        </div>
      </Card>
      <Card label="Worker status" class="card-dash">
        <Metric
          icon={<ChipIcon size={22} />}
          label="Worker"
          value={String(runtime.workerStatus)}
          tone={runtime.workerStatus === 'connected' ? 'good' : 'neutral'}
        />
        <p class="line muted">{runtime.rendererInstalled ? 'Renderer: ready' : 'Renderer: not downloaded'}</p>
        <Button
          kind="secondary"
          wide
          icon={<GaugeIcon />}
          disabled={!signedIn}
          describedBy={signedIn ? undefined : 'benchmark-reason'}
          onClick={() => void ctl.prepareBenchmark()}
        >
          Run benchmark
        </Button>
        {!signedIn && (
          <p class="line muted" id="benchmark-reason">
            Log in to run the benchmark.
          </p>
        )}
      </Card>
      <Card label="Latest local event" class="card-dash" wide>
        <Metric icon={<PulseIcon size={22} />} label="Latest" value={latest ? latest.status : 'empty'} />
        <p class="line">{latest ? latest.title : 'No local events yet'}</p>
        {benchmark && <p class="line muted">{dashboardBenchmarkLine(benchmark)}</p>}
      </Card>
    </div>
  );
}
