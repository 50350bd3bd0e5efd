// The dialogs: benchmark download plan, renderer enrolment, update confirmation.
import type { ComponentChildren, JSX } from 'preact';
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { Controller, UiState } from '../logic/controller';
import { LABELS } from '../logic/controller';
import { planSentence, planStatusLabel, visiblePlanItems } from '../logic/benchmark';
import { clampPercent, errorHint, fixed, sizeText } from '../logic/format';
import { TEXTS } from '../logic/platform';
import { NAME_LIMIT } from '../logic/settings';
import { clientInstalledText, clientUpdateTitle } from '../logic/updates';
import type { BenchmarkDownloadPlan, UpdateRequest } from '../types';
import { rendererInstalledText } from './Banners';
import { ChipIcon, DownloadIcon, LoaderIcon } from './icons';
import { canFocus, FOCUSABLE, focusablesAfter, keepFocusAfter, selectPrefilled } from './focus';
import { Button, ProgressBar } from './ui';
import { CopyableField } from './CopyableField';


// Open dialogs; the frame behind them is inert while there is one.
let openDialogs = 0;

function setFrameInert(inert: boolean): void {
  for (const el of Array.from(document.querySelectorAll('.app > .sidebar, .app > .workspace'))) {
    if (inert) el.setAttribute('inert', '');
    else el.removeAttribute('inert');
  }
}

function topmost(el: HTMLElement): boolean {
  const dialogs = document.querySelectorAll('[role="dialog"]');
  return dialogs[dialogs.length - 1] === el;
}

/** Holds the focus inside the dialog while it is open and gives it back to where it was when the
 * dialog closes. The frame behind it is inert; Tab and Shift+Tab cycle through the dialog's
 * elements wherever the focus is (also when it fell to the page's body because the pressed button
 * was disabled while its action ran). A focus that left the dialog comes back after the next
 * render: to the element last focused in it once that can take the focus again, else to the
 * dialog itself. It opens at its top, with the focus on `initial` (or its first element). */
function useDialogFocus(dialog: { current: HTMLDivElement | null }, initial?: () => HTMLElement | null) {
  const lastFocused = useRef<HTMLElement | null>(null);
  // Where the focus was before the dialog opened (taken before the first render moves it).
  const previous = useRef<Element | null>(null);
  if (previous.current === null) previous.current = document.activeElement;
  // Set up at the commit, as Escape is: a dialog closed before a deferred effect had run would
  // never give the focus back or free the frame.
  useLayoutEffect(() => {
    const before = previous.current instanceof HTMLElement ? previous.current : null;
    const el = dialog.current;
    if (!el) return undefined;
    openDialogs += 1;
    setFrameInert(true);
    const active = document.activeElement;
    if (active === el || !el.contains(active)) {
      const first = initial?.() ?? el.querySelector<HTMLElement>(FOCUSABLE);
      (first ?? el).focus({ preventScroll: true });
    }
    if (el.parentElement) el.parentElement.scrollTop = 0;
    const onFocusIn = (e: FocusEvent) => {
      if (e.target instanceof HTMLElement && e.target !== el) lastFocused.current = e.target;
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Tab' && !e.defaultPrevented && topmost(el)) cycleTab(e, el);
    };
    el.addEventListener('focusin', onFocusIn);
    document.addEventListener('keydown', onKey);
    return () => {
      el.removeEventListener('focusin', onFocusIn);
      document.removeEventListener('keydown', onKey);
      openDialogs -= 1;
      if (openDialogs === 0) setFrameInert(false);
      const opener: HTMLElement | null = before;
      if (canFocus(opener)) opener.focus();
      // The opener may be gone, or disabled by the action just confirmed (its button then says
      // the action runs): the focus goes to what follows it rather than to the body.
      keepFocusAfter(before?.isConnected ? focusablesAfter(before) : []);
    };
  }, []);
  useLayoutEffect(() => {
    const el = dialog.current;
    if (!el || !topmost(el)) return;
    const usable = (node: Element | null): node is HTMLElement =>
      node instanceof HTMLElement && node !== el && el.contains(node) && node.matches(FOCUSABLE);
    const active = document.activeElement;
    if (usable(active)) return;
    const back = lastFocused.current;
    if (usable(back)) back.focus({ preventScroll: true });
    else if (active !== el) el.focus({ preventScroll: true });
  });
}

/** Tab and Shift+Tab move through the dialog's elements and wrap around; from anywhere else (the
 * dialog itself, the body, a button that was just disabled) they go to its first or last one. */
function cycleTab(e: KeyboardEvent, el: HTMLElement): void {
  e.preventDefault();
  const items = Array.from(el.querySelectorAll<HTMLElement>(FOCUSABLE));
  if (items.length === 0) return;
  const at = items.indexOf(document.activeElement as HTMLElement);
  const next = at < 0 ? (e.shiftKey ? items.length - 1 : 0) : (at + (e.shiftKey ? items.length - 1 : 1)) % items.length;
  items[next].focus();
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
  /** Where the focus goes when the dialog opens; its first element by default. */
  initialFocus?: () => HTMLElement | null;
  children: ComponentChildren;
}) {
  const dialog = useRef<HTMLDivElement>(null);
  useDialogFocus(dialog, props.initialFocus);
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
  if (!result) return null;
  const adding = state.busyLabel === LABELS.addRenderer;
  const free = state.freeSlots ?? 0;
  const blank = state.rendererName.trim() === '';
  const nameUnsaved = state.unsaved.serverName;
  const tooLong = state.rendererName.trim().length > NAME_LIMIT;
  const canAdd = !adding && free > 0 && !blank && !tooLong;
  return (
    <Dialog
      id="enrol"
      caption="renderer enrollment"
      heading="Add this PC as a Pylo renderer?"
      class="dialog-enrol"
      onCancel={adding ? null : () => ctl.dismissEnrolment()}
      initialFocus={() => input.current}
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
          class={nameUnsaved !== undefined ? 'field field-unsaved' : 'field'}
          spellcheck={false}
          value={state.rendererName}
          aria-invalid={nameUnsaved !== undefined ? true : undefined}
          aria-describedby="enrol-name-note"
          {...selectPrefilled(state.working?.serverName === '')}
          onInput={(e: JSX.TargetedEvent<HTMLInputElement, Event>) => ctl.setRendererName(e.currentTarget.value)}
          // After the focus has moved: a render while it moves would have the dialog's focus
          // keeper send it back to the name.
          onBlur={() => setTimeout(() => ctl.commitRendererName(), 0)}
          onKeyDown={(e: KeyboardEvent) => {
            // Enter in the name does what the dialog's primary button does, when it can.
            if (e.key !== 'Enter' || e.isComposing) return;
            e.preventDefault();
            if (canAdd) void ctl.enrol();
            else ctl.commitRendererName();
          }}
        />
        {/* Held, so that the note's arrival moves nothing in the dialog. */}
        <span class="field-note-bad field-note-held" id="enrol-name-note" title={nameUnsaved}>
          {nameUnsaved !== undefined ? `Not saved: ${nameUnsaved}` : ''}
        </span>
      </label>
      {!adding && state.errorText !== null && (
        <p class="dialog-error" role="alert">
          {state.errorText}
          {errorHint(state.errorCode) !== null && <span class="error-hint">{errorHint(state.errorCode)}</span>}
        </p>
      )}
      <div class="dialog-buttons">
        <Button kind="secondary" disabled={adding} onClick={() => ctl.dismissEnrolment()}>
          Not now
        </Button>
        <Button kind="primary" disabled={!canAdd} onClick={() => void ctl.enrol()}>
          {adding ? 'Adding...' : 'Add and connect'}
        </Button>
      </div>
    </Dialog>
  );
}

/** A client update on a build that does not install it itself: what the new version is, how each
 * kind of copy of this build gets it, and its release page to open or copy; nothing to confirm. */
function ClientFromSourceDialog({ request, state, ctl }: { request: UpdateRequest; state: UiState; ctl: Controller }) {
  const info = request.info;
  const [opening, setOpening] = useState<'idle' | 'opening' | 'done'>('idle');
  const page = typeof info.releaseUrl === 'string' && info.releaseUrl !== '' ? info.releaseUrl : null;
  const open = async () => {
    if (!page) return;
    setOpening('opening');
    await ctl.openReleasePage(page);
    setOpening('done');
  };
  return (
    <Dialog
      id="update"
      caption="client update"
      heading={clientUpdateTitle(info)}
      class="dialog-update"
      onCancel={() => ctl.cancelUpdate()}
    >
      <p class="dialog-text">{`${clientInstalledText(info)} ${TEXTS.clientFromSource}`}</p>
      <div class="dialog-note">
        <ul class="dialog-steps">
          {TEXTS.clientFromSourceSteps.map((step) => (
            <li key={step}>{step}</li>
          ))}
        </ul>
      </div>
      {page !== null && (
        <div class="field-group">
          <span class="field-label" id="release-page-label">{`Release page of ${info.latestVersion}`}</span>
          <CopyableField value={page} labelledBy="release-page-label" what="address" copyLabel="Copy address">
            <Button kind="secondary" disabled={opening === 'opening'} onClick={() => void open()}>
              Open release page
            </Button>
          </CopyableField>
        </div>
      )}
      {opening === 'done' && state.errorText !== null && (
        <p class="dialog-error" role="alert">
          {state.errorText}
        </p>
      )}
      <div class="dialog-buttons">
        <Button kind="primary" onClick={() => ctl.cancelUpdate()}>
          Close
        </Button>
      </div>
    </Dialog>
  );
}

/** The words of the update confirmation. The client's are Spanish as its installer's progress is;
 * the renderer's are English, as the page's other dialogs. */
function updateWords(request: UpdateRequest) {
  if (request.kind === 'client') {
    return {
      heading: 'Quieres descargar la nueva actualizacion?',
      sentence: (installed: string) =>
        `${installed}. Se descargara y validara Pylo Desktop Client ${request.info.latestVersion} antes de instalar. ` +
        'Pylo se cerrara y el instalador se ejecutara automaticamente.',
      asset: 'Instalador del cliente',
      cancel: 'Cancelar',
      confirm: 'Descargar e instalar',
      working: 'Preparando...',
    };
  }
  return {
    heading: 'Download the renderer update?',
    sentence: (installed: string) =>
      `${installed}. Pylo Renderer ${request.info.latestVersion} is downloaded and checked before it is installed. ` +
      `It then replaces the renderer at ${request.info.installPath}.`,
    asset: 'Renderer program',
    cancel: 'Cancel',
    confirm: 'Download and install',
    working: 'Preparing...',
  };
}

export function UpdateDialog({ request, state, ctl }: { request: UpdateRequest; state: UiState; ctl: Controller }) {
  const client = request.kind === 'client';
  if (client && !TEXTS.installsClientUpdates) return <ClientFromSourceDialog request={request} state={state} ctl={ctl} />;
  const info = request.info;
  const installed = client ? `Installed ${info.currentVersion}` : rendererInstalledText(info.currentVersion);
  const words = updateWords(request);
  const working = state.busyLabel === LABELS.updateClient || state.busyLabel === LABELS.updateRenderer;
  const progress = client ? state.clientProgress : null;
  return (
    <Dialog
      id="update"
      caption={client ? 'client update' : 'renderer update'}
      heading={words.heading}
      class="dialog-update"
      onCancel={working ? null : () => ctl.cancelUpdate()}
    >
      <p class="dialog-text">{words.sentence(installed)}</p>
      <div class="plan-item">
        <span class="plan-icon plan-icon-download">{client ? <DownloadIcon /> : <ChipIcon />}</span>
        <div class="row-main">
          <strong class="row-title">{info.assetName}</strong>
          <span class="row-detail">{words.asset}</span>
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
          {words.cancel}
        </Button>
        <Button
          kind="primary"
          icon={working ? <LoaderIcon /> : <DownloadIcon />}
          disabled={working}
          onClick={() => void ctl.confirmUpdate()}
        >
          {working ? words.working : words.confirm}
        </Button>
      </div>
    </Dialog>
  );
}
