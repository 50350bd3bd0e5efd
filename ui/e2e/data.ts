// Realistic records played by the stand-in bridge.
import { autoRenderer, benchmark, config, rule, snapshot, stats } from '../src/test/fixtures';
import type { AppState, BenchmarkDownloadPlan, WorkerHistoryEntry } from '../src/types';
import type { Answer, Seed } from './harness';

export { benchmark, stats };

/** The window's minimum (760 x 640), a mid size and the default (1180 x 760). */
export const WINDOW_SIZES = [
  { width: 760, height: 640 },
  { width: 1000, height: 700 },
  { width: 1180, height: 760 },
];

/** A large desktop window. */
export const LARGE = { width: 1600, height: 1000 };

/** Every size the interface is tried at. */
export const ALL_SIZES = [...WINDOW_SIZES, LARGE];

const logLines = [
  '2026-03-14T18:02:11Z Pylo Desktop Client started',
  '2026-03-14T18:02:12Z Desktop session refreshed',
  '2026-03-14T18:02:13Z Renderer status refreshed: registered',
  '2026-03-14T18:03:40Z Auto renderer watcher started on C:\\Users\\keysmash\\AppData\\Local\\osu!\\Data\\r',
  '2026-03-14T18:07:02Z Replay matched filters: keysmash - Camellia - Ghost (4K Insane) 97.84%',
  '2026-03-14T18:07:05Z Uploaded beatmap set 1483921 (12.41 MiB)',
  '2026-03-14T18:07:06Z Render job 7c1e4b2a queued',
  '2026-03-14T18:12:44Z Ignored replay: not osu!mania',
  '2026-03-14T18:20:01Z Settings saved',
];

export function richSnapshot(over: Parameters<typeof snapshot>[0] = {}): AppState {
  const base = snapshot({
    ...over,
    config: {
      username: 'keysmash',
      userAvatarUrl: '/__test/avatar.png',
      serverName: 'Desk PC',
      isServer: true,
      registeredUserId: 'u-1',
      discordLinked: false,
      autoRenderer: autoRenderer({
        keyCounts: [4, 7],
        accuracyRule: rule({ enabled: true, op: 'gte', value: 96.5 }),
        bpmRule: rule({ enabled: true, op: 'between', value: 150, maxValue: 220 }),
        selectedPresetId: 'preset-clean',
        selectedSkinId: 'skin-arrow',
      }),
      ...over.config,
    },
    runtime: {
      watcherStatus: 'running',
      workerStatus: 'connected',
      osuStableRoot: 'C:\\Users\\keysmash\\AppData\\Local\\osu!',
      replayDir: 'C:\\Users\\keysmash\\AppData\\Local\\osu!\\Data\\r',
      stableReplayDir: 'C:\\Users\\keysmash\\AppData\\Local\\osu!\\Replays',
      songsDir: 'C:\\Users\\keysmash\\AppData\\Local\\osu!\\Songs',
      lastAutoRendererEvent: {
        replayName: 'keysmash - Camellia - Ghost [4K Insane] (2026-03-14) OsuMania.osr',
        title: 'Render started for Camellia - Ghost',
        detail: '4K | 1843 notes | 97.84% | 812x | 412.6pp',
        status: 'started',
      },
      lastBenchmark: benchmark(),
      ...over.runtime,
    },
    history: over.history ?? [
      {
        id: 'a1b2c3d4-0000-4000-8000-000000000001',
        timestamp: '2026-03-14T18:07:06Z',
        kind: 'render',
        title: 'Render started for Camellia - Ghost',
        detail: '4K | 1843 notes | 97.84% | 812x',
        status: 'started',
        url: null,
      },
      {
        id: 'a1b2c3d4-0000-4000-8000-000000000002',
        timestamp: '2026-03-14T17:55:40Z',
        kind: 'auto-replay',
        title: 'Replay ignored',
        detail: 'Ignored because the replay is not osu!mania.',
        status: 'ignored',
        url: null,
      },
      {
        id: 'a1b2c3d4-0000-4000-8000-000000000003',
        timestamp: '2026-03-14T17:40:02Z',
        kind: 'auto-render',
        title: 'Auto render failed',
        detail: 'api error: upload rejected (413)',
        status: 'failed',
        url: null,
      },
    ],
    logs: over.logs ?? logLines,
  });
  return base;
}

export const workerHistory: WorkerHistoryEntry[] = [
  {
    id: 'job-1',
    status: 'COMPLETED',
    replayName: 'player1 - xi - Blue Zenith.osr',
    title: 'xi - Blue Zenith',
    difficulty: '7K Another',
    outputSizeBytes: 48234112,
    queuedAt: '2026-03-13T10:00:00Z',
    startedAt: '2026-03-13T10:00:05Z',
    completedAt: '2026-03-13T10:02:31Z',
    durationMs: 146000,
    errorCode: null,
    errorMessage: null,
  },
  {
    id: 'job-2',
    status: 'FAILED',
    replayName: 'player2 - Camellia - Exit This Earth.osr',
    title: 'Camellia - Exit This Earth',
    difficulty: null,
    outputSizeBytes: null,
    queuedAt: '2026-03-12T21:10:00Z',
    startedAt: null,
    completedAt: null,
    durationMs: null,
    errorCode: 'RENDER_TIMEOUT',
    errorMessage: 'renderer timed out',
  },
  {
    id: 'job-3',
    status: 'QUEUED',
    replayName: null,
    title: 'Pending job',
    difficulty: null,
    queuedAt: null,
    startedAt: null,
    completedAt: null,
    durationMs: null,
  },
];

export const library = {
  presets: [
    { id: 'preset-clean', name: 'Clean 4K', isDefault: true, config: { renderConfig: { skinId: 'skin-arrow' } }, updatedAt: null },
    { id: 'preset-stream', name: 'Stream overlay', isDefault: false, config: { renderConfig: { skinId: 'skin-gone' } }, updatedAt: null },
  ],
  skins: [
    { id: 'default', name: 'Default skin', isDefault: true, sizeBytes: null, createdAt: null },
    { id: 'skin-arrow', name: 'Arrow', isDefault: false, sizeBytes: 1834000, createdAt: null },
  ],
};

export const plan: BenchmarkDownloadPlan = {
  installPath: 'C:\\Users\\keysmash\\AppData\\Local\\Pylo\\bin\\pylo.exe',
  releaseUrl: 'https://example.invalid/release',
  items: [
    { name: 'Pylo Renderer', detail: 'Renderer v2.4.1 for Windows', sizeBytes: 48_731_204, willDownload: true, status: 'download' },
    { name: 'FFmpeg and FFprobe', detail: 'Already installed in the tools folder', sizeBytes: 92_000_000, willDownload: false, status: 'local' },
    { name: 'Benchmark replay', detail: 'Replay used by the timed test render', sizeBytes: 21_504, willDownload: true, status: 'download' },
    { name: 'Benchmark mapset', detail: 'Beatmap set of the benchmark replay', willDownload: true, status: 'download' },
  ],
  totalDownloadBytes: 48_752_708,
};

export const clientUpdate = {
  currentVersion: '0.9.4',
  latestVersion: '0.10.0',
  updateAvailable: true,
  releaseUrl: null,
  downloadUrl: null,
  assetName: 'Pylo-Desktop-Client-Setup-0.10.0.exe',
  sizeBytes: 9_437_184,
  sha256: null,
  publishedAt: null,
  currentCommit: null,
  latestCommit: null,
};

export const rendererUpdate = {
  currentVersion: 'unknown',
  latestVersion: '2.5.0',
  updateAvailable: true,
  installed: true,
  customOverride: false,
  releaseUrl: null,
  assetName: 'pylo-renderer-windows-x64.exe',
  sizeBytes: 51_380_224,
  installPath: 'C:\\Users\\keysmash\\AppData\\Local\\Pylo\\bin\\pylo.exe',
};

export const noUpdate = { ...clientUpdate, updateAvailable: false, latestVersion: '0.9.4' };
export const noRendererUpdate = { ...rendererUpdate, updateAvailable: false, currentVersion: '2.5.0' };

/** The answers of a signed-in, registered PC with everything reachable. */
export function defaultAnswers(): Record<string, Answer> {
  return {
    get_worker_stats: {
      value: stats({
        registered: true,
        jobsCompleted: 128,
        jobsFailed: 3,
        totalRenderTimeSeconds: 52_380,
        slotsAvailable: 2,
        slotsTotal: 5,
        compliance: { activeSecondsThisWeek: 61_920, requiredSecondsPerWeek: 108_000, status: 'behind' },
      }),
    },
    get_worker_history: { value: workerHistory },
    get_auto_renderer_library: { value: library },
    check_client_update: { value: noUpdate },
    check_renderer_update: { value: noRendererUpdate },
    get_server_slots: { value: 2 },
    get_benchmark_download_plan: { value: plan },
    stop_watcher: { value: null },
    start_watcher: { value: null },
    connect_worker: { value: null },
    disconnect_worker: { value: null },
    open_logs_dir: { value: null },
    open_discord_invite: { value: null },
  };
}

export function seed(snapshotOver?: Parameters<typeof snapshot>[0], answers: Record<string, Answer> = {}): Seed {
  return { snapshot: richSnapshot(snapshotOver), answers: { ...defaultAnswers(), ...answers } };
}

export { config };
