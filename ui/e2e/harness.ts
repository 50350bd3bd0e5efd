// Browser harness: Debian's Chromium through playwright-core, the built
// ui/dist on a local server, and a stand-in of the native bridge injected
// before the page loads.
import { mkdtempSync, mkdirSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { serveDist, type StaticServer } from './server';

const here = dirname(fileURLToPath(import.meta.url));
export const UI_ROOT = resolve(here, '..');
export const DIST = join(UI_ROOT, 'dist');
export const ARTIFACTS = join(UI_ROOT, 'test-artifacts');

export const WINDOWS_USER_AGENT =
  'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 Edg/120.0';

export const CHROMIUM_PATH = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

export interface Answer {
  ok?: boolean;
  value?: unknown;
  error?: string;
  /** The error's kind and code, as the native side sends them with its text. */
  kind?: string;
  code?: string;
  /** The error's own message, without its kind's prefix. */
  message?: string;
  /** Keep the call pending until the test releases it. */
  hold?: boolean;
  delayMs?: number;
}

export interface Seed {
  snapshot: unknown;
  answers: Record<string, Answer>;
  /** Answers used once each, in order, before `answers` (say, a first get_app_state that fails). */
  queues?: Record<string, Answer[]>;
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  at: number;
}

/**
 * The stand-in native side. Runs in the page before any page script.
 * - records every command in __standIn.calls;
 * - answers from __standIn.queues[cmd] (first), __standIn.answers[cmd], or
 *   the built-in behaviour: get_app_state gives the held snapshot,
 *   save_settings merges the form into it (as the native save would);
 * - unknown commands are rejected with "Command {name} not found";
 * - __standIn.emit(name, payload) plays an event through window.__pyloDispatch.
 */
function installStandIn(seed: Seed): void {
  type A = { ok?: boolean; value?: unknown; error?: string; kind?: string; code?: string; message?: string; hold?: boolean; delayMs?: number };
  const mock = {
    calls: [] as { cmd: string; args: Record<string, unknown>; at: number }[],
    snapshot: seed.snapshot as Record<string, any>,
    answers: seed.answers as Record<string, A>,
    queues: (seed.queues ?? {}) as Record<string, A[]>,
    held: [] as { cmd: string; release: (answer: A) => void }[],
    /** A check of the built-in save, set by a test: the refusal's message for a form it refuses. */
    refuseSave: null as null | ((input: Record<string, any>) => string | null),
    /** Set by a test: the built-in save stores the form, then fails with this (as the native save
     * does when only the service's copy could not be updated), and logs the failure. */
    failAfterStore: null as null | A,
    violations: [] as string[],
    emit(name: string, payload: unknown) {
      const dispatch = (window as any).__pyloDispatch;
      if (typeof dispatch === 'function') dispatch(name, JSON.stringify(payload));
    },
    release(cmd: string, answer: A) {
      const index = mock.held.findIndex((h) => h.cmd === cmd);
      if (index < 0) return false;
      const [entry] = mock.held.splice(index, 1);
      entry.release(answer);
      return true;
    },
    /** What the native side would change in its state when a command succeeds. */
    effect(cmd: string, args: Record<string, any>, value: unknown) {
      const s = mock.snapshot;
      if (cmd === 'run_benchmark') {
        s.runtime.lastBenchmark = value;
        s.runtime.benchmark = { phase: 'done', percent: 100, message: 'Benchmark complete' };
      } else if (cmd === 'register_server') {
        s.config.isServer = true;
        s.config.registeredUserId = s.config.userId;
        s.config.serverName = String(args.input?.name ?? '');
      } else if (cmd === 'connect_worker') {
        s.runtime.workerStatus = 'connected';
      } else if (cmd === 'disconnect_worker' || cmd === 'remove_server') {
        s.runtime.workerStatus = 'disconnected';
        if (cmd === 'remove_server') s.config.isServer = false;
      } else if (cmd === 'start_watcher') {
        s.runtime.watcherStatus = 'running';
      } else if (cmd === 'stop_watcher') {
        s.runtime.watcherStatus = 'stopped';
      }
    },
    applySave(input: Record<string, any>) {
      const c = mock.snapshot.config;
      c.resolution = input.resolution;
      c.autoRenderer = input.autoRenderer;
      c.discord = { ...c.discord, enabled: input.discordEnabled };
      c.serverName = String(input.serverName).trim();
      c.rendererOverridePath = String(input.rendererOverridePath).trim();
      for (const key of [
        'autostart',
        'startMinimizedToTray',
        'showDiscordRendererRole',
        'showGpuInStatusImage',
        'connectWorkerOnLaunch',
        'closeToTrayOnExit',
      ]) {
        c[key] = input[key];
      }
    },
  };
  (window as any).__standIn = mock;
  document.addEventListener('securitypolicyviolation', (e) => {
    mock.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  (window as any).webkit = {
    messageHandlers: {
      pylo: {
        postMessage(text: string) {
          const message = JSON.parse(text) as { cmd: string; args: Record<string, unknown> };
          mock.calls.push({ cmd: message.cmd, args: message.args, at: Date.now() });
          const queue = mock.queues[message.cmd];
          let answer: A | undefined = queue && queue.length > 0 ? queue.shift() : mock.answers[message.cmd];
          if (!answer && message.cmd === 'get_app_state') {
            answer = { ok: true, value: JSON.parse(JSON.stringify(mock.snapshot)) };
          }
          if (!answer && message.cmd === 'save_settings') {
            const input = message.args.input as Record<string, any>;
            const refused = mock.refuseSave ? mock.refuseSave(input) : null;
            if (refused !== null) {
              // As the native save: the whole form is refused, nothing of it stored.
              answer = { ok: false, error: `invalid input: ${refused}`, kind: 'InvalidInput', message: refused };
            } else {
              mock.applySave(input);
              answer = { ok: true, value: null };
              if (mock.failAfterStore) {
                answer = mock.failAfterStore;
                // The native side logs a failed command, and the log line sends a snapshot.
                const line = `save_settings failed: ${answer.error}`;
                setTimeout(() => {
                  mock.snapshot.logs = [...(mock.snapshot.logs ?? []), line];
                  mock.emit('app:state', JSON.parse(JSON.stringify(mock.snapshot)));
                }, 20);
              }
            }
          }
          if (!answer) answer = { ok: false, error: `Command ${message.cmd} not found` };
          if (answer.ok !== false && !answer.hold) mock.effect(message.cmd, message.args, answer.value);
          const final = answer;
          const envelope = (a: A) =>
            JSON.stringify(
              a.ok === false
                ? { ok: false, error: a.error, kind: a.kind, code: a.code, message: a.message }
                : { ok: true, value: a.value ?? null },
            );
          if (final.hold) {
            return new Promise<string>((done) => {
              mock.held.push({ cmd: message.cmd, release: (a) => done(envelope(a)) });
            });
          }
          return new Promise<string>((done) => setTimeout(() => done(envelope(final)), final.delayMs ?? 5));
        },
      },
    },
  };
}

export class Harness {
  server!: StaticServer;
  context!: BrowserContext;
  private userDataDir = '';

  async start(): Promise<void> {
    if (!existsSync(join(DIST, 'index.html'))) {
      throw new Error('ui/dist is missing: run `npm run build` first');
    }
    if (!existsSync(CHROMIUM_PATH)) {
      throw new Error(`Chromium not found at ${CHROMIUM_PATH} (apt-get install -y chromium)`);
    }
    mkdirSync(ARTIFACTS, { recursive: true });
    this.server = await serveDist(DIST, { '/__test/avatar.png': join(UI_ROOT, 'public', 'logo-lg.png') });
    this.userDataDir = mkdtempSync(join(tmpdir(), 'pylo-ui-e2e-'));
    this.context = await chromium.launchPersistentContext(this.userDataDir, {
      executablePath: CHROMIUM_PATH,
      headless: true,
      viewport: { width: 1280, height: 860 },
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--no-first-run',
      ],
    });
  }

  async stop(): Promise<void> {
    await this.context?.close().catch(() => undefined);
    await this.server?.close().catch(() => undefined);
    if (this.userDataDir) rmSync(this.userDataDir, { recursive: true, force: true });
  }

  /** Opens the page with the stand-in bridge and waits for the first page (unless told not to). */
  async open(
    seed: Seed,
    options: { waitReady?: boolean; width?: number; height?: number; windows?: boolean } = {},
  ): Promise<AppPage> {
    const page = await this.context.newPage();
    // The page tells the platform from the web view's user agent: Linux here, unless the test
    // plays the Windows program.
    if (options.windows) {
      await page.addInitScript((agent: string) => {
        Object.defineProperty(navigator, 'userAgent', { get: () => agent });
      }, WINDOWS_USER_AGENT);
    }
    await page.setViewportSize({ width: options.width ?? 1280, height: options.height ?? 860 });
    const errors: string[] = [];
    page.on('pageerror', (err) => errors.push(String(err)));
    page.on('console', (msg) => {
      if (msg.type() === 'error') errors.push(msg.text());
    });
    await page.addInitScript(installStandIn, seed);
    await page.goto(`${this.server.url}/`);
    const app = new AppPage(page, errors);
    if (options.waitReady !== false) await page.locator('.page').first().waitFor();
    return app;
  }
}

export class AppPage {
  constructor(
    readonly page: Page,
    readonly errors: string[],
  ) {}

  calls(): Promise<Call[]> {
    return this.page.evaluate(() => (window as any).__standIn.calls);
  }

  async callsOf(cmd: string): Promise<Call[]> {
    return (await this.calls()).filter((c) => c.cmd === cmd);
  }

  async waitForCall(cmd: string, count = 1, timeout = 5000): Promise<Call[]> {
    await this.page.waitForFunction(
      ([name, n]) => (window as any).__standIn.calls.filter((c: { cmd: string }) => c.cmd === name).length >= (n as number),
      [cmd, count] as const,
      { timeout },
    );
    return this.callsOf(cmd);
  }

  setAnswer(cmd: string, answer: Answer): Promise<void> {
    return this.page.evaluate(([name, a]) => {
      (window as any).__standIn.answers[name as string] = a;
    }, [cmd, answer] as const);
  }

  clearAnswer(cmd: string): Promise<void> {
    return this.page.evaluate((name) => {
      delete (window as any).__standIn.answers[name];
    }, cmd);
  }

  setSnapshot(snapshot: unknown): Promise<void> {
    return this.page.evaluate((s) => {
      (window as any).__standIn.snapshot = s;
    }, snapshot);
  }

  /** The native side's state changes, then its snapshot goes out: a `get_app_state` answered
   * after the event carries the same state, as the native side's would. */
  publish(snapshot: unknown): Promise<void> {
    return this.page.evaluate((s) => {
      const standIn = (window as any).__standIn;
      standIn.snapshot = s;
      standIn.emit('app:state', JSON.parse(JSON.stringify(s)));
    }, snapshot);
  }

  emit(name: string, payload: unknown): Promise<void> {
    return this.page.evaluate(([n, p]) => (window as any).__standIn.emit(n, p), [name, payload] as const);
  }

  /** Presses the mouse where the pointer is, as a user does: unlike a locator's click, nothing
   * scrolls the element into view first, so the page stays where the user sees it. */
  async clickInPlace(): Promise<void> {
    await this.page.mouse.down();
    await this.page.mouse.up();
  }

  release(cmd: string, answer: Answer): Promise<boolean> {
    return this.page.evaluate(([n, a]) => (window as any).__standIn.release(n, a), [cmd, answer] as const);
  }

  violations(): Promise<string[]> {
    return this.page.evaluate(() => (window as any).__standIn.violations);
  }

  async nav(label: string): Promise<void> {
    await this.page.getByRole('navigation', { name: 'Pylo sections' }).getByRole('button', { name: label }).click();
    await this.page.locator(`.page`).first().waitFor();
    // As a user looks before acting: the section's entry has ended, so that no click lands where
    // a control was a moment ago (on a slow machine the entry lasts many frames).
    await this.settle();
  }

  /** Waits until every movement on the page has ended (the page's entry, a dialog's, a banner's),
   * however slowly the machine draws them; endless ones such as spinners are left out. */
  async settle(): Promise<void> {
    await this.page.evaluate(async () => {
      const ending = document
        .getAnimations()
        .filter((a) => a.playState !== 'finished' && a.effect?.getComputedTiming().iterations !== Infinity);
      await Promise.all(ending.map((a) => a.finished.catch(() => undefined)));
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    });
  }

  /** A picture of the whole page, or of the window only (`window`: what the user sees, say with a
   * dialog over the page). */
  async shot(name: string, options: { window?: boolean } = {}): Promise<void> {
    await this.settle();
    await this.page.evaluate(() => {
      const workspace = document.querySelector('.workspace');
      if (workspace) workspace.scrollTop = 0;
    });
    await this.page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: !options.window });
  }

  close(): Promise<void> {
    return this.page.close();
  }
}
