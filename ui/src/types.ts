// JSON records exchanged with the native side (settings, history, snapshot, settings save and
// the other subsystems' results).

export type CountRuleOp = 'eq' | 'gte' | 'lte' | 'between';

export interface CountRule {
  enabled: boolean;
  op: CountRuleOp;
  value: number;
  maxValue: number | null;
  [extra: string]: unknown;
}

export interface JudgmentRules {
  max: CountRule;
  n300: CountRule;
  n200: CountRule;
  n100: CountRule;
  n50: CountRule;
  miss: CountRule;
}

export type JudgmentKey = keyof JudgmentRules;

export const COUNT_RULE_KEYS = [
  'longNoteRule',
  'normalNoteRule',
  'totalNoteRule',
  'maxComboRule',
  'accuracyRule',
  'ppRule',
  'bpmRule',
  'hpRule',
  'csRule',
  'odRule',
  'durationRule',
] as const;

export type CountRuleKey = (typeof COUNT_RULE_KEYS)[number];

export const JUDGMENT_KEYS: readonly JudgmentKey[] = ['max', 'n300', 'n200', 'n100', 'n50', 'miss'];

export interface AutoRendererConfig {
  source: 'osuStable';
  osuStablePathOverride: string;
  selectedPresetId: string | null;
  selectedSkinId: string;
  keyCounts: number[];
  longNoteRule: CountRule;
  normalNoteRule: CountRule;
  totalNoteRule: CountRule;
  maxComboRule: CountRule;
  accuracyRule: CountRule;
  ppRule: CountRule;
  bpmRule: CountRule;
  hpRule: CountRule;
  csRule: CountRule;
  odRule: CountRule;
  durationRule: CountRule;
  judgmentRules: JudgmentRules;
}

export type Resolution = 'p720' | 'p1080';

export interface DiscordConfig {
  enabled: boolean;
  webhookSet: boolean;
}

/** `AppConfig`, the 27 settings fields. */
export interface AppConfig {
  machineId: string;
  userId: string;
  username: string;
  userAvatarUrl: string;
  userRole: string;
  userPlan: string;
  discordLinked: boolean;
  apiUrl: string;
  frontendUrl: string;
  resolution: Resolution;
  autoRenderer: AutoRendererConfig;
  discord: DiscordConfig;
  isServer: boolean;
  registeredUserId: string;
  serverClientId: string;
  serverStatus: string;
  serverName: string;
  serverGpu: string;
  serverAutoReconnect: boolean;
  showDiscordRendererRole: boolean;
  showGpuInStatusImage: boolean;
  connectWorkerOnLaunch: boolean;
  rendererOverridePath: string;
  autostart: boolean;
  startMinimizedToTray: boolean;
  closeToTrayOnExit: boolean;
  importedLegacyConfig: boolean;
}

export type WatcherStatus = 'stopped' | 'starting' | 'running' | 'error';
export type WorkerConnectionStatus = 'disconnected' | 'connecting' | 'connected' | 'error';

export interface LastAutoRendererEvent {
  replayName: string;
  title: string;
  detail: string;
  status: string;
}

export interface BenchmarkProgress {
  phase: string;
  percent: number | null;
  message: string;
}

export interface BenchmarkResult {
  renderTimeMs: number;
  downloadMbps: number;
  uploadMbps: number;
  latencyMs: number;
  speedTestBytes: number;
  benchmarkSource: string;
  maxRenderMs: number;
  minMbps: number;
  minUploadMbps: number;
  gpuName: string;
}

export interface FfmpegToolStatus {
  path: string;
  directory: string;
  exists: boolean;
  source: string;
}

export interface FfmpegTools {
  directory: string;
  ffmpeg: FfmpegToolStatus;
  ffprobe: FfmpegToolStatus;
  /** "windows": beside the Windows renderer, run through Wine; "system": for a Linux renderer. */
  build?: 'windows' | 'system' | string;
  /** For the Windows renderer: whether Wine, which runs it, was found. */
  wineFound?: boolean;
}

/** `RuntimeStatus`, the members of `runtime`. */
export interface RuntimeStatus {
  isAuthenticated: boolean;
  watcherStatus: WatcherStatus | string;
  osuStableDetected: boolean;
  replayDirReady: boolean;
  stableReplayDirReady: boolean;
  songsDirReady: boolean;
  osuStableRoot: string | null;
  replayDir: string | null;
  stableReplayDir: string | null;
  songsDir: string | null;
  lastAutoRendererEvent: LastAutoRendererEvent | null;
  rendererInstalled: boolean;
  workerStatus: WorkerConnectionStatus | string;
  activeJobId: string | null;
  benchmark: BenchmarkProgress | null;
  lastBenchmark: BenchmarkResult | null;
  ffmpegTools: FfmpegTools;
  /** Whether the desktop shows the tray icon; absent where the program does not know. */
  trayShown?: boolean;
  /** Whether the service has this PC's renderer preferences (name, renderer role, graphics card)
   * as stored here: `waiting` while a local change has not reached it, with the last failure's
   * message (none before a try); absent from an older native side. */
  preferencesSync?: PreferencesSync;
  /** The kept sign-in in this run; absent from older snapshots (read as usable). */
  session?: SessionAvailability;
  /** Where this run set a damaged history.json aside (its entries that read are kept in the
   * list); absent when it did not. */
  historySetAside?: string;
}

export interface PreferencesSync {
  state: 'sent' | 'waiting' | string;
  reason: string | null;
}

/** The kept sign-in: `none` (signed out), `usable`, or `unavailable`: kept, but its tokens cannot
 * be read in this run, because the desktop keyring that holds their key is locked, not running or
 * not answering (`code`, as a reply's: `KeyringLocked`, `KeyringNotRunning`, `KeyringNoDefault`,
 * `KeyringNotAnswering`), with the keyring's own text, which says what to do (`reason`). Worked
 * out without asking the keyring: before the run first looked, a kept sign-in reads as usable. */
export interface SessionAvailability {
  state: 'none' | 'usable' | 'unavailable' | string;
  code: string | null;
  reason: string | null;
}

export interface HistoryEntry {
  id: string;
  timestamp: string;
  kind: string;
  title: string;
  detail: string;
  status: string;
  url: string | null;
}

/** The `AppState` snapshot (`app:state` payload, `get_app_state` result). */
export interface AppState {
  config: AppConfig;
  runtime: RuntimeStatus;
  history: HistoryEntry[];
  logs: string[];
  /** The stores of the settings in this run that `config` includes (absent from an older native
   * side): a snapshot with fewer than a save's store was read before it. */
  settingsStores?: number;
}

/** The value of a `save_settings` that stored the settings: the number of its store. */
export interface SaveSettingsReply {
  settingsStores: number;
}

/** `SaveSettingsInput`: the `input` argument of `save_settings`. */
export interface SaveSettingsInput {
  apiUrl: string;
  frontendUrl: string;
  resolution: Resolution;
  autoRenderer: AutoRendererConfig;
  discordEnabled: boolean;
  discordWebhook: string | null;
  serverName: string;
  rendererOverridePath: string;
  autostart: boolean;
  startMinimizedToTray: boolean;
  showDiscordRendererRole: boolean;
  showGpuInStatusImage: boolean;
  connectWorkerOnLaunch: boolean;
  closeToTrayOnExit: boolean;
}

/** Working settings: the editable copy, same fields as the save form. */
export interface WorkingSettings extends Omit<SaveSettingsInput, 'discordWebhook'> {
  discordWebhook: string;
}

export interface WorkerComplianceSummary {
  activeSecondsThisWeek: number;
  requiredSecondsPerWeek: number;
  status: string;
  graceEndsAt?: string | null;
  windowStartedAt?: string | null;
}

export interface WorkerStats {
  registered: boolean;
  status?: string | null;
  isOnline?: boolean | null;
  name?: string | null;
  clientId?: string | null;
  jobsCompleted: number;
  jobsFailed: number;
  totalRenderTimeSeconds: number;
  slotsAvailable: number;
  slotsTotal: number;
  compliance?: WorkerComplianceSummary | null;
}

export interface WorkerHistoryEntry {
  id: string;
  status: string;
  replayName?: string | null;
  title: string;
  difficulty?: string | null;
  outputSizeBytes?: number | null;
  queuedAt?: string | null;
  startedAt?: string | null;
  completedAt?: string | null;
  durationMs?: number | null;
  errorCode?: string | null;
  errorMessage?: string | null;
}

export interface AutoRendererLibraryPreset {
  id: string;
  name: string;
  config: unknown;
  isDefault: boolean;
  updatedAt?: string | null;
}

export interface AutoRendererLibrarySkin {
  id: string;
  name: string;
  isDefault: boolean;
  sizeBytes?: number | null;
  createdAt?: string | null;
}

export interface AutoRendererLibrary {
  presets: AutoRendererLibraryPreset[];
  skins: AutoRendererLibrarySkin[];
}

export interface BenchmarkPlanItem {
  name: string;
  detail: string;
  sizeBytes?: number | null;
  willDownload: boolean;
  status: string;
}

export interface BenchmarkDownloadPlan {
  installPath: string;
  releaseUrl?: string | null;
  items: BenchmarkPlanItem[];
  totalDownloadBytes: number;
}

export interface ClientUpdateInfo {
  currentVersion: string;
  latestVersion: string;
  updateAvailable: boolean;
  releaseUrl?: string | null;
  downloadUrl?: string | null;
  assetName: string;
  sizeBytes?: number | null;
  sha256?: string | null;
  publishedAt?: string | null;
  currentCommit?: string | null;
  latestCommit?: string | null;
}

export interface RendererUpdateInfo {
  currentVersion: string;
  latestVersion: string;
  updateAvailable: boolean;
  installed?: boolean;
  customOverride?: boolean;
  releaseUrl?: string | null;
  assetName: string;
  sizeBytes?: number | null;
  installPath: string;
}

export interface ClientUpdateProgress {
  phase: string;
  percent: number;
  message: string;
  downloadedBytes?: number | null;
  totalBytes?: number | null;
}

export type Section = 'dashboard' | 'auto' | 'server' | 'history' | 'settings' | 'logs';

export type UpdateRequest =
  | { kind: 'client'; info: ClientUpdateInfo }
  | { kind: 'renderer'; info: RendererUpdateInfo };
