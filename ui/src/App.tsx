// The root view: holds the interface state (through one Controller), draws
// the page frame and hands each page what it needs.
import type { ComponentChildren, Ref } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { invoke as bridgeInvoke, listen as bridgeListen, type InvokeFn, type ListenFn } from './bridge';
import { Controller, type UiState } from './logic/controller';
import type { SaveNote } from './logic/autosave';
import { errorHint } from './logic/format';
import { accountName } from './logic/settings';
import type { Section } from './types';
import { ClientBanner, RendererBanner, type BannerHiding, type HiddenBannerGap } from './components/Banners';
import { EnrolmentDialog, PlanDialog, UpdateDialog } from './components/Dialogs';
import {
  ChipIcon,
  CloseIcon,
  GaugeIcon,
  GearIcon,
  HistoryIcon,
  LoaderIcon,
  LoginIcon,
  LogoutIcon,
  MonitorPlayIcon,
  RefreshIcon,
  TerminalIcon,
  UserIcon,
} from './components/icons';
import { placeBanner, trackControlUse } from './components/bannerPlace';
import { focusablesAfter, moveFocusTo, wrapPageTab } from './components/focus';
import { Button } from './components/ui';
import { SessionUnavailable, unavailableSession } from './components/AccountSession';
import { DashboardPage } from './pages/Dashboard';
import { AutoRendererPage } from './pages/AutoRenderer';
import { ServerWorkerPage } from './pages/ServerWorker';
import { HistoryPage } from './pages/History';
import { SettingsPage } from './pages/Settings';
import { LogsPage } from './pages/Logs';
import type { PageProps } from './pages/props';

export const SECTIONS: { id: Section; label: string; icon: () => ComponentChildren }[] = [
  { id: 'dashboard', label: 'Dashboard', icon: () => <GaugeIcon /> },
  { id: 'auto', label: 'Auto Renderer', icon: () => <MonitorPlayIcon /> },
  { id: 'server', label: 'Server Worker', icon: () => <ChipIcon /> },
  { id: 'history', label: 'History', icon: () => <HistoryIcon /> },
  { id: 'settings', label: 'Settings', icon: () => <GearIcon /> },
  { id: 'logs', label: 'Logs', icon: () => <TerminalIcon /> },
];

function AccountDock({ state, ctl }: { state: UiState; ctl: Controller }) {
  const snapshot = state.snapshot;
  const signedIn = Boolean(snapshot?.runtime.isAuthenticated);
  const avatar = snapshot?.config.userAvatarUrl ?? '';
  const [broken, setBroken] = useState<string | null>(null);
  const showImage = signedIn && avatar !== '' && broken !== avatar;
  if (!snapshot) {
    // Before the first snapshot the session is not known yet: neither signed in nor out.
    return (
      <section class="account account-pending" aria-label="Account">
        <span class="avatar">
          <UserIcon size={20} />
        </span>
        <div class="account-text">
          <span class="caption">Session</span>
          <strong class="account-name">{state.firstLoadFailed ? 'Unavailable' : 'Loading'}</strong>
        </div>
      </section>
    );
  }
  const name = signedIn ? accountName(snapshot.config) ?? 'Signed in' : 'Not logged in';
  const unavailable = unavailableSession(snapshot.runtime);
  return (
    <section
      class={unavailable ? 'account session-unavailable' : signedIn ? 'account signed-in' : 'account'}
      aria-label="Account"
    >
      <span class="avatar">
        {showImage ? (
          <img src={avatar} alt="" referrerpolicy="no-referrer" onError={() => setBroken(avatar)} />
        ) : (
          <UserIcon size={20} />
        )}
      </span>
      <div class="account-text">
        <span class="caption">{signedIn ? 'Account' : 'Session'}</span>
        <strong class="account-name" title={name}>
          {name}
        </strong>
      </div>
      {signedIn ? (
        <button
          type="button"
          class="btn btn-ghost btn-icon"
          aria-label="Log out"
          title="Log out"
          onClick={() => void ctl.logout()}
        >
          <LogoutIcon />
        </button>
      ) : (
        <Button kind="primary" wide icon={<LoginIcon />} class="account-login" onClick={() => void ctl.login()}>
          Login
        </Button>
      )}
      {unavailable && <SessionUnavailable session={unavailable} ctl={ctl} />}
    </section>
  );
}

function Page({ state, ctl }: { state: UiState; ctl: Controller }) {
  const { snapshot, working } = state;
  // The first page is not a change of section: it appears without the entry movement.
  const firstSection = useRef<string | null>(null);
  if (!snapshot || !working) {
    if (state.firstLoadFailed) {
      return (
        <div class="loading-line" role="status">
          <span>Pylo Desktop Client could not load. Use Refresh to try again.</span>
        </div>
      );
    }
    return (
      <div class="loading-line" role="status">
        <LoaderIcon size={20} />
        <span>Loading Pylo Desktop Client</span>
      </div>
    );
  }
  const props: PageProps = { state, snapshot, working, ctl };
  let page: ComponentChildren;
  switch (state.section) {
    case 'dashboard':
      page = <DashboardPage {...props} />;
      break;
    case 'auto':
      page = <AutoRendererPage {...props} />;
      break;
    case 'server':
      page = <ServerWorkerPage {...props} />;
      break;
    case 'history':
      page = <HistoryPage {...props} />;
      break;
    case 'settings':
      page = <SettingsPage {...props} />;
      break;
    case 'logs':
      page = <LogsPage {...props} />;
      break;
  }
  if (firstSection.current === null) firstSection.current = state.section;
  const entering = firstSection.current !== state.section;
  if (entering) firstSection.current = '';
  // A new container at each change of section: it enters with its movement and page-local state starts afresh.
  return (
    <div class={entering ? 'page page-enter' : 'page'} key={state.section} data-section={state.section}>
      {page}
    </div>
  );
}

/** The saves' line: what was not saved and why, or that the settings are stored on this PC
 * only. Its place is always held, so that a note that comes or goes moves nothing on the page. */
function SaveLine({ note }: { note: SaveNote | null }) {
  return (
    <div class={note?.tone === 'bad' ? 'save-line save-line-bad' : 'save-line'} role="status" title={note?.detail}>
      {note && <span class="save-line-text">{note.text}</span>}
      {note && <span class="save-line-detail">{note.detail}</span>}
    </div>
  );
}

/** A wheel turn over the error banner scrolls the page under it: the banner is fixed in the window,
 * outside the workspace that scrolls, so the turn would otherwise reach no scroller. In the stacked
 * layout the window itself scrolls, and the turn reaches it as it is. */
function scrollWorkspace(e: WheelEvent): void {
  const workspace = document.querySelector<HTMLElement>('.workspace');
  if (!workspace || workspace.scrollHeight <= workspace.clientHeight) return;
  if (getComputedStyle(workspace).overflowY === 'visible') return;
  const unit = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? workspace.clientHeight : 1;
  workspace.scrollBy({ top: e.deltaY * unit, left: e.deltaX * unit });
  e.preventDefault();
}

function ErrorBanner({ state, ctl, bannerRef }: { state: UiState; ctl: Controller; bannerRef: Ref<HTMLDivElement> }) {
  const hint = errorHint(state.errorCode);
  const close = (e: Event) => {
    moveFocusTo(focusablesAfter((e.currentTarget as HTMLElement).closest('.error-banner')));
    ctl.dismissError();
  };
  return (
    <div class="error-banner" role="alert" ref={bannerRef} onWheel={scrollWorkspace}>
      <div class="error-banner-text">
        <span class="error-message">{state.errorText}</span>
        {hint !== null && <span class="error-hint">{hint}</span>}
      </div>
      {state.errorCode === 'KeyringLocked' && (
        <button type="button" class="btn btn-secondary banner-action" onClick={() => void ctl.unlockKeyring()}>
          Unlock
        </button>
      )}
      <button type="button" class="btn btn-ghost btn-icon banner-close" aria-label="Close message" title="Close message" onClick={close}>
        <CloseIcon size={16} />
      </button>
    </div>
  );
}

/** The error banner's place over the workspace (`placeBanner`): chosen when it arrives, and again
 * when the section, the page's size or the window's size changes; never at a scroll, so that it
 * stays put while the page scrolls under it. */
function useBannerPlace(errorText: string | null, section: string) {
  const banner = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    trackControlUse();
    if (errorText === null) return;
    const place = () => {
      if (banner.current) placeBanner(banner.current);
    };
    place();
    const page = document.querySelector('.workspace .page');
    const workspace = document.querySelector('.workspace');
    const resized = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(place);
    if (page) resized?.observe(page);
    // The page's entry moves it for a moment: the place is chosen again once it has ended.
    workspace?.addEventListener('animationend', place);
    window.addEventListener('resize', place);
    return () => {
      resized?.disconnect();
      workspace?.removeEventListener('animationend', place);
      window.removeEventListener('resize', place);
    };
  }, [errorText, section]);
  return banner;
}

export function App(props: { invoke?: InvokeFn; listen?: ListenFn; controller?: Controller }) {
  const ctl = useMemo(
    () =>
      props.controller ?? new Controller({ invoke: props.invoke ?? bridgeInvoke, listen: props.listen ?? bridgeListen }),
    [],
  );
  const [state, setState] = useState<UiState>(ctl.getState());
  // Subscribed as soon as the first frame is committed, not after it is painted: the first
  // snapshot is usually answered while that frame is drawn and must not wait for it.
  useLayoutEffect(() => {
    const off = ctl.subscribe(setState);
    // Started before the first paint by the entry (or here): catch up with what it did meanwhile.
    ctl.start();
    setState(ctl.getState());
    return () => {
      off();
      ctl.stop();
    };
  }, [ctl]);

  useEffect(() => {
    document.addEventListener('keydown', wrapPageTab);
    return () => document.removeEventListener('keydown', wrapPageTab);
  }, []);

  // A section opens at its top: the workspace's scroll is the last page's, not the new one's. In
  // the stacked layout the body scrolls: bring the chosen page's heading into view when it is out
  // of sight, and only as far as needed, so that the navigation above it stays in reach.
  const shownSection = useRef(state.section);
  useLayoutEffect(() => {
    if (shownSection.current === state.section) return;
    shownSection.current = state.section;
    const workspace = document.querySelector('.workspace');
    if (workspace) workspace.scrollTop = 0;
    if (!window.matchMedia('(max-width: 780px)').matches) return;
    const topbar = document.querySelector('.topbar');
    if (!topbar) return;
    const box = topbar.getBoundingClientRect();
    if (box.top < 0 || box.bottom > window.innerHeight) topbar.scrollIntoView({ block: 'nearest' });
  }, [state.section]);
  const errorBanner = useBannerPlace(state.errorText, state.section);
  // A hidden update banner: the focus goes to what follows it (its "×" is gone), and its place is
  // held while the pointer is there.
  const [hiddenGap, setHiddenGap] = useState<HiddenBannerGap | null>(null);
  useEffect(() => setHiddenGap(null), [state.section]);
  const hiding: BannerHiding = {
    gap: hiddenGap,
    onHidden: (kind, height, next) => {
      const workspace = document.querySelector<HTMLElement>('.workspace');
      setHiddenGap(workspace?.matches(':hover') ? { kind, height } : null);
      moveFocusTo(next);
    },
  };
  const releaseGaps = () => setHiddenGap(null);

  const current = SECTIONS.find((s) => s.id === state.section) ?? SECTIONS[0];
  const plan = state.benchmarkPlan;
  const showEnrolment = state.enrolmentOpen && state.lastBenchmark !== null;
  return (
    <div class="app">
      <aside class="sidebar">
        <div class="brand">
          <img src="/logo-lg.png" alt="Pylo" width={44} height={44} />
          <div class="brand-text">
            <span class="caption">desktop client</span>
            <h1>Pylo</h1>
          </div>
        </div>
        <nav class="nav" aria-label="Pylo sections">
          {SECTIONS.map((section) => (
            <button
              type="button"
              key={section.id}
              class={section.id === state.section ? 'nav-item active' : 'nav-item'}
              aria-current={section.id === state.section ? 'page' : undefined}
              onClick={() => ctl.setSection(section.id)}
            >
              {section.icon()}
              <span>{section.label}</span>
            </button>
          ))}
        </nav>
        <AccountDock state={state} ctl={ctl} />
      </aside>
      {/* Laid over the workspace, fixed in the window: outside the part that scrolls. */}
      {state.errorText !== null && <ErrorBanner state={state} ctl={ctl} bannerRef={errorBanner} />}
      <main class="workspace" tabIndex={-1} onPointerLeave={releaseGaps}>
        <header class="topbar">
          <div class="topbar-title">
            <span class="caption">control plane</span>
            <h2>{current.label}</h2>
          </div>
          <div class="topbar-actions">
            {state.busyLabel !== null && (
              <span class="busy-chip" role="status">
                <LoaderIcon size={16} />
                <span>{state.busyLabel}</span>
              </span>
            )}
            <Button kind="ghost" icon={<RefreshIcon />} onClick={() => ctl.refreshButton()}>
              Refresh
            </Button>
          </div>
          <SaveLine note={state.saveNote} />
        </header>
        <ClientBanner state={state} ctl={ctl} hiding={hiding} />
        <RendererBanner state={state} ctl={ctl} hiding={hiding} />
        <Page state={state} ctl={ctl} />
      </main>
      {showEnrolment && <EnrolmentDialog state={state} ctl={ctl} />}
      {plan && <PlanDialog plan={plan} ctl={ctl} />}
      {state.updateRequest && <UpdateDialog request={state.updateRequest} state={state} ctl={ctl} />}
    </div>
  );
}
