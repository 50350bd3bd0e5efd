// The root view: holds the interface state (through one Controller), draws
// the page frame and hands each page what it needs.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import { invoke as bridgeInvoke, listen as bridgeListen, type InvokeFn, type ListenFn } from './bridge';
import { Controller, type UiState } from './logic/controller';
import { accountName } from './logic/settings';
import type { Section } from './types';
import { ClientBanner, RendererBanner } from './components/Banners';
import { EnrolmentDialog, PlanDialog, UpdateDialog } from './components/Dialogs';
import {
  ChipIcon,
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
import { Button } from './components/ui';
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
  return (
    <section class={signedIn ? 'account signed-in' : 'account'} aria-label="Account">
      <span class="avatar">
        {showImage ? (
          <img src={avatar} alt="" referrerpolicy="no-referrer" onError={() => setBroken(avatar)} />
        ) : (
          <UserIcon size={20} />
        )}
      </span>
      <div class="account-text">
        <span class="caption">{signedIn ? 'Account' : 'Session'}</span>
        <strong class="account-name">{signedIn ? accountName(snapshot?.config) ?? 'Signed in' : 'Not logged in'}</strong>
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
    </section>
  );
}

function Page({ state, ctl }: { state: UiState; ctl: Controller }) {
  const { snapshot, working } = state;
  if (!snapshot || !working) {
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
  // A new container at each change of section: it enters with its movement and page-local state starts afresh.
  return (
    <div class="page" key={state.section} data-section={state.section}>
      {page}
    </div>
  );
}

export function App(props: { invoke?: InvokeFn; listen?: ListenFn }) {
  const ctl = useMemo(
    () => new Controller({ invoke: props.invoke ?? bridgeInvoke, listen: props.listen ?? bridgeListen }),
    [],
  );
  const [state, setState] = useState<UiState>(ctl.getState());
  useEffect(() => {
    const off = ctl.subscribe(setState);
    ctl.start();
    return () => {
      off();
      ctl.stop();
    };
  }, [ctl]);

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
      <main class="workspace">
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
        </header>
        {state.errorText !== null && (
          <div class="error-banner" role="alert">
            {state.errorText}
          </div>
        )}
        <ClientBanner state={state} ctl={ctl} />
        <RendererBanner state={state} ctl={ctl} />
        <Page state={state} ctl={ctl} />
      </main>
      {showEnrolment && <EnrolmentDialog state={state} ctl={ctl} />}
      {plan && <PlanDialog plan={plan} ctl={ctl} />}
      {state.updateRequest && <UpdateDialog request={state.updateRequest} state={state} ctl={ctl} />}
    </div>
  );
}
