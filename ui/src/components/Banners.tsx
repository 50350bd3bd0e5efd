// Client and renderer update banners, shown in the workspace. Each is one compact row (the
// detail is cut to the row's width and kept whole in its title) so that the page below keeps
// its room, except a newer build of the installed version, whose heading and two commits are
// all it says: they wrap. The user may hide an update's banner until the next version appears.
import type { ComponentChildren } from 'preact';
import { useRef } from 'preact/hooks';
import type { Controller, UiState, UpdateKind } from '../logic/controller';
import { LABELS } from '../logic/controller';
import { clampPercent, errorHint, sizeText } from '../logic/format';
import { TEXTS } from '../logic/platform';
import { activeRenderer } from '../logic/settings';
import { clientInstalledText, clientUpdateTitle, isNewerBuild } from '../logic/updates';
import { ChipIcon, CloseIcon, DownloadIcon, LoaderIcon, RefreshIcon } from './icons';
import { focusablesAfter } from './focus';
import { Button, ProgressBar } from './ui';

export function rendererInstalledText(currentVersion: string): string {
  return currentVersion === 'unknown' ? 'Installed renderer version is unknown' : `Installed ${currentVersion}`;
}

export const HIDE_UPDATE_LABEL = 'Hide until the next version';

/** The place a banner hidden under the pointer leaves, held so that the next banner's "×" does not
 * move under it (a double click would hide both). */
export interface HiddenBannerGap {
  kind: UpdateKind;
  height: number;
}

/** What the root view gives the banners: the held place, and what to do once one is hidden. */
export interface BannerHiding {
  gap: HiddenBannerGap | null;
  /** `next`: the elements after the banner, for the focus to go to. */
  onHidden: (kind: UpdateKind, height: number, next: HTMLElement[]) => void;
}

function HeldPlace({ kind, hiding }: { kind: UpdateKind; hiding: BannerHiding }) {
  if (hiding.gap?.kind !== kind) return null;
  return <div class="banner-gap" aria-hidden="true" style={{ height: `${hiding.gap.height}px` }} />;
}

function MutedBanner(props: { title: string; error: string; code: string | null; checking: boolean; onRetry: () => void }) {
  const hint = errorHint(props.code);
  const detail = hint === null ? props.error : `${props.error} ${hint}`;
  return (
    <div class="banner banner-muted" role="status">
      <div class="banner-text">
        <strong>{props.title}</strong>
        <span class="banner-detail" title={detail}>
          {detail}
        </span>
      </div>
      <div class="banner-actions">
        <Button kind="secondary" disabled={props.checking} onClick={props.onRetry}>
          {props.checking ? 'Checking...' : 'Retry'}
        </Button>
      </div>
    </div>
  );
}

function UpdateBanner(props: {
  kind: UpdateKind;
  label: string;
  icon: ComponentChildren;
  title: string;
  detail: string;
  checking: boolean;
  installing: boolean;
  actionLabel: string;
  ctl: Controller;
  onCheck: () => void;
  onUpdate: () => void;
  hiding: BannerHiding;
  /** The heading and the detail wrap rather than being cut. */
  whole?: boolean;
  children?: ComponentChildren;
}) {
  const banner = useRef<HTMLDivElement>(null);
  const hide = () => {
    const height = banner.current ? banner.current.getBoundingClientRect().height : 0;
    const next = focusablesAfter(banner.current);
    props.ctl.hideUpdate(props.kind);
    props.hiding.onHidden(props.kind, height, next);
  };
  return (
    <div class={props.whole ? 'banner banner-update banner-whole' : 'banner banner-update'} aria-label={props.label} ref={banner}>
      <span class="banner-icon">{props.icon}</span>
      <div class="banner-text">
        <div class="banner-line">
          <strong>{props.title}</strong>
          <span class="banner-detail" title={props.detail}>
            {props.detail}
          </span>
        </div>
        {props.children}
      </div>
      <div class="banner-actions">
        <Button
          kind="secondary"
          class="banner-check"
          icon={props.checking ? <LoaderIcon /> : <RefreshIcon />}
          ariaLabel={props.checking ? 'Checking...' : 'Check again'}
          title={props.checking ? 'Checking...' : 'Check again'}
          disabled={props.checking || props.installing}
          onClick={props.onCheck}
        >
          {props.checking ? 'Checking...' : 'Check again'}
        </Button>
        <Button
          kind="primary"
          icon={props.installing ? <LoaderIcon /> : <DownloadIcon />}
          disabled={props.installing}
          onClick={props.onUpdate}
        >
          {props.installing ? 'Updating' : props.actionLabel}
        </Button>
        {!props.installing && (
          <button
            type="button"
            class="btn btn-ghost btn-icon banner-hide"
            aria-label={HIDE_UPDATE_LABEL}
            title={HIDE_UPDATE_LABEL}
            onClick={hide}
          >
            <CloseIcon size={16} />
          </button>
        )}
      </div>
    </div>
  );
}

export function ClientBanner({ state, ctl, hiding }: { state: UiState; ctl: Controller; hiding: BannerHiding }) {
  const info = state.clientUpdate;
  const installing = state.busyLabel === LABELS.updateClient;
  if (info?.updateAvailable) {
    if (ctl.updateHidden('client')) return <HeldPlace kind="client" hiding={hiding} />;
    const progress = state.clientProgress;
    return (
      <UpdateBanner
        kind="client"
        label="Client update"
        icon={<DownloadIcon size={18} />}
        title={clientUpdateTitle(info)}
        detail={
          TEXTS.installsClientUpdates
            ? `${clientInstalledText(info)} Download ${info.assetName} (${sizeText(info.sizeBytes)}).`
            : `${clientInstalledText(info)} ${TEXTS.clientFromSourceShort}`
        }
        checking={state.clientChecking}
        installing={installing}
        actionLabel="Update client"
        ctl={ctl}
        onCheck={() => void ctl.checkClientUpdate(false)}
        onUpdate={() => ctl.requestUpdate({ kind: 'client', info })}
        hiding={hiding}
        whole={isNewerBuild(info)}
      >
        {progress && (
          <div class="banner-progress">
            <div class="banner-progress-line">
              <span>{progress.message}</span>
              <span>{`${clampPercent(progress.percent)}%`}</span>
            </div>
            <ProgressBar percent={progress.percent} label="Client update progress" />
          </div>
        )}
      </UpdateBanner>
    );
  }
  if (state.clientUpdateError !== null) {
    return (
      <MutedBanner
        title="Update check unavailable"
        error={state.clientUpdateError}
        code={state.clientUpdateErrorCode}
        checking={state.clientChecking}
        onRetry={() => void ctl.checkClientUpdate(false)}
      />
    );
  }
  return null;
}

export function RendererBanner({ state, ctl, hiding }: { state: UiState; ctl: Controller; hiding: BannerHiding }) {
  if (!activeRenderer(state.snapshot)) return null;
  const info = state.rendererUpdate;
  const installing = state.busyLabel === LABELS.updateRenderer;
  if (info?.updateAvailable) {
    if (ctl.updateHidden('renderer')) return <HeldPlace kind="renderer" hiding={hiding} />;
    return (
      <UpdateBanner
        kind="renderer"
        label="Renderer update"
        icon={<ChipIcon size={18} />}
        title={`Pylo Renderer ${info.latestVersion} is available`}
        detail={`${rendererInstalledText(info.currentVersion)}. Install ${info.assetName} (${sizeText(
          info.sizeBytes,
        )}) from the public renderer release.`}
        checking={state.rendererChecking}
        installing={installing}
        actionLabel="Update renderer"
        ctl={ctl}
        onCheck={() => void ctl.checkRendererUpdate(false)}
        onUpdate={() => ctl.requestUpdate({ kind: 'renderer', info })}
        hiding={hiding}
      />
    );
  }
  if (state.rendererUpdateError !== null) {
    return (
      <MutedBanner
        title="Renderer update check unavailable"
        error={state.rendererUpdateError}
        code={state.rendererUpdateErrorCode}
        checking={state.rendererChecking}
        onRetry={() => void ctl.checkRendererUpdate(false)}
      />
    );
  }
  return null;
}
