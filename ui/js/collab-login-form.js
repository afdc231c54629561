// The sign-in form of the platform account, shared by the account workspace and the first-run
// guide: two modes (password, API key with secret), the remembered values per mode, revealing a
// saved value into the form only, and one connect attempt at a time.
//
// A password leaves the page only as its MD5 digest (an "op://" reference goes unchanged); the
// typed text travels as `rawSecret` only to be remembered by the back end's credential store.
// Revealed values are placed into the fields and never written anywhere else.
import { Api } from './api.js';
import { attr, html, setAttributeText, setText, t, text } from './i18n.js';
import { md5 } from './md5.js';
import { store } from './store.js';
import { escapeHtml, formatError, icon } from './ui.js';

export const DEFAULT_SERVER_ORIGIN = 'https://platform.lorvex.app';
export const DEFAULT_PORTAL_ORIGIN = 'https://lorvex.app';

const MODES = ['password', 'hmac'];

// The configured address when it is set and not the built-in server, else the built-in portal;
// with a scheme and without trailing slashes.
export function resolvePortalOrigin(configured) {
  const value = String(configured ?? '').trim();
  let origin = value && value !== DEFAULT_SERVER_ORIGIN ? value : DEFAULT_PORTAL_ORIGIN;
  if (!/^https?:\/\//i.test(origin)) origin = `https://${origin}`;
  return origin.replace(/\/+$/, '');
}

export function createLoginFormState(settings = {}, savedAuth = null, defaultMode = 'hmac') {
  const origin = String(settings?.server_origin ?? '').trim();
  const mode = MODES.includes(settings?.server_auth_mode) ? settings.server_auth_mode : defaultMode;
  const rememberPassword = savedAuth ? savedAuth.rememberPassword !== false : true;
  const rememberSecret = savedAuth ? savedAuth.rememberSecret !== false : true;
  return {
    configuredOrigin: origin && origin !== DEFAULT_SERVER_ORIGIN ? origin : '',
    authMode: mode,
    rememberedAppKey: '',
    rememberedUsername: String(settings?.server_username ?? ''),
    rememberedPassword: '',
    rememberedSecret: '',
    rememberPassword,
    rememberSecret,
    appKeySet: settings?.server_app_key_set === true,
    passwordSet: rememberPassword && savedAuth?.passwordSet === true,
    apiSecretSet: rememberSecret && savedAuth?.apiSecretSet === true,
  };
}

export async function loadLoginFormState(defaultMode = 'hmac') {
  const [settings, saved] = await Promise.all([
    Api.settingsGet().catch(() => null),
    Api.collabGetSavedAuth().catch(() => null),
  ]);
  return createLoginFormState(settings ?? {}, saved, defaultMode);
}

function hostOf(origin) {
  try { return new URL(/^https?:\/\//i.test(origin) ? origin : `https://${origin}`).host; } catch { return origin; }
}

// What the fields show in a mode.
function modeView(state, mode) {
  const hmac = mode === 'hmac';
  return {
    keyLabel: hmac ? 'gui.common.api_key' : 'gui.account_collaboration.username',
    keyName: hmac ? 'api-key' : 'username',
    keyAutocomplete: hmac ? 'off' : 'username',
    keyPlaceholder: hmac
      ? (state.appKeySet ? 'gui.account_collaboration.saved_placeholder' : 'gui.account_collaboration.api_key_placeholder')
      : 'gui.account_collaboration.username_placeholder',
    keyValue: hmac ? state.rememberedAppKey : state.rememberedUsername,
    secretLabel: hmac ? 'gui.common.api_secret' : 'gui.account_collaboration.password',
    secretPlaceholder: (hmac ? state.apiSecretSet : state.passwordSet)
      ? 'gui.account_collaboration.saved_placeholder'
      : (hmac ? 'gui.account_collaboration.api_secret_placeholder' : 'gui.account_collaboration.password_placeholder'),
    secretValue: hmac ? state.rememberedSecret : state.rememberedPassword,
    rememberLabel: hmac ? 'gui.account_collaboration.remember_secret' : 'gui.account_collaboration.remember_password',
    remember: hmac ? state.rememberSecret : state.rememberPassword,
    showReveal: hmac && state.appKeySet && !state.rememberedAppKey,
  };
}

export function renderLoginFormMarkup(state, options = {}) {
  const p = options.idPrefix ?? '';
  const id = (name) => `${p}${name}`;
  const title = options.titleKey ?? 'gui.account_collaboration.connect_to_corvane_server';
  const cls = options.className ?? 'card collab-login-card';
  const submit = options.submitKey ?? 'gui.account_collaboration.test_connection_and_authorize';
  const v = modeView(state, state.authMode);
  const hmac = state.authMode === 'hmac';
  const tab = (mode, key) => `<button type="button" class="seg-btn${state.authMode === mode ? ' active' : ''}" role="tab" aria-selected="${state.authMode === mode}" data-mode="${mode}">${html(key)}</button>`;
  const hint = state.configuredOrigin && options.showServerHint !== false
    ? `<p class="collab-server-hint">${html('gui.account_collaboration.connecting_to', { host: hostOf(state.configuredOrigin) })}
        <button type="button" class="btn-link" id="${id('btn-change-server')}">${html('gui.account_collaboration.change_in_settings')}</button></p>`
    : '';
  return `<section class="${escapeHtml(cls)}">
    ${options.header === false ? '' : `<h2 class="card-title">${html(title)}</h2>`}
    <form id="${id('collab-connect-form')}" class="collab-login-form" autocomplete="${hmac ? 'off' : 'on'}" novalidate>
      <input type="hidden" id="${id('conn-mode')}" value="${escapeHtml(state.authMode)}">
      <div class="seg collab-mode-tabs" role="tablist">${tab('password', 'gui.account_collaboration.password_authentication')}${tab('hmac', 'gui.account_collaboration.hmac_signature_authentication_recommended')}</div>
      <label class="collab-field">
        <span class="field-label" data-key-label>${html(v.keyLabel)}</span>
        <span class="field-row">
          <input id="${id('conn-key')}" name="${v.keyName}" class="input" autocomplete="${v.keyAutocomplete}" ${hmac ? 'data-1p-ignore data-lpignore="true"' : ''} ${attr('placeholder', v.keyPlaceholder)} value="${escapeHtml(v.keyValue)}">
          <button type="button" class="btn btn-icon btn-ghost" id="${id('btn-reveal-key')}" ${attr('aria-label', 'gui.account_collaboration.reveal_saved_key')}${v.showReveal ? '' : ' hidden'}>${icon('eye', 16)}</button>
          <a href="#" class="btn-link collab-get-key" id="${id('btn-get-api-key')}" ${attr('title', 'gui.account_collaboration.hmac_help_tooltip')}${hmac ? '' : ' hidden'}>${html('gui.account_collaboration.get_api_key')}</a>
        </span>
      </label>
      <label class="collab-field">
        <span class="field-label" data-secret-label>${html(v.secretLabel)}</span>
        <span class="field-row">
          <input id="${id('conn-secret')}" type="password" class="input" autocomplete="${hmac ? 'off' : 'current-password'}" ${attr('placeholder', v.secretPlaceholder)} value="${escapeHtml(v.secretValue)}">
          <button type="button" class="btn btn-icon btn-ghost" id="${id('btn-toggle-secret')}" ${attr('aria-label', 'gui.account_collaboration.show_secret')}>${icon('eye', 16)}</button>
        </span>
      </label>
      <div class="collab-login-row">
        <label class="check" ${attr('title', 'gui.account_collaboration.remember_hint')}>
          <input type="checkbox" id="${id('conn-remember')}"${v.remember ? ' checked' : ''}>
          <span data-remember-label>${html(v.rememberLabel)}</span>
        </label>
        <button type="button" class="btn-link" id="${id('btn-register')}">${html(options.registerKey ?? 'gui.account_collaboration.register')}</button>
      </div>
      <p class="form-error collab-login-error" role="alert" hidden></p>
      <div class="collab-login-actions">
        <button type="submit" class="btn btn-primary" id="${id('btn-collab-connect')}">${html(submit)}</button>
        ${options.extraActions ?? ''}
      </div>
      ${hint}
    </form>
  </section>`;
}

async function openAddress(url) {
  try {
    await Api.openExternalUrl({ url });
  } catch {
    window.open(url, '_blank', 'noopener');
  }
}

export function bindLoginFormEvents(root, state, options = {}) {
  const p = options.idPrefix ?? '';
  const $ = (name) => root.querySelector(`#${p}${name}`);
  const form = $('collab-connect-form');
  if (!form) return () => {};
  const isConnected = options.isConnected ?? (() => root.isConnected);
  const onError = options.onError ?? ((e) => { if (isConnected()) store.toast(formatError(e), 'error'); });
  const onWarning = options.onWarning ?? ((m) => store.toast(m, 'warning'));
  const onClearError = options.onClearError ?? (() => {});
  const registerUrl = options.getRegisterUrl ?? (() => `${resolvePortalOrigin(state.configuredOrigin)}/login?tab=register`);
  const key = $('conn-key');
  const secret = $('conn-secret');
  const remember = $('conn-remember');
  let busy = false;

  const keep = () => {
    if (state.authMode === 'hmac') {
      state.rememberedAppKey = key.value;
      state.rememberedSecret = secret.value;
      state.rememberSecret = remember.checked;
    } else {
      state.rememberedUsername = key.value;
      state.rememberedPassword = secret.value;
      state.rememberPassword = remember.checked;
    }
  };
  const draw = () => {
    const v = modeView(state, state.authMode);
    const hmac = state.authMode === 'hmac';
    $('conn-mode').value = state.authMode;
    form.setAttribute('autocomplete', hmac ? 'off' : 'on');
    for (const b of form.querySelectorAll('[data-mode]')) {
      const on = b.dataset.mode === state.authMode;
      b.classList.toggle('active', on);
      b.setAttribute('aria-selected', String(on));
    }
    setText(form.querySelector('[data-key-label]'), text(v.keyLabel));
    setText(form.querySelector('[data-secret-label]'), text(v.secretLabel));
    setText(form.querySelector('[data-remember-label]'), text(v.rememberLabel));
    key.name = v.keyName;
    key.autocomplete = v.keyAutocomplete;
    setAttributeText(key, 'placeholder', text(v.keyPlaceholder));
    key.value = v.keyValue;
    setAttributeText(secret, 'placeholder', text(v.secretPlaceholder));
    secret.value = v.secretValue;
    secret.autocomplete = hmac ? 'off' : 'current-password';
    remember.checked = v.remember;
    $('btn-reveal-key').hidden = !v.showReveal;
    $('btn-get-api-key').hidden = !hmac;
  };
  const showSecret = (shown) => {
    secret.type = shown ? 'text' : 'password';
    $('btn-toggle-secret').innerHTML = icon(shown ? 'eye-off' : 'eye', 16);
  };

  for (const b of form.querySelectorAll('[data-mode]')) {
    b.addEventListener('click', () => {
      if (b.dataset.mode === state.authMode) return;
      onClearError();
      keep();
      state.authMode = b.dataset.mode;
      showSecret(false);
      draw();
    });
  }
  $('btn-reveal-key').addEventListener('click', async () => {
    try {
      const value = await Api.settingsRevealServerAppKey();
      if (typeof value === 'string' && value) {
        key.value = value;
        $('btn-reveal-key').hidden = true;
      }
    } catch (e) { onError(e); }
  });
  const savedFor = async (mode) => {
    const saved = await Api.collabRevealSavedAuth();
    return mode === 'hmac' ? saved?.apiSecret : saved?.password;
  };
  $('btn-toggle-secret').addEventListener('click', async () => {
    const hasSaved = state.authMode === 'hmac' ? state.apiSecretSet : state.passwordSet;
    if (!secret.value && hasSaved) {
      try {
        const value = await savedFor(state.authMode);
        if (value) secret.value = value;
      } catch (e) { onError(e); return; }
      showSecret(true);
      return;
    }
    showSecret(secret.type === 'password');
  });
  key.addEventListener('input', onClearError);
  secret.addEventListener('input', onClearError);
  $('btn-get-api-key').addEventListener('click', (e) => {
    e.preventDefault();
    openAddress(`${resolvePortalOrigin(state.configuredOrigin)}/profile`);
  });
  $('btn-register').addEventListener('click', () => openAddress(registerUrl()));
  $('btn-change-server')?.addEventListener('click', () => {
    if (options.onSettingsClick) options.onSettingsClick();
    else store.navigate('settings', { tab: 'general' });
  });

  const connect = async () => {
    if (busy) return;
    onClearError();
    const server = state.configuredOrigin || DEFAULT_SERVER_ORIGIN;
    const mode = state.authMode || 'password';
    let keyValue = key.value.trim();
    let secretValue = secret.value;
    const rememberIt = remember ? remember.checked : true;
    try {
      if (!keyValue && mode === 'hmac' && state.appKeySet) {
        keyValue = String((await Api.settingsRevealServerAppKey()) ?? '').trim();
      }
      if (!secretValue && (mode === 'hmac' ? state.apiSecretSet : state.passwordSet)) {
        secretValue = String((await savedFor(mode)) ?? '');
      }
    } catch (e) { onError(e); return; }
    if (!keyValue || !secretValue) {
      onWarning(t('gui.account_collaboration.enter_credentials'));
      return;
    }
    const sent = mode === 'password' && !secretValue.startsWith('op://') ? md5(secretValue) : secretValue;
    const args = {
      serverOrigin: server,
      authMode: mode,
      keyOrToken: keyValue,
      secret: sent,
      rememberSecret: rememberIt,
      rawSecret: secretValue,
      autoOpenDefaultVault: options.autoOpenDefaultVault ? true : null,
    };
    busy = true;
    options.onSubmittingChange?.(true);
    $('btn-collab-connect').disabled = true;
    try {
      const run = () => Api.collabConnect(args);
      const account = options.useOperationRunner === false
        ? await run()
        : await store.runOperation('collab-connect', t('gui.account_collaboration.connect_to_corvane'), run);
      if (!rememberIt) secret.value = '';
      await options.onConnected?.(account);
    } catch (e) {
      onError(e);
    } finally {
      busy = false;
      options.onSubmittingChange?.(false);
      if (isConnected()) $('btn-collab-connect').disabled = false;
    }
  };
  form.addEventListener('submit', (e) => { e.preventDefault(); connect(); });
  form.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.target instanceof HTMLInputElement && e.target.type !== 'checkbox') {
      e.preventDefault();
      connect();
    }
  });
  return connect;
}
