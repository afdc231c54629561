// The profile card of the settings Storage tab: the storage profiles with edit, make default
// and delete, and the add / edit form with the connection test. The secret is typed into a
// password field, sent once with a save or test and never shown again (a stored one is only
// announced by the placeholder). A save that would move a stored secret to a new endpoint is
// confirmed first, and so is a test that would sign for a new endpoint with the stored secret.
//
// Invariants: every successful change replaces the list with the answer and announces it; a
// change of interface language redraws the card and keeps what was typed in an open form.
import { Api } from '../api.js';
import { attr, html, subscribeLocale, t, text } from '../i18n.js';
import { store } from '../store.js';
import { announceStorageChanged, setStorageProfiles } from '../storage-profiles.js';
import { normalizeBucketInput } from '../storage-rules.js';
import { ensureStyleSheet } from '../style-sheets.js';
import { emptyState, escapeHtml, icon } from '../ui.js';

export const PROVIDERS = {
  aliyun_oss: {
    labelKey: 'gui.storage.provider_oss', region: 'cn-hangzhou', endpoint: 'oss-cn-hangzhou.aliyuncs.com',
    regionHint: 'gui.storage.region_hint_oss', endpointHint: 'gui.storage.endpoint_hint_oss',
  },
  aws_s3: {
    labelKey: 'gui.storage.provider_s3', region: 'us-east-1', endpoint: '',
    regionHint: 'gui.storage.region_hint_s3', endpointHint: 'gui.storage.endpoint_hint_s3',
  },
};
const providerOf = (id) => PROVIDERS[id] ?? PROVIDERS.aliyun_oss;
const providerId = (id) => (PROVIDERS[id] ? id : 'aliyun_oss');
const ENDPOINT_UNCONFIRMED = 'STORAGE_ENDPOINT_CHANGE_UNCONFIRMED';

// The profile record a save or test sends for `fields` (the form's values).
export function profileRecord(fields) {
  const { bucket, rootPrefix } = normalizeBucketInput(fields.bucket, fields.rootPrefix);
  const publicBaseUrl = String(fields.publicBaseUrl ?? '').trim();
  return {
    id: fields.id || null,
    name: String(fields.name ?? '').trim(),
    provider: providerId(fields.provider),
    region: String(fields.region ?? '').trim(),
    endpoint: String(fields.endpoint ?? '').trim(),
    bucket,
    rootPrefix,
    accessKeyId: String(fields.accessKeyId ?? '').trim(),
    publicBaseUrl: publicBaseUrl || null,
    isDefault: !!fields.isDefault,
  };
}

function fieldsOf(profile) {
  return {
    id: profile?.id ?? null, name: profile?.name ?? '', provider: providerId(profile?.provider ?? 'aliyun_oss'),
    region: profile?.region ?? '', endpoint: profile?.endpoint ?? '', bucket: profile?.bucket ?? '',
    rootPrefix: profile?.rootPrefix ?? '', accessKeyId: profile?.accessKeyId ?? '', secret: '',
    publicBaseUrl: profile?.publicBaseUrl ?? '', isDefault: !!profile?.isDefault, hasSecret: !!profile?.hasSecret,
  };
}

export function renderStorageSettings(host) {
  ensureStyleSheet('storage');
  const state = { profiles: [], form: null, loaded: false, busy: false };
  const live = () => host.isConnected;

  function listMarkup() {
    if (!state.profiles.length) return emptyState(text('gui.storage.settings_empty'), '', '', 'cloud', { compact: true });
    return `<ul class="storage-profile-list">${state.profiles.map((p) => `<li class="storage-profile-row" data-id="${escapeHtml(p.id)}">
      <div class="storage-profile-main"><strong class="storage-profile-name">${escapeHtml(p.name)}</strong>
        ${p.isDefault ? `<span class="badge badge-info">${html('gui.storage.default_badge')}</span>` : ''}
        <span class="storage-profile-meta">${html(providerOf(p.provider).labelKey)} · ${escapeHtml(p.bucket)}${p.rootPrefix ? ` (${escapeHtml(p.rootPrefix)}/)` : ''}</span></div>
      <div class="storage-profile-actions">
        <button type="button" class="btn btn-sm" data-profile-act="edit">${icon('edit', 13)}${html('gui.storage.edit')}</button>
        ${p.isDefault ? '' : `<button type="button" class="btn btn-sm" data-profile-act="default">${html('gui.storage.make_default')}</button>`}
        <button type="button" class="btn btn-sm btn-danger" data-profile-act="delete">${icon('trash', 13)}${html('gui.storage.delete')}</button>
      </div></li>`).join('')}</ul>`;
  }

  function formMarkup(f) {
    const provider = providerOf(f.provider);
    const field = (id, labelKey, input, hintKey = '') => `<div class="storage-form-field"><label class="field-label" for="${id}">${html(labelKey)}</label>${input}` +
      `${hintKey ? `<p class="settings-hint" data-hint-for="${id}">${html(hintKey)}</p>` : ''}</div>`;
    const value = (v) => `value="${escapeHtml(v ?? '')}"`;
    return `<form class="storage-profile-form" novalidate>
      <h3 class="storage-form-title">${html(f.id ? 'gui.storage.edit_title' : 'gui.storage.add_title')}</h3>
      <div class="form-grid">
        ${field('sp-name', 'gui.storage.name', `<input id="sp-name" type="text" ${value(f.name)} autocomplete="off">`)}
        ${field('sp-provider', 'gui.storage.provider', `<select id="sp-provider">${Object.entries(PROVIDERS).map(([id, p]) =>
    `<option value="${id}"${id === f.provider ? ' selected' : ''}>${escapeHtml(t(p.labelKey))}</option>`).join('')}</select>`)}
        ${field('sp-region', 'gui.storage.region', `<input id="sp-region" type="text" ${value(f.region)} placeholder="${escapeHtml(provider.region)}" autocomplete="off">`, provider.regionHint)}
        ${field('sp-endpoint', 'gui.storage.endpoint', `<input id="sp-endpoint" type="text" ${value(f.endpoint)} placeholder="${escapeHtml(provider.endpoint)}" autocomplete="off">`, provider.endpointHint)}
        ${field('sp-bucket', 'gui.storage.bucket', `<input id="sp-bucket" type="text" ${value(f.bucket)} autocomplete="off">`)}
        ${field('sp-root', 'gui.storage.root_prefix', `<input id="sp-root" type="text" ${value(f.rootPrefix)} autocomplete="off">`)}
        ${field('sp-access', 'gui.storage.access_key_id', `<input id="sp-access" type="text" ${value(f.accessKeyId)} autocomplete="off">`)}
        ${field('sp-secret', 'gui.storage.secret', `<div class="field-row"><input id="sp-secret" type="password" ${value(f.secret)} autocomplete="new-password"
          ${f.hasSecret ? attr('placeholder', 'gui.storage.secret_saved') : ''}>
          <button type="button" class="btn btn-icon" data-form-act="reveal" ${attr('aria-label', 'gui.storage.reveal_secret')} ${attr('title', 'gui.storage.reveal_secret')}>${icon('eye', 14)}</button></div>`)}
        ${field('sp-public', 'gui.storage.public_base_url', `<input id="sp-public" type="text" ${value(f.publicBaseUrl)} placeholder="https://cdn.example.com" autocomplete="off">`, 'gui.storage.public_base_url_hint')}
      </div>
      <label class="settings-switch storage-form-default"><input type="checkbox" id="sp-default"${f.isDefault ? ' checked' : ''}><span>${html('gui.storage.set_default')}</span></label>
      <p class="storage-test-status" role="status"></p>
      <div class="page-actions storage-form-actions">
        <button type="button" class="btn" data-form-act="test">${icon('activity', 13)}${html('gui.storage.test')}</button>
        <span class="storage-form-spacer"></span>
        <button type="button" class="btn" data-form-act="cancel">${html('gui.cancel')}</button>
        <button type="submit" class="btn btn-primary" data-form-act="save">${html('gui.save')}</button>
      </div></form>`;
  }

  function draw() {
    if (!live()) return;
    const actions = state.form ? '' : `${state.profiles.length ? `<button type="button" class="btn btn-sm" data-card-act="browse">${icon('folder', 13)}${html('gui.storage.browse_files')}</button>` : ''}
      <button type="button" class="btn btn-sm btn-primary" data-card-act="add">${icon('plus', 13)}${html('gui.storage.add')}</button>`;
    host.innerHTML = `<section class="card settings-group storage-settings" id="storage-profiles-card">
      <div class="settings-group-head"><h2>${html('gui.storage.profiles_title')}</h2><div class="page-actions storage-card-actions">${actions}</div></div>
      <p class="settings-hint">${html('gui.storage.profiles_desc')}</p>
      ${state.form ? formMarkup(state.form) : listMarkup()}</section>`;
  }

  // The form's values as typed (the bucket normalised as when leaving its field).
  function readForm() {
    const $ = (id) => host.querySelector(`#${id}`);
    if (!$('sp-name')) return state.form;
    return {
      ...state.form,
      name: $('sp-name').value, provider: $('sp-provider').value, region: $('sp-region').value,
      endpoint: $('sp-endpoint').value, bucket: $('sp-bucket').value, rootPrefix: $('sp-root').value,
      accessKeyId: $('sp-access').value, secret: $('sp-secret').value, publicBaseUrl: $('sp-public').value,
      isDefault: $('sp-default').checked,
    };
  }

  function replaceList(list) {
    state.profiles = Array.isArray(list) ? list : [];
    setStorageProfiles(state.profiles);
    announceStorageChanged();
  }

  async function load() {
    try {
      const list = await Api.storageProfilesList();
      if (!live()) return;
      state.profiles = Array.isArray(list) ? list : [];
      state.loaded = true;
      setStorageProfiles(state.profiles);
      draw();
    } catch (error) {
      if (live()) store.toast(error, 'error');
    }
  }

  const isUnconfirmed = (error) => error?.code === ENDPOINT_UNCONFIRMED;
  const confirmEndpoint = (endpoint) => store.confirm({
    titleKey: 'gui.storage.endpoint_change_title', okDanger: true, okTextKey: 'gui.storage.endpoint_change_ok',
    bodyHtml: text('gui.storage.endpoint_change_body', { endpoint: endpoint || '-' }),
  });

  async function saveProfile(profile, secret) {
    try {
      return await Api.storageProfileSave({ profile, secret });
    } catch (error) {
      if (!isUnconfirmed(error)) throw error;
      if ((await confirmEndpoint(profile.endpoint)) !== true) return null;
      return Api.storageProfileSave({ profile: { ...profile, endpointChangeConfirmed: true }, secret });
    }
  }

  async function testProfile() {
    const f = readForm();
    state.form = f;
    const status = host.querySelector('.storage-test-status');
    status.className = 'storage-test-status';
    status.innerHTML = html('gui.storage.testing');
    const profile = profileRecord(f);
    const secret = f.secret.trim() ? f.secret : null;
    try {
      let result;
      try {
        result = await Api.storageProfileTest({ profile, secret });
      } catch (error) {
        if (!isUnconfirmed(error)) throw error;
        if ((await confirmEndpoint(profile.endpoint)) !== true) {
          status.innerHTML = '';
          return;
        }
        result = await Api.storageProfileTest({ profile: { ...profile, endpointChangeConfirmed: true }, secret });
      }
      if (!live()) return;
      status.classList.add(result?.ok ? 'is-ok' : 'is-failed');
      status.innerHTML = result?.ok ? html('gui.storage.test_ok') : html('gui.settings.test_failed', { error: result?.error ?? '' });
    } catch (error) {
      if (!live()) return;
      status.innerHTML = '';
      store.toast(error, 'error');
    }
  }

  async function submitForm() {
    if (state.busy) return;
    const f = readForm();
    state.form = f;
    state.busy = true;
    try {
      const list = await saveProfile(profileRecord(f), f.secret.trim() ? f.secret : null);
      if (!live() || list === null) return;
      state.form = null;
      replaceList(list);
      draw();
    } catch (error) {
      store.toast(error, 'error');
    } finally {
      state.busy = false;
    }
  }

  host.addEventListener('click', async (event) => {
    const cardAct = event.target.closest('[data-card-act]')?.dataset.cardAct;
    if (cardAct === 'add') {
      state.form = fieldsOf({ isDefault: state.profiles.length === 0 });
      draw();
      host.querySelector('#sp-name')?.focus();
      return;
    }
    if (cardAct === 'browse') {
      store.navigate('storage');
      return;
    }
    const formAct = event.target.closest('[data-form-act]')?.dataset.formAct;
    if (formAct === 'cancel') {
      state.form = null;
      draw();
      return;
    }
    if (formAct === 'reveal') {
      const input = host.querySelector('#sp-secret');
      input.type = input.type === 'password' ? 'text' : 'password';
      return;
    }
    if (formAct === 'test') {
      testProfile();
      return;
    }
    const profileAct = event.target.closest('[data-profile-act]')?.dataset.profileAct;
    const id = event.target.closest('[data-id]')?.dataset.id;
    const p = state.profiles.find((x) => x.id === id);
    if (!profileAct || !p || state.busy) return;
    if (profileAct === 'edit') {
      state.form = fieldsOf(p);
      draw();
      host.querySelector('#sp-name')?.focus();
    } else if (profileAct === 'default') {
      try {
        replaceList(await saveProfile({ ...profileRecord(fieldsOf(p)), isDefault: true }, null) ?? state.profiles);
        draw();
      } catch (error) {
        store.toast(error, 'error');
      }
    } else if (profileAct === 'delete') {
      const ok = await store.confirm({
        titleKey: 'gui.storage.delete_title', okDanger: true, okTextKey: 'gui.storage.delete',
        bodyHtml: text('gui.storage.delete_body', { name: p.name }),
      });
      if (ok !== true || !live()) return;
      try {
        replaceList(await Api.storageProfileDelete({ id: p.id }));
        draw();
      } catch (error) {
        store.toast(error, 'error');
      }
    }
  });
  host.addEventListener('submit', (event) => {
    event.preventDefault();
    submitForm();
  });
  host.addEventListener('change', (event) => {
    if (event.target.id !== 'sp-provider') return;
    // Only the examples and hints follow the provider; what was typed stays.
    const provider = providerOf(event.target.value);
    host.querySelector('#sp-region').placeholder = provider.region;
    host.querySelector('#sp-endpoint').placeholder = provider.endpoint;
    host.querySelector('[data-hint-for="sp-region"]').innerHTML = html(provider.regionHint);
    host.querySelector('[data-hint-for="sp-endpoint"]').innerHTML = html(provider.endpointHint);
  });
  host.addEventListener('focusout', (event) => {
    if (event.target.id !== 'sp-bucket') return;
    const root = host.querySelector('#sp-root');
    const normalized = normalizeBucketInput(event.target.value, root.value);
    event.target.value = normalized.bucket;
    root.value = normalized.rootPrefix ?? '';
  });
  const unsubscribe = subscribeLocale(() => {
    if (!live()) {
      unsubscribe?.();
      return;
    }
    if (state.form) state.form = readForm();
    draw();
  });

  draw();
  load();
  return { reload: load, release: () => unsubscribe?.() };
}
