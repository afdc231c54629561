// The account workspace: the connected platform account (server, tenant, accounts, validity,
// monthly and daily credits) with refresh and disconnect, or the sign-in form when no account is
// connected. While connected the session is refreshed every 30 seconds until the route is left.
import { Api } from '../api.js';
import { bindLoginFormEvents, createLoginFormState, renderLoginFormMarkup } from '../collab-login-form.js';
import { formatCreditUnits, rememberCreditScale } from '../credit-display.js';
import { formatDate, html, t } from '../i18n.js';
import { store } from '../store.js';
import { errorHtml, escapeHtml, formatError, icon, localizedPageHeader } from '../ui.js';

const AUTO_REFRESH_MS = 30000;
let timer = null;

function stopTimer() {
  if (timer) clearInterval(timer);
  timer = null;
}

const nameOf = (v) => (typeof v?.name === 'string' && v.name.trim() ? v.name.trim() : '');

export function accountNames(session) {
  const s = session?.snapshot ?? {};
  const p = session?.principal ?? {};
  const tenant = nameOf(s.tenant) || (p.tenant ?? '');
  const primary = nameOf(s.sysUser) || (p.sys_user ?? '');
  const sub = nameOf(s.subUser) || (p.sub_user ?? '');
  return { tenant, primary, sub, display: String(sub || primary || tenant || '').trim() };
}

// Remaining credits and the share of the limit left, never rounded up to a full quota.
export function creditView(counter) {
  if (!counter) return null;
  if (counter.isUnlimited) return { unlimited: true };
  const limit = Number(counter.limit ?? 0) || 0;
  const remaining = counter.remaining ?? (limit - Number(counter.used ?? 0) - Number(counter.reserved ?? 0));
  let percent;
  if (limit === 0) percent = 100;
  else if (remaining <= 0) percent = 0;
  else if (remaining >= limit) percent = 100;
  else percent = Math.min(99.9, Math.max(0.1, Math.round((remaining / limit) * 1000) / 10));
  return { remaining, limit, percent };
}

function creditCell(counter) {
  const v = creditView(counter);
  if (!v) return '—';
  if (v.unlimited) return html('gui.account_collaboration.credits_unlimited');
  const tone = v.percent <= 10 ? ' is-danger' : v.percent <= 30 ? ' is-warning' : '';
  return `<div class="credit-cell">${html('gui.account_collaboration.credits_remaining_format', {
    remaining: formatCreditUnits(v.remaining), limit: formatCreditUnits(v.limit), percent: v.percent,
  })}<div class="credit-bar${tone}"><span style="width:${v.percent}%"></span></div></div>`;
}

async function freshStatus() {
  try { store.updateVaultStatus(await Api.vaultGetStatus()); } catch { /* the shell keeps its last status */ }
}

function connectedView(session) {
  const names = accountNames(session);
  const credits = session.snapshot?.credits ?? {};
  const monthly = credits.monthly ?? (credits.limit !== undefined || credits.isUnlimited !== undefined ? credits : null);
  const row = (key, value) => `<tr><th scope="row">${html(key)}</th><td>${value}</td></tr>`;
  return localizedPageHeader(
    'gui.account_collaboration.account_collaboration_and_enterprise_wiki_spaces',
    'gui.account_collaboration.secure_collaboration_using_corvane_tenant_identity_and_existing_category_permissions',
    `<button type="button" class="btn" id="btn-collab-refresh">${icon('refresh-cw', 16)}${html('gui.account_collaboration.refresh_session')}</button>
     <button type="button" class="btn btn-danger" id="btn-collab-disconnect">${icon('x', 16)}${html('gui.account_collaboration.disconnect')}</button>`,
  ) + `<section class="card collab-session-card">
      <h2 class="card-title">${html('gui.account_collaboration.current_collaboration_session_connected')}</h2>
      <table class="kv-table"><tbody>
        ${row('gui.account_collaboration.server_address', escapeHtml(session.endpoint ?? ''))}
        ${row('gui.account_collaboration.tenant', escapeHtml(names.tenant))}
        ${row('gui.account_collaboration.primary_account', escapeHtml(names.primary))}
        ${row('gui.account_collaboration.sub_account', names.sub ? escapeHtml(names.sub) : html('gui.account_collaboration.none_tenant_owner'))}
        ${row('gui.account_collaboration.validity', escapeHtml(session.expires_at ? formatDate(session.expires_at) : '—'))}
        ${row('gui.account_collaboration.monthly_credits', creditCell(monthly))}
        ${row('gui.account_collaboration.daily_credits', creditCell(credits.daily))}
      </tbody></table>
    </section>`;
}

export async function renderAccountCollaboration(container) {
  stopTimer();
  const revision = store.sessionRevision;
  const stillShown = () => container.isConnected && store.sessionRevision === revision;
  let session;
  let settings;
  let saved = null;
  try {
    session = await Api.collabGetSession();
    [settings, saved] = await Promise.all([Api.settingsGet(), Api.collabGetSavedAuth().catch(() => null)]);
  } catch (error) {
    if (!stillShown()) return;
    container.innerHTML = localizedPageHeader('gui.account_collaboration.account_and_wiki_collaboration',
      'gui.account_collaboration.account_or_category_failed_to_load') +
      `<div class="alert alert-danger" role="alert">${errorHtml(error)}</div>`;
    return;
  }
  if (!stillShown()) return;
  rememberCreditScale(session);
  const names = accountNames(session);
  const active = session?.status === 'active';
  if (active && names.display) {
    const status = store.get('vaultStatus');
    if (status && (status.account_connected !== true || status.account_name !== names.display)) {
      store.updateVaultStatus({ ...status, account_connected: true, account_name: names.display });
    }
  }
  const redraw = () => { if (container.isConnected) renderAccountCollaboration(container); };
  if (!active) {
    const state = createLoginFormState(settings ?? {}, saved, 'hmac');
    container.innerHTML = localizedPageHeader('gui.account_collaboration.account_and_wiki_collaboration',
      'gui.account_collaboration.secure_collaboration_using_corvane_tenant_identity_and_existing_category_permissions') +
      `<div class="collab-login-wrap">${renderLoginFormMarkup(state)}</div>`;
    bindLoginFormEvents(container, state, {
      onConnected: async () => {
        await freshStatus();
        store.toast(t('gui.account_collaboration.corvane_account_connected'), 'success');
        try {
          const consent = await import('../platform-setup-consent.js');
          await consent.maybePromptPlatformSetup();
        } catch { /* the consent question is optional here */ }
        redraw();
      },
    });
    return;
  }
  container.innerHTML = connectedView(session);
  container.querySelector('#btn-collab-refresh').addEventListener('click', async () => {
    try {
      await store.runOperation('collab-refresh', t('gui.account_collaboration.refresh_collaboration_session'), () => Api.collabRefresh());
      await freshStatus();
      redraw();
    } catch (e) { store.toast(formatError(e), 'error'); }
  });
  container.querySelector('#btn-collab-disconnect').addEventListener('click', async () => {
    const ok = await store.confirm({
      titleKey: 'gui.account_collaboration.disconnect_from_corvane',
      bodyHtml: html('gui.account_collaboration.disconnect_from_the_service_and_clear_connection_credentials_from_secure'),
      okTextKey: 'gui.account_collaboration.disconnect',
      okDanger: true,
    });
    if (!ok) return;
    try {
      await store.runOperation('collab-disconnect', t('gui.account_collaboration.disconnect'), () => Api.collabDisconnect());
      stopTimer();
      await freshStatus();
      store.toast(t('gui.account_collaboration.disconnected_securely'), 'success');
      redraw();
    } catch (e) { store.toast(formatError(e), 'error'); }
  });
  timer = setInterval(async () => {
    if (!container.isConnected || store.get('currentWorkspace') !== 'account-collaboration') {
      stopTimer();
      return;
    }
    try {
      await store.runOperation('collab-auto-refresh', t('gui.account_collaboration.automatically_refresh_collaboration_session'), () => Api.collabRefresh());
    } catch (e) {
      stopTimer();
      store.toast(formatError(e), 'error');
    }
  }, AUTO_REFRESH_MS);
}
