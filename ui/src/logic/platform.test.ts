import { describe, expect, it } from 'vitest';
import { platformTexts } from './platform';

describe('platform texts', () => {
  it('name the Linux equivalents on Linux and keep the originals on Windows', () => {
    const linux = platformTexts('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)');
    expect(linux.autostart).toBe('Start Pylo with the desktop session');
    expect(linux.startMinimized).toBe('Start minimized when the desktop session starts');
    expect(linux.autoDetectRoot).toBe("Auto-detecting from the Wine prefix's osu! folder");
    expect(linux.savedReplaysMissing).toBe('Optional; create osu!/Replays or save a replay with F2');
    const windows = platformTexts('Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0');
    expect(windows.autostart).toBe('Start Pylo with Windows');
    expect(windows.autoDetectRoot).toBe('Auto-detecting from LOCALAPPDATA\\osu!');
    expect(windows.savedReplaysMissing).toBe('Optional; create osu!\\Replays or save a replay with F2');
    // Linux updates the client from its source and may lack Wine; Windows does neither.
    expect([linux.installsClientUpdates, windows.installsClientUpdates]).toEqual([false, true]);
    const shown = (texts: typeof linux) =>
      Object.entries(texts).filter(
        ([key, t]) => typeof t === 'string' && (texts.installsClientUpdates ? !['clientFromSource', 'clientFromSourceShort', 'wineMissing'].includes(key) : true),
      );
    for (const texts of [linux, windows]) expect(shown(texts).every(([, t]) => (t as string).length > 0)).toBe(true);
    // Each way of running a Linux copy is told how it is updated.
    expect(linux.clientFromSourceSteps.map((step) => step.split(':')[0])).toEqual([
      'Installed with scripts/install.sh',
      'Started with scripts/run.sh from a source folder',
    ]);
  });
});
