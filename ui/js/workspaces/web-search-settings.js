// The web search card of the General tab's network group: the provider (the platform account's
// search models, or a keyed service), the provider's key with its test, the proxy warning for an
// overseas service in the China region, free page fetching and the crawl window. The card draws
// from the status record that every save answers; `host.saveWebSearch` saves what it holds when
// the General tab saves, and answers false when it could not.
import { Api } from '../api.js';
import { html, subscribeLocale, t, text } from '../i18n.js';
import { isChinaRegion } from '../region.js';
import { crawlWindowValue } from '../remote-rules.js';

export { CRAWL_MAX, CRAWL_MIN, crawlWindowValue, providerForLocale } from '../remote-rules.js';
import { store } from '../store.js';
import { escapeHtml, formatError, icon } from '../ui.js';

export const PROVIDERS = {
  platform: { titleKey: 'gui.settings.web_search_provider_platform', descKey: 'gui.settings.web_search_provider_platform_desc' },
  bocha: { titleKey: 'gui.settings.web_search_provider_bocha', descKey: 'gui.settings.web_search_provider_bocha_desc', keyLabelKey: 'gui.settings.web_search_key_bocha', keyUrl: 'https://open.bochaai.com/', statusKey: 'hasBochaKey', save: (key) => Api.webSearchSaveBochaKey({ key }) },
  deepseek: { titleKey: 'gui.settings.web_search_provider_deepseek', descKey: 'gui.settings.web_search_provider_deepseek_desc', keyLabelKey: 'gui.settings.web_search_key_deepseek', keyUrl: 'https://platform.deepseek.com/api_keys', statusKey: 'hasDeepseekKey', save: (key) => Api.webSearchSaveDeepseekKey({ key }) },
  exa: { titleKey: 'gui.settings.web_search_provider_exa', descKey: 'gui.settings.web_search_provider_exa_desc', keyLabelKey: 'gui.settings.web_search_key_exa', keyUrl: 'https://dashboard.exa.ai/api-keys', statusKey: 'hasExaKey', overseas: true, save: (key) => Api.webSearchSaveExaKey({ key }) },
  serper: { titleKey: 'gui.settings.web_search_provider_serper', descKey: 'gui.settings.web_search_provider_serper_desc', keyLabelKey: 'gui.settings.web_search_key_serper', keyUrl: 'https://serper.dev/api-key', statusKey: 'hasSerperKey', overseas: true, save: (key) => Api.webSearchSaveSerperConfig({ key, proxy: null }) },
};
export const KEY_PROVIDERS = ['bocha', 'deepseek', 'exa', 'serper'];
export const ERROR_CODES = ['disabled', 'key_not_configured', 'credential_store', 'invalid_proxy', 'timeout', 'network',
  'unauthorized', 'rate_limited', 'server_error', 'bad_response', 'login_required', 'platform_unavailable', 'quota_exceeded'];

export function webSearchErrorText(code) {
  return t(`gui.settings.web_search_error_${ERROR_CODES.includes(code) ? code : 'bad_response'}`);
}
export function renderWebSearchSettings(host, { proxyField = null } = {}) {
  const state = { status: null, catalog: [], catalogLoaded: false, catalogError: null, mode: null, platformChoice: null };
  const live = () => host.isConnected;
  const china = isChinaRegion();

  const currentProvider = () => {
    if (state.mode) return state.mode;
    const stored = state.status?.provider;
    if (stored && PROVIDERS[stored]) return stored;
    return china ? 'bocha' : 'serper';
  };
  const proxyKnown = () => !!((proxyField?.value ?? '').trim() || state.status?.networkProxy || state.status?.serperProxy);

  const providerOptions = () => {
    const chosen = currentProvider();
    const models = state.catalog;
    const stored = state.status?.platformCatalogId;
    const platformEntries = models.length === 0 || (stored && chosen === 'platform' && !models.some((m) => m.catalogId === stored))
      ? [`<option value="platform" disabled>${html('gui.settings.web_search_provider_platform')}</option>`] : [];
    for (const m of models) {
      const selected = chosen === 'platform' && (state.platformChoice ?? stored) === m.catalogId;
      platformEntries.push(`<option value="platform:${escapeHtml(m.catalogId)}"${selected ? ' selected' : ''}>${escapeHtml(t('gui.settings.web_search_platform_named_provider', { name: m.label || m.catalogId }))}</option>`);
    }
    return platformEntries.join('') + KEY_PROVIDERS.map((p) => `<option value="${p}"${p === chosen ? ' selected' : ''}>${html(PROVIDERS[p].titleKey)}</option>`).join('');
  };

  const keyBlock = (p) => {
    const meta = PROVIDERS[p];
    const stored = !!state.status?.[meta.statusKey];
    return `<label class="field-label" for="ws-key">${html(meta.keyLabelKey)}</label>
      <div class="field-row"><input id="ws-key" type="password" autocomplete="off" placeholder="${stored ? '••••••••' : ''}">
        <button type="button" class="btn btn-icon" id="ws-key-reveal" aria-label="${escapeHtml(t('gui.mcp.reveal_key'))}">${icon('eye', 14)}</button>
        <button type="button" class="btn" id="ws-key-link">${icon('link', 14)}${html('gui.settings.web_search_get_key')}</button>
        <button type="button" class="btn" id="ws-test">${icon('activity', 14)}${html('gui.settings.test_connection')}</button></div>
      <p class="settings-hint">${html('gui.settings.web_search_platform_keep_keys')}</p>`;
  };

  const platformBlock = () => {
    if (!state.status?.platformConnected) {
      return `<div class="alert alert-warning" id="ws-platform-login">${html('gui.settings.web_search_platform_login')}
        <button type="button" class="btn btn-sm" id="ws-platform-account">${html('gui.settings.web_search_platform_account')}</button></div>`;
    }
    if (!state.catalogLoaded) return `<p class="settings-hint">${html('gui.settings.web_search_platform_loading')}</p>`;
    if (state.catalog.length === 0) {
      return `<p class="settings-hint" id="ws-platform-none">${html('gui.settings.web_search_platform_unavailable')}${state.catalogError ? ` ${escapeHtml(formatError(state.catalogError))}` : ''}
        <a href="#" id="ws-platform-retry">${html('gui.retry')}</a></p>`;
    }
    const isProvider = state.status?.provider === 'platform';
    const chosen = state.platformChoice ?? state.status?.platformCatalogId;
    const missing = !!chosen && !state.catalog.some((m) => m.catalogId === chosen);
    const hint = !chosen ? 'gui.settings.web_search_platform_select_required' : (missing ? 'gui.settings.web_search_platform_selection_missing' : '');
    return `${hint ? `<p class="settings-hint" id="ws-platform-hint">${html(hint)}</p>` : ''}<div class="field-row"><button type="button" class="btn btn-primary" id="ws-platform-apply">${html(isProvider ? 'gui.settings.web_search_platform_apply' : 'gui.settings.web_search_platform_use')}</button>
      ${isProvider ? `<button type="button" class="btn" id="ws-test">${icon('activity', 14)}${html('gui.settings.test_connection')}</button>` : ''}</div>`;
  };

  const draw = () => {
    const p = currentProvider();
    const meta = PROVIDERS[p];
    const warn = china && meta.overseas && !proxyKnown();
    host.innerHTML = `<div class="web-search-card" id="web-search-card">
      <div class="settings-row"><div class="settings-row-label"><label class="field-label" for="ws-provider">${html('gui.settings.web_search_provider')}</label>
        <p class="settings-hint">${html(meta.descKey)}</p></div>
        <div class="settings-row-control"><select id="ws-provider">${providerOptions()}</select>
        <div id="ws-provider-body">${p === 'platform' ? platformBlock() : keyBlock(p)}</div>
        <div class="alert alert-warning" id="ws-proxy-warning"${warn ? '' : ' hidden'}>${html('gui.settings.web_search_proxy_warning')}
          <button type="button" class="btn btn-sm" id="ws-proxy-go">${html('gui.settings.web_search_proxy_go')}</button></div>
        <p class="form-error" id="ws-error" role="alert" hidden></p></div></div>
      <div class="settings-row"><div class="settings-row-label"><span class="field-label">${html('gui.settings.web_search_fetch_open')}</span></div>
        <div class="settings-row-control"><label class="settings-switch"><input type="checkbox" id="ws-fetch-open"${state.status?.fetchOpen ? ' checked' : ''}><span>${html('gui.settings.web_search_fetch_open_label')}</span></label></div></div>
      <div class="settings-row"><div class="settings-row-label"><label class="field-label" for="ws-crawl">${html('gui.settings.web_search_crawl_window')}</label>
        <p class="settings-hint">${html('gui.settings.web_search_crawl_window_hint')}</p></div>
        <div class="settings-row-control"><input id="ws-crawl" type="text" inputmode="numeric" value="${escapeHtml(String(state.status?.crawlWindowMinutes ?? 5))}"></div></div>
    </div>`;
  };

  const showError = (message) => {
    const line = host.querySelector('#ws-error');
    if (!line) return;
    line.textContent = message;
    line.hidden = !message;
  };
  const refreshWarning = () => {
    const warning = host.querySelector('#ws-proxy-warning');
    if (warning) warning.hidden = !(china && PROVIDERS[currentProvider()].overseas && !proxyKnown());
  };
  proxyField?.addEventListener('input', refreshWarning);

  async function loadCatalog() {
    try {
      const answer = await Api.platformAccountCatalog({ operation: 'web_search' });
      state.catalog = Array.isArray(answer) ? answer : (answer?.items ?? []);
      state.catalogError = null;
    } catch (error) {
      state.catalog = [];
      state.catalogError = error;
    }
    state.catalogLoaded = true;
    if (!state.status?.platformCatalogId && state.catalog.length === 1) state.platformChoice = state.catalog[0].catalogId;
  }

  // Writes a typed key (an empty field keeps the stored one); false when the save failed.
  async function saveTypedKey() {
    const p = currentProvider();
    const field = host.querySelector('#ws-key');
    if (p === 'platform' || !field || !field.value.trim()) return true;
    try {
      state.status = await PROVIDERS[p].save(field.value);
      field.value = '';
      return true;
    } catch (error) {
      showError(formatError(error));
      store.toast(error, 'error');
      return false;
    }
  }

  async function applyPlatform() {
    const id = state.platformChoice ?? state.status?.platformCatalogId;
    if (!id || !state.catalog.some((m) => m.catalogId === id)) {
      store.toast(text('gui.settings.web_search_platform_select_required'), 'warning');
      return false;
    }
    try {
      state.status = await Api.webSearchPlatformConfigure({ decision: 'accepted', catalogId: id });
      state.mode = null;
      return true;
    } catch (error) {
      store.toast(error, 'error');
      return false;
    }
  }

  host.saveWebSearch = async () => {
    const ok = currentProvider() === 'platform' ? await applyPlatform() : await saveTypedKey();
    if (live()) draw();
    return ok;
  };

  host.addEventListener('change', async (e) => {
    const target = e.target;
    if (target.id === 'ws-provider') {
      const value = target.value;
      showError('');
      if (value.startsWith('platform:')) {
        state.mode = 'platform';
        state.platformChoice = value.slice('platform:'.length);
        draw();
        return;
      }
      try {
        state.status = await Api.webSearchSaveProvider({ provider: value });
        state.mode = null;
      } catch (error) { store.toast(error, 'error'); }
      if (live()) draw();
    } else if (target.id === 'ws-fetch-open') {
      const wanted = target.checked;
      try {
        state.status = await Api.webSearchSaveFetchOpen({ open: wanted });
      } catch (error) {
        target.checked = !wanted;
        store.toast(error, 'error');
      }
    } else if (target.id === 'ws-crawl') {
      const minutes = crawlWindowValue(target.value);
      if (minutes === null) {
        store.toast(text('gui.settings.web_search_crawl_window_range'), 'warning');
        target.value = String(state.status?.crawlWindowMinutes ?? 5);
        return;
      }
      try {
        state.status = await Api.webSearchSaveCrawlWindow({ minutes });
      } catch (error) { store.toast(error, 'error'); }
      if (live()) target.value = String(state.status?.crawlWindowMinutes ?? minutes);
    }
  });

  host.addEventListener('click', async (e) => {
    const id = e.target.closest('button, a')?.id;
    if (!id) return;
    if (id === 'ws-key-reveal') {
      const field = host.querySelector('#ws-key');
      field.type = field.type === 'password' ? 'text' : 'password';
    } else if (id === 'ws-key-link') {
      try { await Api.openExternalUrl({ url: PROVIDERS[currentProvider()].keyUrl }); } catch (error) { store.toast(error, 'error'); }
    } else if (id === 'ws-proxy-go') {
      proxyField?.focus();
    } else if (id === 'ws-platform-account') {
      store.navigate('account-collaboration');
    } else if (id === 'ws-platform-retry') {
      e.preventDefault();
      state.catalogLoaded = false;
      draw();
      await loadCatalog();
      if (live()) draw();
    } else if (id === 'ws-platform-apply') {
      if (await applyPlatform()) store.toast(text('gui.settings.saved'), 'success');
      if (live()) draw();
    } else if (id === 'ws-test') {
      const p = currentProvider();
      showError('');
      if (p !== 'platform') {
        const typed = host.querySelector('#ws-key')?.value.trim();
        if (!typed && !state.status?.[PROVIDERS[p].statusKey]) {
          showError(t('gui.settings.web_search_key_required'));
          return;
        }
        if (!(await saveTypedKey())) return;
      }
      try {
        const r = await Api.webSearchTestConnection({ provider: p });
        if (r.ok) store.toast(text('gui.settings.test_success', { latency: r.latencyMs }), 'success');
        else showError(t('gui.settings.test_failed', { error: webSearchErrorText(r.errorCode) }));
      } catch (error) { showError(formatError(error)); }
      if (live()) {
        const message = host.querySelector('#ws-error')?.textContent;
        draw();
        if (message) showError(message);
      }
    }
  });

  (async () => {
    try {
      state.status = await Api.webSearchGetStatus();
    } catch (error) {
      store.toast(error, 'error');
      return;
    }
    const s = state.status;
    const wantCatalog = s.platformConnected || s.provider === 'platform' || s.platformConsent === 'accepted';
    if (live()) draw();
    if (wantCatalog) {
      await loadCatalog();
      if (live()) draw();
    }
  })();
  subscribeLocale(() => { if (live() && state.status) draw(); });
  return host;
}
