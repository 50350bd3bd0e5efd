// Texts that name the platform the program runs on. The interface is shown by the desktop shell on
// Linux (osu!stable under Wine, the desktop session's autostart) and, as the original program, on
// Windows; the webview's user agent tells which.

export interface PlatformTexts {
  autostart: string;
  startMinimized: string;
  autoDetectRoot: string;
  rootPlaceholder: string;
  savedReplaysMissing: string;
  settingsNote: string;
  /** Which FFmpeg the renderer uses: the Windows build beside a Windows renderer, or the system's. */
  windowsFfmpeg: string;
  systemFfmpeg: string;
  /** Whether this build installs a client update itself (the Windows installer); otherwise
   * `clientFromSource` says how it is updated. */
  installsClientUpdates: boolean;
  clientFromSource: string;
  /** How each kind of copy of this build gets the new version from its release page. */
  clientFromSourceSteps: string[];
  /** The same, short enough for the update banner's one row. */
  clientFromSourceShort: string;
  /** Beside the Windows renderer's FFmpeg note when Wine, which runs both, is not there. */
  wineMissing: string;
  /** Beside the close option when the desktop shows no tray icon. */
  noTray: string;
}

const WINDOWS: PlatformTexts = {
  autostart: 'Start Pylo with Windows',
  startMinimized: 'Start minimized when Windows starts',
  autoDetectRoot: 'Auto-detecting from LOCALAPPDATA\\osu!',
  rootPlaceholder: 'Leave empty to use LOCALAPPDATA\\osu!',
  savedReplaysMissing: 'Optional; create osu!\\Replays or save a replay with F2',
  settingsNote:
    'Leave the stable path blank to auto-detect the default Windows install. Minimized startup only applies when ' +
    'Pylo is launched by Windows autostart, and the close option keeps Pylo running in the tray instead of fully ' +
    'exiting.',
  windowsFfmpeg: 'FFmpeg and FFprobe that the renderer uses.',
  systemFfmpeg: 'FFmpeg and FFprobe that the renderer uses.',
  installsClientUpdates: true,
  clientFromSource: '',
  clientFromSourceSteps: [],
  clientFromSourceShort: '',
  wineMissing: '',
  noTray: 'The taskbar shows no tray icon: closing the window quits Pylo.',
};

const LINUX: PlatformTexts = {
  autostart: 'Start Pylo with the desktop session',
  startMinimized: 'Start minimized when the desktop session starts',
  autoDetectRoot: "Auto-detecting from the Wine prefix's osu! folder",
  rootPlaceholder: "Leave empty to use the Wine prefix's osu! folder",
  savedReplaysMissing: 'Optional; create osu!/Replays or save a replay with F2',
  settingsNote:
    "Leave the stable path blank to auto-detect osu! in the Wine prefix. Minimized startup only applies when " +
    'Pylo is started with the desktop session, and the close option keeps Pylo running in the tray instead of ' +
    'fully exiting.',
  windowsFfmpeg: 'The Windows build of FFmpeg beside the Windows renderer; both run through Wine.',
  systemFfmpeg:
    "The system's FFmpeg, for the Linux renderer chosen above (Debian and Ubuntu: apt install ffmpeg).",
  installsClientUpdates: false,
  clientFromSource: 'This Linux build updates from its source; the published installer is for Windows.',
  clientFromSourceSteps: [
    'Installed with scripts/install.sh: download the new source from the release page and run scripts/install.sh ' +
      'in it, with the same PREFIX as before. It replaces the installed program; settings and sign-in stay.',
    'Started with scripts/run.sh from a source folder: download the new source from the release page and run ' +
      'scripts/run.sh in it. The copy in the old folder stays as it was.',
  ],
  clientFromSourceShort: 'This Linux build updates from its source.',
  wineMissing:
    'Wine was not found, so the Windows renderer cannot run: install Wine (Debian: apt install wine), or choose a ' +
    'Linux renderer as the Renderer override path above.',
  noTray: 'This desktop shows no tray icon: closing the window quits Pylo.',
};

export function platformTexts(userAgent: string): PlatformTexts {
  return /Windows/i.test(userAgent) ? WINDOWS : LINUX;
}

export const TEXTS: PlatformTexts = platformTexts(typeof navigator === 'undefined' ? '' : navigator.userAgent);
