// Working settings, save form and the small rules of the settings form.
import type {
  AppConfig,
  AppState,
  AutoRendererConfig,
  BenchmarkResult,
  CountRule,
  CountRuleOp,
  JudgmentRules,
  SaveSettingsInput,
  WorkerStats,
  WorkingSettings,
} from '../types';
import { COUNT_RULE_KEYS, JUDGMENT_KEYS } from '../types';

export const NAME_LIMIT = 18;
export const DEFAULT_RENDERER_NAME = 'Pylo PC';
const PLACEHOLDER_ACCOUNT = 'pylo user';

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function defaultRule(): CountRule {
  return { enabled: false, op: 'eq', value: 0, maxValue: null };
}

/** Normalises one `CountRule`; other members of the rule object stay as they were. */
export function normaliseRule(raw: unknown): CountRule {
  if (!isObject(raw)) return defaultRule();
  const op = raw.op;
  const value = raw.value;
  const maxValue = raw.maxValue;
  return {
    ...raw,
    enabled: Boolean(raw.enabled),
    op: (op === 'gte' || op === 'lte' || op === 'between' ? op : 'eq') as CountRuleOp,
    value: typeof value === 'number' && Number.isFinite(value) ? value : 0,
    maxValue: typeof maxValue === 'number' && Number.isFinite(maxValue) ? maxValue : null,
  };
}

function normaliseJudgments(raw: unknown): JudgmentRules {
  const source = isObject(raw) ? raw : {};
  const out = {} as JudgmentRules;
  for (const key of JUDGMENT_KEYS) out[key] = normaliseRule(source[key]);
  return out;
}

/** Normalisation of the Auto Renderer settings. */
export function normaliseAutoRenderer(raw: unknown): AutoRendererConfig {
  const source = isObject(raw) ? raw : {};
  const skin = typeof source.selectedSkinId === 'string' ? source.selectedSkinId.trim() : '';
  const preset = source.selectedPresetId;
  const out = {
    source: 'osuStable',
    osuStablePathOverride:
      typeof source.osuStablePathOverride === 'string' ? source.osuStablePathOverride : '',
    selectedPresetId: typeof preset === 'string' ? preset : null,
    selectedSkinId: skin === '' ? 'default' : skin,
    keyCounts: Array.isArray(source.keyCounts) ? (source.keyCounts.slice() as number[]) : [],
  } as AutoRendererConfig;
  for (const key of COUNT_RULE_KEYS) out[key] = normaliseRule(source[key]);
  out.judgmentRules = normaliseJudgments(source.judgmentRules);
  return out;
}

/** Cuts a text to at most 18 UTF-16 code units (never splitting a surrogate pair). */
export function cutName(text: string): string {
  if (text.length <= NAME_LIMIT) return text;
  let cut = text.slice(0, NAME_LIMIT);
  const last = cut.charCodeAt(cut.length - 1);
  if (last >= 0xd800 && last <= 0xdbff) cut = cut.slice(0, -1);
  return cut;
}

/** Trim, then cut to 18 characters. */
export function trimCutName(text: string): string {
  return cutName(text.trim());
}

/** Working settings built from a snapshot's `config`. */
export function workingFromConfig(config: AppConfig): WorkingSettings {
  return {
    apiUrl: config.apiUrl,
    frontendUrl: config.frontendUrl,
    resolution: config.resolution,
    autoRenderer: normaliseAutoRenderer(config.autoRenderer),
    discordEnabled: Boolean(config.discord?.enabled),
    discordWebhook: '',
    serverName: trimCutName(config.serverName ?? ''),
    rendererOverridePath: config.rendererOverridePath,
    autostart: config.autostart,
    startMinimizedToTray: config.startMinimizedToTray,
    showDiscordRendererRole: config.showDiscordRendererRole,
    showGpuInStatusImage: config.showGpuInStatusImage,
    connectWorkerOnLaunch: config.connectWorkerOnLaunch,
    closeToTrayOnExit: config.closeToTrayOnExit,
  };
}

/** The save form: what `save_settings` receives as `input`. */
export function saveForm(settings: WorkingSettings): SaveSettingsInput {
  const webhook = (settings.discordWebhook ?? '').trim();
  return {
    apiUrl: settings.apiUrl,
    frontendUrl: settings.frontendUrl,
    resolution: settings.resolution,
    autoRenderer: normaliseAutoRenderer(settings.autoRenderer),
    discordEnabled: settings.discordEnabled,
    discordWebhook: webhook === '' ? null : webhook,
    serverName: trimCutName(settings.serverName),
    rendererOverridePath: settings.rendererOverridePath,
    autostart: settings.autostart,
    startMinimizedToTray: settings.startMinimizedToTray,
    showDiscordRendererRole: settings.showDiscordRendererRole,
    showGpuInStatusImage: settings.showGpuInStatusImage,
    connectWorkerOnLaunch: settings.connectWorkerOnLaunch,
    closeToTrayOnExit: settings.closeToTrayOnExit,
  };
}

/** JSON text of the save form; compared with the saved-settings fingerprint. */
export function saveFormText(settings: WorkingSettings): string {
  return JSON.stringify(saveForm(settings));
}

/** Account name shown: trimmed `username`; the placeholder "pylo user" counts as no name. */
export function accountName(config: AppConfig | null | undefined): string | null {
  const name = (config?.username ?? '').trim();
  if (name === '' || name.toLowerCase() === PLACEHOLDER_ACCOUNT) return null;
  return name;
}

/** Renderer name field after a refresh: serverName, else account name, else "Pylo PC"; trimmed and cut. */
export function rendererNameFromConfig(config: AppConfig): string {
  const candidates = [config.serverName ?? '', accountName(config) ?? '', DEFAULT_RENDERER_NAME];
  const first = candidates.find((text) => text !== '') ?? DEFAULT_RENDERER_NAME;
  return trimCutName(first);
}

/** Active renderer condition: signed in, isServer, registeredUserId equals userId (both trimmed). */
export function activeRenderer(snapshot: AppState | null | undefined): boolean {
  if (!snapshot) return false;
  const { config, runtime } = snapshot;
  return (
    runtime.isAuthenticated === true &&
    config.isServer === true &&
    (config.registeredUserId ?? '').trim() === (config.userId ?? '').trim()
  );
}

/** Registered rule: the worker stats say registered, or config.isServer. */
export function isRegistered(stats: WorkerStats | null | undefined, snapshot: AppState | null | undefined): boolean {
  return Boolean(stats?.registered) || Boolean(snapshot?.config.isServer);
}

/** Benchmark pass rule. */
export function benchmarkPasses(result: BenchmarkResult): boolean {
  return (
    result.downloadMbps >= result.minMbps &&
    result.uploadMbps >= result.minUploadMbps &&
    result.renderTimeMs <= result.maxRenderMs
  );
}

/** Whether the worker's connection ended and the native side will connect again on its own: the
 * status is not connected or connecting, and the settings meet its reconnect rule (automatic
 * reconnection on, connect at launch on, this PC registered to the signed-in account). */
export function reconnectWaits(snapshot: AppState | null | undefined): boolean {
  if (!snapshot) return false;
  const { config, runtime } = snapshot;
  const status = String(runtime.workerStatus);
  return (
    (status === 'error' || status === 'disconnected') &&
    config.serverAutoReconnect === true &&
    config.connectWorkerOnLaunch === true &&
    config.isServer === true &&
    (config.registeredUserId ?? '') === (config.userId ?? '')
  );
}
