// The dialogs: benchmark download plan, renderer enrolment, update confirmation.
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import type { Controller, UiState } from '../logic/controller';
import { LABELS } from '../logic/controller';
import { planSentence, planStatusLabel, visiblePlanItems } from '../logic/benchmark';
import { clampPercent, fixed, sizeText } from '../logic/format';
import { NAME_LIMIT } from '../logic/settings';
import type { BenchmarkDownloadPlan, UpdateRequest } from '../types';
import { rendererInstalledText } from './Banners';
import { ChipIcon, DownloadIcon, LoaderIcon } from './icons';
import { Button, ProgressBar } from './ui';

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [href], [tabindex]:not([tabindex="-1"])';

// Open dialogs; the frame behind them is inert while there is one.
let openDialogs = 0;

function setFrameInert(inert: boolean): void {
  for (const el of Array.from(document.querySelectorAll('.app > .sidebar, .app > .workspace'))) {
    if (inert) el.setAttribute('inert', '');
    else el.removeAttribute('inert');
  }
}

/** Holds the focus inside the dialog while it is open (Tab and Shift+Tab cycle within it, the
 * frame behind it is inert) and gives it back to where it was when the dialog closes. */
function useDialogFocus(dialog: { current: HTMLDivElement | null }) {
  useEffect(() => {
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openDialogs += 1;
    setFrameInert(true);
    const el = dialog.current;
    if (el && !el.contains(document.activeElement)) {
      const first = el.querySelector<HTMLElement>(FOCUSABLE);
      (first ?? el).focus();
    }
    return () => {
      openDialogs -= 1;
      if (openDialogs === 0) setFrameInert(false);
      if (previous && previous.isConnected && !previous.closest('[inert]')) previous.focus();
    };
  }, []);
}

function trapTab(e: KeyboardEvent): void {
  if (e.key !== 'Tab') return;
  const el = e.currentTarget as HTMLElement;
  const items = Array.from(el.querySelectorAll<HTMLElement>(FOCUSABLE));
  if (items.length === 0) {
    e.preventDefault();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  if (e.shiftKey && (active === first || !el.contains(active))) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (active === last || !el.contains(active))) {
    e.preventDefault();
    first.focus();
  }
}

/** Escape does what the dialog's cancelling button does (nothing while that button is disabled);
 * it never confirms. Only the topmost dialog answers. */
function useEscapeCancels(dialog: { current: HTMLDivElement | null }, onCancel: (() => void) | null) {
  const cancel = useRef(onCancel);
  cancel.current = onCancel;
  // Listening from the commit on: a key pressed as soon as the dialog shows is not lost.
  useLayoutEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      const dialogs = document.querySelectorAll('[role="dialog"]');
      if (dialogs[dialogs.length - 1] !== dialog.current) return;
      e.preventDefault();
      cancel.current?.();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);
}

function Dialog(props: {
  id: string;
  caption: string;
  heading: string;
  class?: string;
  /** The cancelling button's action, or null while that button is disabled. */
  onCancel: (() => void) | null;
  children: ComponentChildren;
}) {
  const dialog = useRef<HTMLDivElement>(null);
  useDialogFocus(dialog);
  useEscapeCancels(dialog, props.onCancel);
  return (
    <div class="dialog-layer">
      <div
        ref={dialog}
        class={props.class ? `dialog ${props.class}` : 'dialog'}
        role="dialog"
        aria-modal="true"
        aria-labelledby={`${props.id}-heading`}
        tabIndex={-1}
        onKeyDown={trapTab}
      >
        <span class="caption">{props.caption}</span>
        <h2 id={`${props.id}-heading`}>{props.heading}</h2>
        {props.children}
      </div>
    </div>
  );
}

export function PlanDialog({ plan, ctl }: { plan: BenchmarkDownloadPlan; ctl: Controller }) {
  const items = visiblePlanItems(plan);
  return (
    <Dialog
      id="plan"
      caption="benchmark setup"
      heading="Download Pylo and required components?"
      class="dialog-plan"
      onCancel={() => ctl.cancelPlan()}
    >
      <p class="dialog-text">{planSentence(plan)}</p>
      {items.length > 0 && (
        <div class="plan-items">
          {items.map((item, index) => (
            <div class="plan-item" key={`${item.name}-${index}`}>
              <span class={item.status === 'download' ? 'plan-icon plan-icon-download' : 'plan-icon'}>
                <DownloadIcon />
              </span>
              <div class="row-main">
                <strong class="row-title">{item.name}</strong>
                <span class="row-detail">{item.detail}</span>
              </div>
              <div class="plan-size">
                <span>{sizeText(item.sizeBytes)}</span>
                <span class="caps-caption">{planStatusLabel(item.status)}</span>
              </div>
            </div>
          ))}
        </div>
      )}
      <div class="dialog-buttons">
        <Button kind="secondary" onClick={() => ctl.cancelPlan()}>
          Cancel
        </Button>
        <Button kind="primary" icon={<DownloadIcon />} onClick={() => void ctl.runBenchmark()}>
          Download all
        </Button>
      </div>
    </Dialog>
  );
}

export function EnrolmentDialog({ state, ctl }: { state: UiState; ctl: Controller }) {
  const result = state.lastBenchmark;
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
  }, []);
  if (!result) return null;
  const adding = state.busyLabel === LABELS.addRenderer;
  const free = state.freeSlots ?? 0;
  const blank = state.rendererName.trim() === '';
  return (
    <Dialog
      id="enrol"
      caption="renderer enrollment"
      heading="Add this PC as a Pylo renderer?"
      class="dialog-enrol"
      onCancel={adding ? null : () => ctl.dismissEnrolment()}
    >
      <p class="dialog-text">{`There are ${state.freeSlots ?? 0} public slots available.`}</p>
      <div class="measures">
        <div class="measure">
          <span class="measure-label">Render</span>
          <strong class="measure-value">{`${fixed(result.renderTimeMs / 1000, 1)}s`}</strong>
        </div>
        <div class="measure">
          <span class="measure-label">Download</span>
          <strong class="measure-value tone-good-text">{`${fixed(result.downloadMbps, 1)} Mbps`}</strong>
        </div>
        <div class="measure">
          <span class="measure-label">Upload</span>
          <strong class="measure-value tone-good-text">{`${fixed(result.uploadMbps, 1)} Mbps`}</strong>
        </div>
        <div class="measure">
          <span class="measure-label">GPU</span>
          <strong class="measure-value">{result.gpuName}</strong>
        </div>
      </div>
      <label class="field-group">
        <span class="field-label">Renderer name</span>
        <input
          ref={input}
          type="text"
          class="field"
          maxLength={NAME_LIMIT}
          spellcheck={false}
          value={state.rendererName}
          onInput={(e: JSX.TargetedEvent<HTMLInputElement, Event>) => ctl.setRendererName(e.currentTarget.value)}
        />
      </label>
      <div class="dialog-buttons">
        <Button kind="secondary" disabled={adding} onClick={() => ctl.dismissEnrolment()}>
          Not now
        </Button>
        <Button kind="primary" disabled={adding || free <= 0 || blank} onClick={() => void ctl.enrol()}>
          {adding ? 'Adding...' : 'Add and connect'}
        </Button>
      </div>
    </Dialog>
  );
}

export function UpdateDialog({ request, state, ctl }: { request: UpdateRequest; state: UiState; ctl: Controller }) {
  const client = request.kind === 'client';
  const info = request.info;
  const installed = client ? `Installed ${info.currentVersion}` : rendererInstalledText(info.currentVersion);
  const product = client ? `Pylo Desktop Client ${info.latestVersion}` : `Pylo Renderer ${info.latestVersion}`;
  const consequence =
    request.kind === 'client'
      ? 'Pylo se cerrara y el instalador se ejecutara automaticamente.'
      : `El binario se reemplazara automaticamente en ${request.info.installPath}.`;
  const working = state.busyLabel === LABELS.updateClient || state.busyLabel === LABELS.updateRenderer;
  const progress = client ? state.clientProgress : null;
  return (
    <Dialog
      id="update"
      caption={client ? 'client update' : 'renderer update'}
      heading="Quieres descargar la nueva actualizacion?"
      class="dialog-update"
      onCancel={working ? null : () => ctl.cancelUpdate()}
    >
      <p class="dialog-text">{`${installed}. Se descargara y validara ${product} antes de instalar. ${consequence}`}</p>
      <div class="plan-item">
        <span class="plan-icon plan-icon-download">{client ? <DownloadIcon /> : <ChipIcon />}</span>
        <div class="row-main">
          <strong class="row-title">{info.assetName}</strong>
          <span class="row-detail">{client ? 'Instalador del cliente' : 'Binario del renderer'}</span>
        </div>
        <div class="plan-size">
          <span>{sizeText(info.sizeBytes)}</span>
          <span class="caps-caption">Download</span>
        </div>
      </div>
      {progress && (
        <div class="progress-card">
          <div class="banner-progress-line">
            <span>{progress.message}</span>
            <span>{`${clampPercent(progress.percent)}%`}</span>
          </div>
          <ProgressBar percent={progress.percent} label="Client update progress" />
          <p class="line muted">
            {typeof progress.downloadedBytes === 'number' && typeof progress.totalBytes === 'number' && progress.totalBytes !== 0
              ? `${sizeText(progress.downloadedBytes)} / ${sizeText(progress.totalBytes)}`
              : 'La app se cerrara automaticamente cuando el instalador este listo.'}
          </p>
        </div>
      )}
      {client && state.clientInstallError !== null && (
        <p class="dialog-error" role="alert">
          {state.clientInstallError}
        </p>
      )}
      <div class="dialog-buttons">
        <Button kind="secondary" disabled={working} onClick={() => ctl.cancelUpdate()}>
          Cancelar
        </Button>
        <Button
          kind="primary"
          icon={working ? <LoaderIcon /> : <DownloadIcon />}
          disabled={working}
          onClick={() => void ctl.confirmUpdate()}
        >
          {working ? 'Preparando...' : 'Descargar e instalar'}
        </Button>
      </div>
    </Dialog>
  );
}
