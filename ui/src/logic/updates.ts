// The words of a client update: what is newer than this build.
import type { ClientUpdateInfo } from '../types';

/** A commit as people write it: its first 7 digits. */
export function shortCommit(commit: string | null | undefined): string | null {
  const text = (commit ?? '').trim().toLowerCase();
  return text === '' ? null : text.slice(0, 7);
}

/** Whether the update is the installed version built again from another commit. */
export function isNewerBuild(info: ClientUpdateInfo): boolean {
  return info.updateAvailable && info.latestVersion.trim() === info.currentVersion.trim();
}

/** The update's heading: the newer version, or the newer build of the installed one. */
export function clientUpdateTitle(info: ClientUpdateInfo): string {
  return isNewerBuild(info)
    ? `A newer build of Pylo Desktop Client ${info.latestVersion} is available`
    : `Pylo Desktop Client ${info.latestVersion} is available`;
}

/** What is installed, against what is offered: "Installed 0.1.13." or, for a newer build of the
 * same version, the commits of both. */
export function clientInstalledText(info: ClientUpdateInfo): string {
  if (!isNewerBuild(info)) return `Installed ${info.currentVersion}.`;
  const latest = shortCommit(info.latestCommit);
  const current = shortCommit(info.currentCommit);
  const built = latest === null ? 'Built from another commit' : `Built from commit ${latest}`;
  return current === null
    ? `${built}; the installed ${info.currentVersion} is from another.`
    : `${built}; the installed ${info.currentVersion} is from commit ${current}.`;
}
