// First, so that signing in and the first list page are asked for at once.
import { opening } from './opening';
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import './styles.css';
import './service_texts';
import './error_texts';
import { errorText, initialLang, setLang, t } from './i18n';
import { AuthOutcome, signIn, signInWithToken } from './auth';
import { installWindowDrag, isFrameApp } from './bridge';
import { SESSION_BACK_EVENT, SESSION_LOST_EVENT, sessionRestored } from './api';
import { App } from './views/App';

type Phase =
  | { kind: 'loading' }
  | { kind: 'ready' }
  | { kind: 'token'; error?: unknown }
  | { kind: 'offline'; error: unknown }
  | { kind: 'signedOut' };

function TokenForm({ error, onDone }: { error?: unknown; onDone: () => void }) {
  const [token, setToken] = useState('');
  const [err, setErr] = useState<unknown>(error ?? null);
  const [busy, setBusy] = useState(false);
  return (
    <div class="login">
      <form
        class="card form"
        onSubmit={(e) => {
          e.preventDefault();
          setBusy(true);
          signInWithToken(token.trim())
            .then(onDone)
            .catch((x) => setErr(x))
            .finally(() => setBusy(false));
        }}
        data-testid="token-form"
      >
        <h1>{t('login.title')}</h1>
        <p class="muted">{t('login.tokenHint')}</p>
        <label>
          <span>{t('login.token')}</span>
          <input type="password" autocomplete="off" value={token} onInput={(e) => setToken((e.currentTarget as HTMLInputElement).value)} data-testid="token-input" />
        </label>
        {err !== null && err !== undefined && (
          <div class="error-box" role="alert" data-testid="login-error">
            {errorText(err)}
          </div>
        )}
        <button type="submit" class="primary" disabled={busy || token.trim() === ''}>
          {t('login.submit')}
        </button>
      </form>
    </div>
  );
}

/**
 * Signing in again while the workbench stays as it is: what is on the page
 * (a mail being written) stays, and goes on once signed in.
 */
function SignInAgain({ need, onRetry }: { need: Exclude<Phase, { kind: 'ready' | 'loading' | 'signedOut' }>; onRetry: () => void }) {
  return (
    <div class="overlay signin-again" data-testid="signin-again">
      <div role="dialog" aria-modal="true" aria-label={t('login.title')}>
        {need.kind === 'token' ? (
          <TokenForm error={need.error} onDone={() => sessionRestored()} />
        ) : (
          <div class="card form" role="alert">
            <p>{t('app.offline')}</p>
            <p class="muted">{errorText(need.error)}</p>
            <button type="button" class="primary" onClick={onRetry}>
              {t('login.again')}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}

function Root() {
  const [phase, setPhase] = useState<Phase>({ kind: 'loading' });
  // Set while the session that the workbench was opened with has to be
  // replaced: the workbench stays mounted under the sign-in.
  const [again, setAgain] = useState<Exclude<Phase, { kind: 'ready' | 'loading' | 'signedOut' }> | null>(null);
  const start = (outcome: Promise<AuthOutcome>) => {
    outcome.then((o) => {
      if (o.ok) setPhase({ kind: 'ready' });
      else if (o.needsToken) setPhase({ kind: 'token', error: o.error });
      else setPhase({ kind: 'offline', error: o.error });
    });
  };
  const ready = phase.kind === 'ready';
  useEffect(() => start(opening), []);
  useEffect(() => {
    if (!ready) return;
    let asking = false;
    const lost = () => {
      if (asking) return;
      asking = true;
      void signIn(null).then((o) => {
        asking = false;
        if (o.ok) {
          setAgain(null);
          sessionRestored();
        } else setAgain(o.needsToken ? { kind: 'token', error: o.error } : { kind: 'offline', error: o.error });
      });
    };
    const back = () => setAgain(null);
    window.addEventListener(SESSION_LOST_EVENT, lost);
    window.addEventListener(SESSION_BACK_EVENT, back);
    return () => {
      window.removeEventListener(SESSION_LOST_EVENT, lost);
      window.removeEventListener(SESSION_BACK_EVENT, back);
    };
  }, [ready]);
  switch (phase.kind) {
    case 'loading':
      return <div class="splash">{t('app.loading')}</div>;
    case 'offline':
      return (
        <div class="splash" role="alert">
          <p>{t('app.offline')}</p>
          <p class="muted">{errorText(phase.error)}</p>
        </div>
      );
    case 'token':
      return <TokenForm error={phase.error} onDone={() => setPhase({ kind: 'ready' })} />;
    case 'ready':
      // A page of its own: under loopback trust signing in again needs
      // nothing, so going straight back would look as if nothing happened.
      return (
        <>
          <App onSignedOut={() => setPhase({ kind: 'signedOut' })} />
          {again && <SignInAgain need={again} onRetry={() => window.dispatchEvent(new Event(SESSION_LOST_EVENT))} />}
        </>
      );
    case 'signedOut':
      return (
        <div class="login">
          <div class="card form" data-testid="signed-out">
            <h1>{t('login.signedOut')}</h1>
            <button type="button" class="primary" onClick={() => start(signIn(null))} data-testid="sign-in-again">
              {t('login.again')}
            </button>
          </div>
        </div>
      );
  }
}

setLang(initialLang(), false);
if (isFrameApp()) installWindowDrag();
render(<Root />, document.getElementById('root') as HTMLElement);
