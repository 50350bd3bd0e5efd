// The interface state and data flow, with the flows of the pages and the
// dialogs. The root view creates one Controller, renders from its
// state and hands each page what it needs; every action goes through
// `runAction`.
import { failureCode, type InvokeFn, type ListenFn, type Unlisten } from '../bridge';
import type {
  AppState,
  AutoRendererConfig,
  AutoRendererLibrary,
  BenchmarkDownloadPlan,
  BenchmarkResult,
  ClientUpdateInfo,
  ClientUpdateProgress,
  RendererUpdateInfo,
  Section,
  UpdateRequest,
  WorkerHistoryEntry,
  WorkerStats,
  WorkingSettings,
} from '../types';
import { Autosave, type SaveNote } from './autosave';
import type { FormField } from './fields';
import { clampPercent, failureText } from './format';
import { emptyLibrary, libraryFromResult, choosePreset, reconcilePreset } from './presets';
import {
  accountName,
  activeRenderer,
  benchmarkPasses,
  DEFAULT_RENDERER_NAME,
  isRegistered,
  trimCutName,
} from './settings';

export const AUTOSAVE_DELAY_MS = 650;

export const MSG_SELECT_OSU = 'Select the osu!stable folder to start Auto Renderer.';
export const MSG_NO_SLOTS = 'No public renderer slots are available right now.';

export const LABELS = {
  saving: 'Saving settings',
  selectOsu: 'Selecting osu!stable root',
  selectRenderer: 'Selecting renderer binary',
  startWatcher: 'Starting watcher',
  stopWatcher: 'Stopping watcher',
  checkSlots: 'Checking slots',
  prepareBenchmark: 'Preparing benchmark',
  runBenchmark: 'Running benchmark',
  addRenderer: 'Adding renderer',
  connect: 'Connecting worker',
  disconnect: 'Disconnecting worker',
  remove: 'Removing server',
  login: 'Opening login',
  logout: 'Logging out',
  discordInvite: 'Opening Discord invite',
  releasePage: 'Opening the release page',
  unlockKeyring: 'Unlocking the desktop keyring',
  openLogs: 'Opening logs',
  updateClient: 'Updating client',
  updateRenderer: 'Updating renderer',
} as const;

export type UpdateKind = 'client' | 'renderer';

/** The version whose update banner the user hid, by kind; a newer version shows its banner again. */
export type HiddenUpdates = Record<UpdateKind, string | null>;

const HIDDEN_UPDATES_KEY = 'pylo.hiddenUpdates';

/** What the user hid, kept in the page's own storage for this session of the page. */
export interface HiddenUpdateStore {
  load(): HiddenUpdates;
  save(hidden: HiddenUpdates): void;
}

export function sessionHiddenUpdateStore(): HiddenUpdateStore {
  const storage = (): Storage | null => {
    try {
      return typeof sessionStorage === 'undefined' ? null : sessionStorage;
    } catch {
      return null;
    }
  };
  return {
    load() {
      const none: HiddenUpdates = { client: null, renderer: null };
      try {
        const raw = storage()?.getItem(HIDDEN_UPDATES_KEY);
        if (!raw) return none;
        const parsed = JSON.parse(raw) as Partial<Record<UpdateKind, unknown>>;
        return {
          client: typeof parsed.client === 'string' ? parsed.client : null,
          renderer: typeof parsed.renderer === 'string' ? parsed.renderer : null,
        };
      } catch {
        return none;
      }
    },
    save(hidden) {
      try {
        storage()?.setItem(HIDDEN_UPDATES_KEY, JSON.stringify(hidden));
      } catch {
        // Kept in memory only.
      }
    },
  };
}

export interface UiState {
  snapshot: AppState | null;
  section: Section;
  busyLabel: string | null;
  errorText: string | null;
  /** The code of the error shown (say `Transport` for a network failure), none when it has none. */
  errorCode: string | null;
  /** Fields whose last save was refused or failed, with the reason, while they still differ
   * from the stored settings. */
  unsaved: Record<FormField, string>;
  /** The line the page holds for the saves: what was not saved, or that the service does not have
   * the renderer preferences stored here yet. */
  saveNote: SaveNote | null;
  working: WorkingSettings | null;
  /** The renderer name field: the working settings' `serverName`, or while that is blank (and not
   * being typed in) the name a registration would take. */
  rendererName: string;
  lastBenchmark: BenchmarkResult | null;
  freeSlots: number | null;
  workerStats: WorkerStats | null;
  workerHistory: WorkerHistoryEntry[];
  library: AutoRendererLibrary;
  /** True while the library held was loaded from the service (not the empty library). */
  libraryLoaded: boolean;
  libraryError: string | null;
  /** The code of `libraryError`'s failure (`Transport` for a network failure). */
  libraryErrorCode: string | null;
  benchmarkPlan: BenchmarkDownloadPlan | null;
  enrolmentOpen: boolean;
  clientUpdate: ClientUpdateInfo | null;
  clientUpdateError: string | null;
  clientUpdateErrorCode: string | null;
  clientChecking: boolean;
  rendererUpdate: RendererUpdateInfo | null;
  rendererUpdateError: string | null;
  rendererUpdateErrorCode: string | null;
  rendererChecking: boolean;
  clientProgress: ClientUpdateProgress | null;
  updateRequest: UpdateRequest | null;
  savedFingerprint: string;
  saveSeq: number;
  /** The first load failed and no snapshot has arrived since. */
  firstLoadFailed: boolean;
  /** The failure of the last client install, shown in its confirm dialog. */
  clientInstallError: string | null;
  hiddenUpdates: HiddenUpdates;
  /** The logs folder's path, shown when no file manager opened it. */
  logsFolderFallback: string | null;
}

export function initialUiState(): UiState {
  return {
    snapshot: null,
    section: 'dashboard',
    busyLabel: null,
    errorText: null,
    errorCode: null,
    unsaved: {},
    saveNote: null,
    working: null,
    rendererName: '',
    lastBenchmark: null,
    freeSlots: null,
    workerStats: null,
    workerHistory: [],
    library: emptyLibrary(),
    libraryLoaded: false,
    libraryError: null,
    libraryErrorCode: null,
    benchmarkPlan: null,
    enrolmentOpen: false,
    clientUpdate: null,
    clientUpdateError: null,
    clientUpdateErrorCode: null,
    clientChecking: false,
    rendererUpdate: null,
    rendererUpdateError: null,
    rendererUpdateErrorCode: null,
    rendererChecking: false,
    clientProgress: null,
    updateRequest: null,
    savedFingerprint: '',
    saveSeq: 0,
    firstLoadFailed: false,
    clientInstallError: null,
    hiddenUpdates: { client: null, renderer: null },
    logsFolderFallback: null,
  };
}

export interface ControllerDeps {
  invoke: InvokeFn;
  listen: ListenFn;
  /** Where hidden update banners are kept; the page's session storage by default. */
  hiddenUpdates?: HiddenUpdateStore;
}

type Listener = (state: UiState) => void;

function normaliseProgress(raw: unknown): ClientUpdateProgress | null {
  if (!raw || typeof raw !== 'object') return null;
  const p = raw as ClientUpdateProgress;
  return { ...p, percent: clampPercent(p.percent) };
}

export class Controller {
  private state: UiState = initialUiState();
  private listeners = new Set<Listener>();
  private unlisten: Unlisten[] = [];
  private autosaveTimer: ReturnType<typeof setTimeout> | null = null;
  private activeRendererSeen = false;
  private started = false;
  /** The banner text of a failed first load, dropped once a load succeeds. */
  private firstLoadError: string | null = null;
  /** The running actions' busy labels, latest last: the latest one is shown, and one that ends
   * takes only its own label away. */
  private busy: { id: number; label: string }[] = [];
  private busySeq = 0;
  /** The saves: what is stored, changed, typed, in flight or refused. */
  private readonly autosave = new Autosave((form) => this.deps.invoke('save_settings', { input: form }));

  private readonly hiddenStore: HiddenUpdateStore;

  constructor(private readonly deps: ControllerDeps) {
    this.hiddenStore = deps.hiddenUpdates ?? sessionHiddenUpdateStore();
    this.state = { ...this.state, hiddenUpdates: this.hiddenStore.load() };
  }

  // ---- state plumbing -------------------------------------------------

  getState(): UiState {
    return this.state;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(patch: Partial<UiState>): void {
    const previous = this.state;
    this.state = { ...previous, ...patch };
    // A new error text brings its own code or none.
    if ('errorText' in patch && !('errorCode' in patch)) this.state.errorCode = null;
    if (
      this.state.working !== previous.working ||
      this.state.savedFingerprint !== previous.savedFingerprint ||
      this.state.snapshot !== previous.snapshot
    ) {
      this.refreshMarks();
    }
    if (this.state.snapshot !== null && this.state.firstLoadFailed) {
      this.state.firstLoadFailed = false;
      // The page has loaded after all: the banner saying it could not goes with the message.
      if (this.state.errorText === this.firstLoadError) this.state.errorText = null;
      this.firstLoadError = null;
    }
    const next = this.state;
    if (next.snapshot !== previous.snapshot || next.working !== previous.working) {
      this.autosaveProcedure();
    }
    this.watchActiveRenderer();
    for (const listener of Array.from(this.listeners)) listener(this.state);
  }

  private invoke<T>(name: string, args?: Record<string, unknown>): Promise<T> {
    return this.deps.invoke<T>(name, args);
  }

  /** The banner's text and code for a failure. */
  private failure(err: unknown): Pick<UiState, 'errorText' | 'errorCode'> {
    return { errorText: failureText(err), errorCode: failureCode(err) };
  }

  /** Shows `label` as the busy label until `endBusy` with the id returned. */
  private beginBusy(label: string): number {
    const id = ++this.busySeq;
    this.busy.push({ id, label });
    return id;
  }

  /** Takes one action's label away; the label of one still running comes back. */
  private endBusy(id: number): void {
    this.busy = this.busy.filter((entry) => entry.id !== id);
    this.set({ busyLabel: this.busy.length > 0 ? this.busy[this.busy.length - 1].label : null });
  }

  /** The marks of unsaved fields, the save line and the name field, from the saves' state. */
  private refreshMarks(): void {
    const working = this.state.working;
    this.autosave.prune(working);
    this.state.unsaved = this.autosave.unsaved(working);
    this.state.saveNote = this.autosave.note(working, this.state.snapshot?.runtime);
    this.state.rendererName = this.nameField();
  }

  /** The renderer name field: what the working settings hold, or while that is blank and not
   * being typed in, the account name shown, else "Pylo PC". */
  private nameField(): string {
    const working = this.state.working;
    if (!working) return '';
    if (working.serverName.trim() !== '' || this.autosave.drafting('serverName')) return working.serverName;
    return trimCutName(accountName(this.state.snapshot?.config) ?? DEFAULT_RENDERER_NAME);
  }

  /** The saves' state changed: the fingerprint and the marks follow. */
  private storedChanged(): void {
    this.refreshMarks();
    this.set({ savedFingerprint: this.autosave.fingerprint(), saveSeq: this.autosave.sequence() });
  }

  /** Closes the error banner; fields that were not saved stay marked. */
  dismissError(): void {
    this.set({ errorText: null });
  }

  // ---- start-up and events -------------------------------------------

  /** Start-up: refresh and a silent client update check at once, then the two subscriptions. */
  start(): void {
    if (this.started) return;
    this.started = true;
    this.refresh().catch((err) => {
      // No wrapper here: the failure of the first load is shown in the banner.
      if (!this.state.snapshot) {
        this.firstLoadError = failureText(err);
        this.set({ ...this.failure(err), firstLoadFailed: true });
      }
    });
    void this.checkClientUpdate(true);
    this.unlisten.push(this.deps.listen('app:state', (payload) => this.onAppState(payload)));
    this.unlisten.push(
      this.deps.listen('client-update-progress', (payload) => {
        const progress = normaliseProgress(payload);
        if (progress) this.set({ clientProgress: progress });
      }),
    );
  }

  /** Tear-down: drops both subscriptions and a pending autosave timer. */
  stop(): void {
    for (const off of this.unlisten.splice(0)) off();
    this.clearAutosaveTimer();
    this.started = false;
  }

  private onAppState(payload: unknown): void {
    if (!payload || typeof payload !== 'object' || !('config' in payload) || !('runtime' in payload)) return;
    const snapshot = payload as AppState;
    const first = this.state.working === null;
    // Every snapshot carries the stored settings: the fields the user has not changed since the
    // last store follow them (a rename on the website, a value the native side changed). One
    // read before a store this page saw (built for a log line, delivered after the save's reply)
    // brings older settings: the page keeps the ones it shows and takes the rest.
    const older = this.autosave.older(undefined, snapshot.settingsStores) && this.state.snapshot !== null;
    const working = older ? this.state.working : this.autosave.adopt(this.state.working, snapshot.config);
    this.set({
      snapshot: older && this.state.snapshot ? { ...snapshot, config: this.state.snapshot.config } : snapshot,
      working,
      savedFingerprint: this.autosave.fingerprint(),
      lastBenchmark: first ? (this.state.lastBenchmark ?? snapshot.runtime.lastBenchmark ?? null) : this.state.lastBenchmark,
    });
  }

  private watchActiveRenderer(): void {
    const active = activeRenderer(this.state.snapshot);
    if (active === this.activeRendererSeen) return;
    this.activeRendererSeen = active;
    if (active) {
      void this.checkRendererUpdate(true);
    } else {
      this.set({ rendererUpdate: null, rendererUpdateError: null, rendererUpdateErrorCode: null });
    }
  }

  // ---- refresh and the action wrapper --------------------------------

  /** Refresh: loads the snapshot, rebuilds the working settings and, when signed in, the worker data and library. */
  async refresh(): Promise<AppState> {
    const epoch = this.autosave.epoch();
    const snapshot = await this.invoke<AppState>('get_app_state');
    // The fields the user changed since the last store keep the user's value (the autosave then
    // stores them); the others follow the stored settings. A snapshot read before a save that
    // was stored meanwhile leaves the settings as that save left them.
    const working = this.autosave.adopt(this.state.working, snapshot.config, epoch, snapshot.settingsStores);
    this.set({
      savedFingerprint: this.autosave.fingerprint(),
      snapshot,
      working,
      lastBenchmark: snapshot.runtime.lastBenchmark ?? null,
    });
    if (snapshot.runtime.isAuthenticated) {
      const [stats, history, library] = await Promise.allSettled([
        this.invoke<WorkerStats>('get_worker_stats'),
        this.invoke<WorkerHistoryEntry[]>('get_worker_history'),
        this.invoke<AutoRendererLibrary>('get_auto_renderer_library'),
      ]);
      const patch: Partial<UiState> = {};
      if (stats.status === 'fulfilled') {
        patch.workerStats = stats.value;
        patch.freeSlots = stats.value?.slotsAvailable ?? this.state.freeSlots;
      } else {
        patch.workerStats = null;
      }
      patch.workerHistory =
        history.status === 'fulfilled' && Array.isArray(history.value) ? history.value : [];
      if (library.status === 'fulfilled') {
        patch.library = libraryFromResult(library.value);
        patch.libraryLoaded = true;
        patch.libraryError = null;
        patch.libraryErrorCode = null;
      } else {
        patch.library = emptyLibrary();
        patch.libraryLoaded = false;
        patch.libraryError = failureText(library.reason);
        patch.libraryErrorCode = failureCode(library.reason);
      }
      if (stats.status === 'rejected' && history.status === 'rejected') patch.enrolmentOpen = false;
      this.set(patch);
    } else {
      this.set({
        workerStats: null,
        workerHistory: [],
        library: emptyLibrary(),
        libraryLoaded: false,
        libraryError: null,
        libraryErrorCode: null,
        enrolmentOpen: false,
      });
    }
    return snapshot;
  }

  /** The action wrapper: busy label, cleared error, work then refresh, the banner rules. */
  runAction(label: string, work: () => Promise<unknown>): Promise<void> {
    return (async () => {
      const wasSignedIn = Boolean(this.state.snapshot?.runtime.isAuthenticated);
      const busy = this.beginBusy(label);
      this.set({ busyLabel: label, errorText: null });
      try {
        await work();
        await this.refresh();
      } catch (err) {
        let snapshot: AppState | null = null;
        try {
          snapshot = await this.refresh();
        } catch {
          snapshot = null;
        }
        if (!(wasSignedIn && snapshot && !snapshot.runtime.isAuthenticated)) {
          this.set(this.failure(err));
        }
      } finally {
        this.endBusy(busy);
      }
    })();
  }

  /** "Refresh" button: no busy label, no banner, failures dropped. */
  refreshButton(): void {
    this.refresh().catch(() => undefined);
  }

  // ---- settings: explicit save and autosave --------------------------

  /** Explicit save of the given settings (by default the working settings), for a flow that
   * saves before it goes on. The working settings become the given ones first, so that what is
   * saved is what the page then holds and the autosave does not send an older copy after it.
   * Values the page knows to be invalid stay out (and marked); the outcome is read as the
   * autosave's is, and one that is not a store goes to the calling flow. */
  async explicitSave(settings?: WorkingSettings): Promise<void> {
    const source = settings ?? this.state.working;
    if (!source) return;
    this.autosave.commit();
    if (source !== this.state.working) this.set({ working: source });
    this.clearAutosaveTimer();
    const form = this.autosave.explicitForm(source);
    // The same form already on its way (the name committed as the flow's button was pressed).
    const outcome = await (this.autosave.sending(form) ?? this.autosave.save(form, () => this.state.working));
    this.storedChanged();
    if (outcome.kind !== 'stored') throw outcome.error;
  }

  /** A text field is being typed in: its value is sent once the user commits it. */
  typeField(field: FormField, change: (working: WorkingSettings) => WorkingSettings): void {
    this.autosave.draft(field);
    this.updateWorking(change);
  }

  /** A field's value was committed (the user left it or pressed Enter): it is saved, and so
   * checked, at once, while the user is still there. */
  saveNow(field?: FormField): void {
    this.autosave.commit(field);
    this.clearAutosaveTimer();
    // The field shows its committed form (a blank name the pre-filled one) even when nothing goes.
    const { unsaved, saveNote, rendererName } = this.state;
    this.refreshMarks();
    const shown = this.state;
    if (JSON.stringify([unsaved, saveNote, rendererName]) !== JSON.stringify([shown.unsaved, shown.saveNote, shown.rendererName])) {
      this.set({});
    }
    void this.autosaveFire();
  }

  /** Stores what the user changed and has not been stored yet, at once: every typed field counts
   * as committed, and the newest form is sent without waiting for an earlier save still under
   * way. Ends when the newest form's save has ended. For the program's ends; the caller bounds
   * the wait. */
  async flush(): Promise<void> {
    this.autosave.commit();
    this.clearAutosaveTimer();
    const working = this.state.working;
    if (!this.state.snapshot || !working) return;
    if (this.autosave.toSend(working) !== null) {
      await this.autosaveFire();
      return;
    }
    await this.autosave.newest();
  }

  private clearAutosaveTimer(): void {
    if (this.autosaveTimer !== null) {
      clearTimeout(this.autosaveTimer);
      this.autosaveTimer = null;
    }
  }

  private autosaveProcedure(): void {
    this.clearAutosaveTimer();
    if (!this.state.snapshot || !this.state.working) return;
    if (this.autosave.toSend(this.state.working) === null) return;
    this.autosaveTimer = setTimeout(() => {
      this.autosaveTimer = null;
      void this.autosaveFire();
    }, AUTOSAVE_DELAY_MS);
  }

  /** Sends what the saves' state says is to send, under the busy label "Saving settings". It
   * runs while actions run too: a change waits for no action. */
  private async autosaveFire(): Promise<void> {
    const working = this.state.working;
    if (!this.state.snapshot || !working) return;
    const form = this.autosave.toSend(working);
    if (form === null) return;
    const busy = this.beginBusy(LABELS.saving);
    const saving = this.autosave.save(form, () => this.state.working);
    this.set({ saveSeq: this.autosave.sequence(), busyLabel: LABELS.saving });
    try {
      await saving;
      this.storedChanged();
    } finally {
      this.endBusy(busy);
      this.autosaveProcedure();
    }
  }

  // ---- edits of the working settings ---------------------------------

  updateWorking(change: (working: WorkingSettings) => WorkingSettings): void {
    const working = this.state.working;
    if (!working) return;
    const next = change(working);
    if (next !== working) this.set({ working: next });
  }

  updateAutoRenderer(change: (config: AutoRendererConfig) => AutoRendererConfig): void {
    this.updateWorking((w) => {
      const next = change(w.autoRenderer);
      return next === w.autoRenderer ? w : { ...w, autoRenderer: next };
    });
  }

  /** Typing a renderer name: `serverName` of the working settings, sent once committed. */
  setRendererName(text: string): void {
    this.typeField('serverName', (w) => (w.serverName === text ? w : { ...w, serverName: text }));
    this.refreshMarks();
  }

  /** The renderer name was committed (Enter, leaving the field). */
  commitRendererName(): void {
    this.saveNow('serverName');
  }

  choosePreset(presetId: string): void {
    const library = this.state.library;
    this.updateAutoRenderer((config) => choosePreset(config, presetId, library));
  }

  /** Preset rule step 3, run while the Auto Renderer page is shown (only against a loaded library). */
  reconcilePreset(): void {
    if (!this.state.libraryLoaded || !this.state.working) return;
    const next = reconcilePreset(this.state.working.autoRenderer, this.state.library);
    if (next) this.updateAutoRenderer(() => next);
  }

  setSection(section: Section): void {
    if (section !== this.state.section) this.set({ section });
  }

  // ---- pickers (outside the wrapper) ---------------------------------

  /** Whether one of the pickers' choosers is open (the page offers no second one meanwhile). */
  private picking(): boolean {
    return this.state.busyLabel === LABELS.selectRenderer || this.state.busyLabel === LABELS.selectOsu;
  }

  async pickRendererPath(): Promise<void> {
    if (this.picking()) return;
    await (async () => {
      const busy = this.beginBusy(LABELS.selectRenderer);
      this.set({ busyLabel: LABELS.selectRenderer, errorText: null });
      try {
        const path = await this.invoke<string | null>('select_renderer_path');
        if (typeof path === 'string') this.updateWorking((w) => ({ ...w, rendererOverridePath: path }));
      } catch (err) {
        this.set(this.failure(err));
      } finally {
        this.endBusy(busy);
      }
    })();
  }

  async pickOsuStablePath(): Promise<void> {
    if (this.picking()) return;
    await (async () => {
      const busy = this.beginBusy(LABELS.selectOsu);
      this.set({ busyLabel: LABELS.selectOsu, errorText: null });
      try {
        const path = await this.invoke<string | null>('select_osu_stable_path');
        if (typeof path === 'string' && this.state.working) {
          const working = this.state.working;
          const next = { ...working, autoRenderer: { ...working.autoRenderer, osuStablePathOverride: path } };
          this.set({ working: next });
          await this.explicitSave(next);
        }
      } catch (err) {
        this.set(this.failure(err));
      } finally {
        this.endBusy(busy);
      }
    })();
  }

  // ---- flows of the pages -------------------------------

  startWatcher(): Promise<void> {
    return this.runAction(LABELS.startWatcher, async () => {
      let working = this.state.working;
      const runtime = this.state.snapshot?.runtime;
      if (!working) return;
      if (!runtime?.osuStableDetected || !runtime.replayDirReady || !runtime.songsDirReady) {
        const path = await this.invoke<string | null>('select_osu_stable_path');
        if (typeof path !== 'string') throw new Error(MSG_SELECT_OSU);
        working = { ...working, autoRenderer: { ...working.autoRenderer, osuStablePathOverride: path } };
        this.set({ working });
      }
      await this.explicitSave(working);
      await this.invoke('start_watcher');
    });
  }

  stopWatcher(): Promise<void> {
    return this.runAction(LABELS.stopWatcher, () => this.invoke('stop_watcher'));
  }

  checkSlots(): Promise<void> {
    return this.runAction(LABELS.checkSlots, async () => {
      const slots = await this.invoke<number>('get_server_slots');
      this.set({ freeSlots: slots });
    });
  }

  private async loadWorkerData(): Promise<void> {
    const [stats, history] = await Promise.all([
      this.invoke<WorkerStats>('get_worker_stats'),
      this.invoke<WorkerHistoryEntry[]>('get_worker_history'),
    ]);
    this.set({
      workerStats: stats,
      workerHistory: Array.isArray(history) ? history : [],
      freeSlots: stats?.slotsAvailable ?? this.state.freeSlots,
    });
  }

  /** The working settings with the name the field shows: a blank name takes the pre-filled one. */
  private workingWithName(): WorkingSettings | undefined {
    const working = this.state.working;
    if (!working) return undefined;
    return working.serverName.trim() === '' ? { ...working, serverName: this.nameField().trim() } : working;
  }

  connectWorker(): Promise<void> {
    return this.runAction(LABELS.connect, async () => {
      await this.explicitSave(this.workingWithName());
      await this.invoke('connect_worker');
      await this.loadWorkerData();
    });
  }

  disconnectWorker(): Promise<void> {
    return this.runAction(LABELS.disconnect, () => this.invoke('disconnect_worker'));
  }

  removeServer(): Promise<void> {
    return this.runAction(LABELS.remove, () => this.invoke('remove_server'));
  }

  login(): Promise<void> {
    return this.runAction(LABELS.login, () => this.invoke('login'));
  }

  /** "Unlock" beside a failure whose code is KeyringLocked: the desktop keyring's own prompt asks
   * for its password; unlocked, the page reads its state again and the message closes. */
  unlockKeyring(): Promise<void> {
    return this.runAction(LABELS.unlockKeyring, async () => {
      await this.invoke('unlock_keyring');
      // A save the keyring refused goes again.
      this.autosave.keyringBack();
      this.storedChanged();
    });
  }

  logout(): Promise<void> {
    return this.runAction(LABELS.logout, () => this.invoke('logout'));
  }

  openDiscordInvite(): Promise<void> {
    return this.runAction(LABELS.discordInvite, () => this.invoke('open_discord_invite'));
  }

  /** Opens a client release page (https only, the native side checks) in the desktop's browser. */
  openReleasePage(url: string): Promise<void> {
    return this.runAction(LABELS.releasePage, () => this.invoke('open_release_page', { url }));
  }

  /** "Open logs folder": when no file manager took the folder, the native side answers with its
   * path, which the Logs page then shows. */
  openLogsDir(): Promise<void> {
    return this.runAction(LABELS.openLogs, async () => {
      this.set({ logsFolderFallback: null });
      const answer = await this.invoke<{ logsDir?: unknown } | null>('open_logs_dir');
      const path = answer && typeof answer === 'object' && typeof answer.logsDir === 'string' ? answer.logsDir : null;
      this.set({ logsFolderFallback: path });
    });
  }

  dismissLogsFolderFallback(): void {
    this.set({ logsFolderFallback: null });
  }

  // ---- benchmark and enrolment --------------------------

  prepareBenchmark(): Promise<void> {
    return this.runAction(LABELS.prepareBenchmark, async () => {
      const slots = await this.invoke<number>('get_server_slots');
      this.set({ freeSlots: slots });
      if (slots <= 0 && !isRegistered(this.state.workerStats, this.state.snapshot)) throw new Error(MSG_NO_SLOTS);
      const plan = await this.invoke<BenchmarkDownloadPlan>('get_benchmark_download_plan');
      this.set({ benchmarkPlan: plan });
    });
  }

  cancelPlan(): void {
    this.set({ benchmarkPlan: null });
  }

  runBenchmark(): Promise<void> {
    return this.runAction(LABELS.runBenchmark, async () => {
      this.set({ benchmarkPlan: null });
      const result = await this.invoke<BenchmarkResult>('run_benchmark');
      this.set({ lastBenchmark: result });
      const slots = await this.invoke<number>('get_server_slots');
      this.set({ freeSlots: slots });
      const stats = await this.invoke<WorkerStats>('get_worker_stats');
      this.set({ workerStats: stats });
      const isServer = Boolean(this.state.snapshot?.config.isServer);
      if (!stats?.registered && !isServer && slots > 0 && benchmarkPasses(result)) {
        this.set({ enrolmentOpen: true });
      }
    });
  }

  dismissEnrolment(): void {
    this.set({ enrolmentOpen: false });
  }

  enrol(): Promise<void> {
    return this.runAction(LABELS.addRenderer, async () => {
      // The name is the one shown when the user asked; other changes made meanwhile go with it.
      const name = trimCutName(this.state.rendererName);
      const withName = () => {
        const working = this.state.working;
        return working ? { ...working, serverName: name } : undefined;
      };
      const stats = await this.invoke<WorkerStats>('get_worker_stats');
      this.set({ workerStats: stats });
      if (stats?.registered || this.state.snapshot?.config.isServer) {
        this.set({ enrolmentOpen: false });
        await this.explicitSave(withName());
        await this.invoke('connect_worker');
        await this.loadWorkerData();
        return;
      }
      const slots = await this.invoke<number>('get_server_slots');
      this.set({ freeSlots: slots });
      if (slots <= 0 && !this.state.snapshot?.config.isServer) throw new Error(MSG_NO_SLOTS);
      await this.explicitSave(withName());
      await this.invoke('register_server', { input: { name } });
      this.set({ enrolmentOpen: false });
      try {
        await this.invoke('connect_worker');
      } catch (err) {
        await this.refresh();
        throw err;
      }
      await this.loadWorkerData();
    });
  }

  // ---- updates -----------------------------------------

  async checkClientUpdate(silent: boolean): Promise<void> {
    this.set({ clientChecking: true });
    try {
      // The start's check takes the answer the program keeps for the run; the user's own check looks again.
      const info = await this.invoke<ClientUpdateInfo>('check_client_update', silent ? undefined : { recheck: true });
      this.set({ clientUpdate: info, clientUpdateError: null, clientUpdateErrorCode: null });
    } catch (err) {
      this.set({
        clientUpdate: null,
        clientUpdateError: silent ? null : failureText(err),
        clientUpdateErrorCode: silent ? null : failureCode(err),
      });
    } finally {
      this.set({ clientChecking: false });
    }
  }

  async checkRendererUpdate(silent: boolean): Promise<void> {
    this.set({ rendererChecking: true });
    try {
      const info = await this.invoke<RendererUpdateInfo>('check_renderer_update');
      this.set({ rendererUpdate: info, rendererUpdateError: null, rendererUpdateErrorCode: null });
    } catch (err) {
      this.set({
        rendererUpdate: null,
        rendererUpdateError: silent ? null : failureText(err),
        rendererUpdateErrorCode: silent ? null : failureCode(err),
      });
    } finally {
      this.set({ rendererChecking: false });
    }
  }

  requestUpdate(request: UpdateRequest): void {
    this.set({ updateRequest: request, clientInstallError: null });
  }

  cancelUpdate(): void {
    this.set({ updateRequest: null, clientInstallError: null });
  }

  /** Hides the banner of this kind until a version other than the one it shows is offered. */
  hideUpdate(kind: UpdateKind): void {
    const info = kind === 'client' ? this.state.clientUpdate : this.state.rendererUpdate;
    if (!info?.updateAvailable) return;
    const hiddenUpdates = { ...this.state.hiddenUpdates, [kind]: info.latestVersion };
    this.hiddenStore.save(hiddenUpdates);
    this.set({ hiddenUpdates });
  }

  /** Whether the banner of this kind is hidden by the user (never while its install runs). */
  updateHidden(kind: UpdateKind): boolean {
    const s = this.state;
    const info = kind === 'client' ? s.clientUpdate : s.rendererUpdate;
    if (!info?.updateAvailable || s.hiddenUpdates[kind] !== info.latestVersion) return false;
    const installing = kind === 'client' ? s.busyLabel === LABELS.updateClient || s.clientProgress !== null : s.busyLabel === LABELS.updateRenderer;
    return !installing && s.updateRequest?.kind !== kind;
  }

  async confirmUpdate(): Promise<void> {
    const request = this.state.updateRequest;
    if (!request) return;
    if (request.kind === 'client') {
      await this.installClient();
      return;
    }
    this.set({ updateRequest: null });
    await this.runAction(LABELS.updateRenderer, () => this.invoke('install_renderer_update'));
    await this.checkRendererUpdate(false);
  }

  /** Client install, outside the wrapper; on success the native side ends the program, on failure
   * it goes on running. */
  async installClient(): Promise<void> {
    const busy = this.beginBusy(LABELS.updateClient);
    this.set({
      busyLabel: LABELS.updateClient,
      errorText: null,
      clientInstallError: null,
      clientProgress: {
        phase: 'starting',
        percent: 1,
        message: 'Preparando actualizacion del cliente...',
        downloadedBytes: null,
        totalBytes: null,
      },
    });
    try {
      await this.invoke('install_client_update');
    } catch (err) {
      // The program keeps running (this build may not install its own updates at all): the
      // failure is shown in the banner and in the dialog, which stays open.
      const failure = this.failure(err);
      this.set({ ...failure, clientInstallError: failure.errorText, clientProgress: null });
      this.endBusy(busy);
    }
  }
}
