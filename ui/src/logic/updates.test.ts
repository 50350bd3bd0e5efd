import { describe, expect, it } from 'vitest';
import type { ClientUpdateInfo } from '../types';
import { clientInstalledText, clientUpdateTitle } from './updates';

const base: ClientUpdateInfo = {
  currentVersion: '0.1.13',
  latestVersion: '0.1.14',
  updateAvailable: true,
  assetName: 'Pylo Setup.exe',
  currentCommit: '0123456789abcdef0123456789abcdef01234567',
  latestCommit: 'FEEDFACE00000000000000000000000000000000',
};

describe('client update texts', () => {
  it('say what is newer, never the same version twice', () => {
    const cases: [Partial<ClientUpdateInfo>, string, string][] = [
      [{}, 'Pylo Desktop Client 0.1.14 is available', 'Installed 0.1.13.'],
      [{ latestVersion: 'release-7' }, 'Pylo Desktop Client release-7 is available', 'Installed 0.1.13.'],
      [
        { latestVersion: '0.1.13' },
        'A newer build of Pylo Desktop Client 0.1.13 is available',
        'Built from commit feedfac; the installed 0.1.13 is from commit 0123456.',
      ],
      [
        { latestVersion: '0.1.13', latestCommit: 'abc1234', currentCommit: null },
        'A newer build of Pylo Desktop Client 0.1.13 is available',
        'Built from commit abc1234; the installed 0.1.13 is from another.',
      ],
      [
        { latestVersion: '0.1.13', latestCommit: '  ' },
        'A newer build of Pylo Desktop Client 0.1.13 is available',
        'Built from another commit; the installed 0.1.13 is from commit 0123456.',
      ],
    ];
    for (const [over, title, installed] of cases) {
      const info = { ...base, ...over };
      expect([clientUpdateTitle(info), clientInstalledText(info)]).toEqual([title, installed]);
    }
  });
});
