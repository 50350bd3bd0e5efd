// Realistic records for unit tests (and the same shapes the e2e harness plays).
import type { AppConfig, AppState, AutoRendererConfig, BenchmarkResult, CountRule, WorkerStats } from '../types';

export const rule = (over: Partial<CountRule> = {}): CountRule => ({ enabled: false, op: 'eq', value: 0, maxValue: null, ...over });

export function autoRenderer(over: Partial<AutoRendererConfig> = {}): AutoRendererConfig {
  return {
    source: 'osuStable',
    osuStablePathOverride: '',
    selectedPresetId: null,
    selectedSkinId: 'default',
    keyCounts: [],
    longNoteRule: rule(),
    normalNoteRule: rule(),
    totalNoteRule: rule(),
    maxComboRule: rule(),
    accuracyRule: rule(),
    ppRule: rule(),
    bpmRule: rule(),
    hpRule: rule(),
    csRule: rule(),
    odRule: rule(),
    durationRule: rule(),
    judgmentRules: { max: rule(), n300: rule(), n200: rule(), n100: rule(), n50: rule(), miss: rule() },
    ...over,
  };
}

export function config(over: Partial<AppConfig> = {}): AppConfig {
  return {
    machineId: '6f1c2f0e-4a53-4c0b-9d8e-2f7d3b1a9c11',
    userId: 'u-1',
    username: 'keysmash',
    userAvatarUrl: '',
    userRole: 'user',
    userPlan: 'free',
    discordLinked: false,
    apiUrl: 'https://pylo.example/api/v1',
    frontendUrl: 'https://pylo.example',
    resolution: 'p720',
    autoRenderer: autoRenderer(),
    discord: { enabled: false, webhookSet: false },
    isServer: false,
    registeredUserId: '',
    serverClientId: '',
    serverStatus: '',
    serverName: '',
    serverGpu: '',
    serverAutoReconnect: false,
    showDiscordRendererRole: true,
    showGpuInStatusImage: true,
    connectWorkerOnLaunch: true,
    rendererOverridePath: '',
    autostart: false,
    startMinimizedToTray: false,
    closeToTrayOnExit: true,
    importedLegacyConfig: false,
    ...over,
  };
}

export function snapshot(over: { config?: Partial<AppConfig>; runtime?: Partial<AppState['runtime']>; history?: AppState['history']; logs?: string[] } = {}): AppState {
  return {
    config: config(over.config),
    runtime: {
      isAuthenticated: true,
      watcherStatus: 'stopped',
      osuStableDetected: true,
      replayDirReady: true,
      stableReplayDirReady: true,
      songsDirReady: true,
      osuStableRoot: 'C:\\osu!',
      replayDir: 'C:\\osu!\\Data\\r',
      stableReplayDir: 'C:\\osu!\\Replays',
      songsDir: 'C:\\osu!\\Songs',
      lastAutoRendererEvent: null,
      rendererInstalled: true,
      workerStatus: 'disconnected',
      activeJobId: null,
      benchmark: null,
      lastBenchmark: null,
      ffmpegTools: {
        directory: 'C:\\Pylo\\bin\\ffmpeg',
        ffmpeg: { path: 'C:\\Pylo\\bin\\ffmpeg\\ffmpeg.exe', directory: 'C:\\Pylo\\bin\\ffmpeg', exists: true, source: 'managed' },
        ffprobe: { path: 'C:\\Pylo\\bin\\ffmpeg\\ffprobe.exe', directory: 'C:\\Pylo\\bin\\ffmpeg', exists: false, source: 'managed' },
      },
      ...over.runtime,
    },
    history: over.history ?? [],
    logs: over.logs ?? [],
  };
}

export function benchmark(over: Partial<BenchmarkResult> = {}): BenchmarkResult {
  return {
    renderTimeMs: 41250,
    downloadMbps: 212.44,
    uploadMbps: 48.1,
    latencyMs: 23,
    speedTestBytes: 52428800,
    benchmarkSource: 'pylo-edge',
    maxRenderMs: 90000,
    minMbps: 50,
    minUploadMbps: 20,
    gpuName: 'NVIDIA GeForce RTX 3060',
    ...over,
  };
}

export function stats(over: Partial<WorkerStats> = {}): WorkerStats {
  return {
    registered: false,
    status: null,
    isOnline: false,
    name: null,
    clientId: null,
    jobsCompleted: 0,
    jobsFailed: 0,
    totalRenderTimeSeconds: 0,
    slotsAvailable: 3,
    slotsTotal: 5,
    compliance: null,
    ...over,
  };
}
