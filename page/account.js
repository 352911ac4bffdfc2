// The account: signing in with the service, the e-mail check, the stored
// tunnel token, signing out, and the session every tab works in.

import { answerObject, issuedToken, resolvedAccount } from "./service-api.js";
import { errorText, outcome } from "./shell.js";

const TEXT = {
  signIn: "Войти",
  signingIn: "Вход...",
  restoreFailed: "Сохранённая сессия больше не действительна — войдите заново.",
  resent: "Письмо отправлено — проверьте входящие.",
};

// `domain` is the service domain, `dashboardUrl` its dashboard; `tunnels` and
// `files` are the calls of those sections that signing in and out drive.
export function accountSection({
  el,
  call,
  apiPost,
  openExternal,
  resizeToContent,
  selectTab,
  tunnels,
  files,
  domain,
  dashboardUrl,
}) {
  let session = null;
  let unverifiedEmail = null;

  // The token is stored only once the account it opens has been read, so
  // an answer the page cannot use leaves nothing behind.
  async function loginWithPassword(domain, email, password) {
    const login = answerObject(await apiPost(domain, "/v1/auth/login", { email, password }));
    if (login.email_verified === false) return { verified: false, email };
    const token = issuedToken(
      await apiPost(domain, "/v1/tokens", { label: "GUI" }, login.access_token),
    );
    const account = await resolveAccount(domain, token);
    await call("save_authtoken", { domain, authtoken: token });
    showTunnelStep(account, token);
    return { verified: true, email };
  }

  async function resolveAccount(domain, token) {
    return resolvedAccount(await apiPost(domain, "/v1/tokens/resolve", { token }));
  }

  function showVerifyNotice(email) {
    unverifiedEmail = email;
    el.verifyNote.textContent = `Почта не подтверждена — мы отправили ссылку на ${email}. Проверьте входящие.`;
    el.verifyNote.hidden = false;
    el.verifyActions.hidden = false;
    el.verifyResendStatus.hidden = true;
    el.verifyResendStatus.textContent = "";
    resizeToContent();
  }

  function hideVerifyNotice() {
    unverifiedEmail = null;
    el.verifyNote.hidden = true;
    el.verifyActions.hidden = true;
    el.verifyResendStatus.hidden = true;
    el.verifyResendStatus.textContent = "";
  }

  function showAuthStep(errorMessage) {
    el.workspace.hidden = true;
    el.accountBar.hidden = true;
    el.refreshSubdomainsBtn.hidden = true;
    el.authForm.hidden = false;
    el.authBtn.disabled = false;
    el.authBtn.textContent = TEXT.signIn;
    files.stopCounterPolling();
    hideVerifyNotice();
    if (errorMessage) {
      el.authError.textContent = errorMessage;
      el.authError.hidden = false;
    } else {
      el.authError.hidden = true;
    }
    focusSignIn();
    resizeToContent();
  }

  // Typing goes into the card at once; a field the user is in keeps the focus.
  function focusSignIn() {
    if (document.activeElement === el.email || document.activeElement === el.password) return;
    el.email.focus();
  }

  // `account` as resolvedAccount reads it.
  function showTunnelStep(account, token) {
    session = {
      domain,
      authtoken: token,
      subdomains: account.subdomains,
      planMaxTunnels: account.planMaxTunnels,
    };
    hideVerifyNotice();
    el.authForm.hidden = true;
    el.workspace.hidden = false;
    el.accountBar.hidden = false;
    el.refreshSubdomainsBtn.hidden = false;
    files.setShareError("");
    selectTab("tunnels");
    el.accountEmail.textContent = account.email;
    tunnels.renderTunnelRows();
    files.loadSharesFromBackend();
    tunnels.adoptRunningTunnels();
    files.startCounterPolling();
    resizeToContent();
  }

  async function onAuthSubmit(event) {
    event.preventDefault();
    el.authError.hidden = true;
    el.authBtn.disabled = true;
    el.authBtn.textContent = TEXT.signingIn;
    try {
      const result = await loginWithPassword(domain, el.email.value, el.password.value);
      el.password.value = "";
      if (!result.verified) {
        showAuthStep();
        showVerifyNotice(result.email);
      }
    } catch (e) {
      showAuthStep(errorText(e));
    }
  }

  async function onResend() {
    if (unverifiedEmail === null) return;
    el.verifyResendBtn.disabled = true;
    const status = el.verifyResendStatus;
    try {
      await apiPost(domain, "/v1/auth/resend", { email: unverifiedEmail });
      status.className = "form-hint";
      status.textContent = TEXT.resent;
    } catch (e) {
      status.className = "form-error";
      status.textContent = errorText(e);
    }
    status.hidden = false;
    el.verifyResendBtn.disabled = false;
    resizeToContent();
  }

  function onForgotPassword() {
    const address = el.email.value.trim();
    const base = `${dashboardUrl}/#reset-request`;
    openExternal(address === "" ? base : `${base}=${encodeURIComponent(address)}`);
  }

  // Takes back the session of a stored tunnel token; a token the service no
  // longer knows is forgotten.
  async function restore(authtoken) {
    try {
      showTunnelStep(await resolveAccount(domain, authtoken), authtoken);
    } catch (e) {
      console.error("restore failed", errorText(e));
      const [clearFailed] = await outcome(call("clear_authtoken"));
      if (clearFailed !== null) console.error("clear_authtoken failed", clearFailed);
      showAuthStep(TEXT.restoreFailed);
    }
  }

  async function signOut() {
    const current = session;
    if (current === null) return;
    try {
      await tunnels.whileSigningOut(async () => {
        await tunnels.stopAll();
        await files.removeAllShares();
        const [revokeFailed] = await outcome(
          apiPost(current.domain, "/v1/tokens/revoke-self", { token: current.authtoken }),
        );
        if (revokeFailed !== null) console.error("revoke-self failed", revokeFailed);
        await call("clear_authtoken");
      });
    } catch (e) {
      // A tunnel that would not stop or a token that stays stored: stay signed in.
      console.error("sign-out stopped", errorText(e));
      return;
    }
    session = null;
    el.email.value = "";
    el.password.value = "";
    showAuthStep();
    el.email.focus();
  }

  async function refreshSubdomains() {
    try {
      const account = await resolveAccount(session.domain, session.authtoken);
      session.subdomains = account.subdomains;
      session.planMaxTunnels = account.planMaxTunnels;
      tunnels.subdomainsChanged();
      resizeToContent();
    } catch (e) {
      console.error("refresh subdomains failed", errorText(e));
    }
  }

  return {
    session: () => session,
    focusSignIn,
    restore,
    onAuthSubmit,
    onResend,
    onForgotPassword,
    signOut,
    refreshSubdomains,
  };
}
