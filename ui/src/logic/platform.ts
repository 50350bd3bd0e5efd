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
};

export function platformTexts(userAgent: string): PlatformTexts {
  return /Windows/i.test(userAgent) ? WINDOWS : LINUX;
}

export const TEXTS: PlatformTexts = platformTexts(typeof navigator === 'undefined' ? '' : navigator.userAgent);
