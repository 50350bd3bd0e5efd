import type { Controller } from '../logic/controller';
import type { RuntimeStatus, SessionAvailability } from '../types';
import { LoginIcon } from './icons';
import { Button } from './ui';

/** The kept sign-in that cannot be used in this run (the desktop keyring cannot give its key
 * now), or null when there is none or it is usable. */
export function unavailableSession(runtime: RuntimeStatus): SessionAvailability | null {
  const session = runtime.session;
  return runtime.isAuthenticated && session?.state === 'unavailable' ? session : null;
}

/** Under the account: the sign-in is kept, but unusable in this run, with Unlock where the keyring
 * is locked and Login, which stays possible, then why and what to do (the keyring's own text). The
 * buttons come before the text, so that a low window that cuts the dock at its foot cuts the text,
 * never the buttons. */
export function SessionUnavailable({ session, ctl }: { session: SessionAvailability; ctl: Controller }) {
  return (
    <div class="account-session" role="status">
      <p class="account-session-title">Kept, not usable in this run</p>
      <div class="account-session-actions">
        {session.code === 'KeyringLocked' && (
          <Button kind="primary" onClick={() => void ctl.unlockKeyring()}>
            Unlock
          </Button>
        )}
        <Button
          kind={session.code === 'KeyringLocked' ? 'secondary' : 'primary'}
          icon={<LoginIcon />}
          onClick={() => void ctl.login()}
        >
          Login
        </Button>
      </div>
      {session.reason && <p class="account-session-reason">{session.reason}</p>}
    </div>
  );
}
