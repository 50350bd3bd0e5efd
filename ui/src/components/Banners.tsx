// Client and renderer update banners, shown in the workspace.
import type { Controller, UiState } from '../logic/controller';
import { LABELS } from '../logic/controller';
import { clampPercent, sizeText } from '../logic/format';
import { activeRenderer } from '../logic/settings';
import { ChipIcon, DownloadIcon, LoaderIcon } from './icons';
import { Button, ProgressBar } from './ui';

export function rendererInstalledText(currentVersion: string): string {
  return currentVersion === 'unknown' ? 'Installed renderer version is unknown' : `Installed ${currentVersion}`;
}

function MutedBanner(props: { title: string; error: string; checking: boolean; onRetry: () => void }) {
  return (
    <div class="banner banner-muted" role="status">
      <div class="banner-text">
        <strong>{props.title}</strong>
        <span>{props.error}</span>
      </div>
      <div class="banner-actions">
        <Button kind="secondary" disabled={props.checking} onClick={props.onRetry}>
          {props.checking ? 'Checking...' : 'Retry'}
        </Button>
      </div>
    </div>
  );
}

export function ClientBanner({ state, ctl }: { state: UiState; ctl: Controller }) {
  const info = state.clientUpdate;
  const installing = state.busyLabel === LABELS.updateClient;
  if (info?.updateAvailable) {
    const progress = state.clientProgress;
    return (
      <div class="banner banner-update" aria-label="Client update">
        <span class="banner-icon">
          <DownloadIcon size={20} />
        </span>
        <div class="banner-text">
          <strong>{`Pylo Desktop Client ${info.latestVersion} is available`}</strong>
          <span>{`Installed ${info.currentVersion}. Download ${info.assetName} (${sizeText(info.sizeBytes)}).`}</span>
          {progress && (
            <div class="banner-progress">
              <div class="banner-progress-line">
                <span>{progress.message}</span>
                <span>{`${clampPercent(progress.percent)}%`}</span>
              </div>
              <ProgressBar percent={progress.percent} label="Client update progress" />
            </div>
          )}
        </div>
        <div class="banner-actions">
          <Button
            kind="secondary"
            disabled={state.clientChecking || installing}
            onClick={() => void ctl.checkClientUpdate(false)}
          >
            {state.clientChecking ? 'Checking...' : 'Check again'}
          </Button>
          <Button
            kind="primary"
            icon={installing ? <LoaderIcon /> : <DownloadIcon />}
            disabled={installing}
            onClick={() => ctl.requestUpdate({ kind: 'client', info })}
          >
            {installing ? 'Updating' : 'Update client'}
          </Button>
        </div>
      </div>
    );
  }
  if (state.clientUpdateError !== null) {
    return (
      <MutedBanner
        title="Update check unavailable"
        error={state.clientUpdateError}
        checking={state.clientChecking}
        onRetry={() => void ctl.checkClientUpdate(false)}
      />
    );
  }
  return null;
}

export function RendererBanner({ state, ctl }: { state: UiState; ctl: Controller }) {
  if (!activeRenderer(state.snapshot)) return null;
  const info = state.rendererUpdate;
  const installing = state.busyLabel === LABELS.updateRenderer;
  if (info?.updateAvailable) {
    return (
      <div class="banner banner-update" aria-label="Renderer update">
        <span class="banner-icon">
          <ChipIcon size={20} />
        </span>
        <div class="banner-text">
          <strong>{`Pylo Renderer ${info.latestVersion} is available`}</strong>
          <span>{`${rendererInstalledText(info.currentVersion)}. Install ${info.assetName} (${sizeText(
            info.sizeBytes,
          )}) from the public renderer release.`}</span>
        </div>
        <div class="banner-actions">
          <Button
            kind="secondary"
            disabled={state.rendererChecking || installing}
            onClick={() => void ctl.checkRendererUpdate(false)}
          >
            {state.rendererChecking ? 'Checking...' : 'Check again'}
          </Button>
          <Button
            kind="primary"
            icon={installing ? <LoaderIcon /> : <DownloadIcon />}
            disabled={installing}
            onClick={() => ctl.requestUpdate({ kind: 'renderer', info })}
          >
            {installing ? 'Updating' : 'Update renderer'}
          </Button>
        </div>
      </div>
    );
  }
  if (state.rendererUpdateError !== null) {
    return (
      <MutedBanner
        title="Renderer update check unavailable"
        error={state.rendererUpdateError}
        checking={state.rendererChecking}
        onRetry={() => void ctl.checkRendererUpdate(false)}
      />
    );
  }
  return null;
}
