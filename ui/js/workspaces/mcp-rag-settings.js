// The knowledge-server card of the Components tab: the MCP server profiles whose tools the chat
// may call (the platform's built-in knowledge and dataset profiles among them), switched on and
// off, tested, edited in a dialog with the key, the tool list and the retrieval-support badge,
// and removed. Every change answers the new status, which the card redraws from.
import { Api } from '../api.js';
import { html, subscribeLocale, t, text } from '../i18n.js';
import { store } from '../store.js';
import { resolvedEndpointPreview } from '../remote-rules.js';
import { escapeHtml, formatError, icon } from '../ui.js';
import { openSkillModal } from './skill-modal.js';

export const DATASET_PROFILE_ID = 'default-dataset';
export const CLIENT_ONLY_TOOLS = ['knowledge_article_save', 'knowledge_category_list', 'dynamic_object_list',
  'dynamic_object_get', 'dynamic_record_query', 'dynamic_record_get', 'dynamic_record_create',
  'dynamic_record_update', 'dynamic_record_delete'];
export const RETRIEVAL_TOOL = 'knowledge_user_search';
export const ERROR_KEYS = ['disabled', 'key_not_configured', 'credential_store', 'invalid_endpoint', 'timeout',
  'network', 'unauthorized', 'forbidden_scope', 'rate_limited', 'server_error', 'bad_response'];

export function mcpErrorText(code) {
  return t(`gui.settings.mcp_rag_error_${ERROR_KEYS.includes(code) ? code : 'bad_response'}`);
}

function toolBadge(name) {
  if (name === RETRIEVAL_TOOL) return '<span class="badge badge-embedding">RAG</span>';
  if (CLIENT_ONLY_TOOLS.includes(name)) return `<span class="badge badge-neutral">${html('gui.mcp.tool_badge_client')}</span>`;
  return '<span class="badge badge-info">Tool</span>';
}

export function renderMcpRagSettings(host) {
  const state = { status: null, busy: false, session: null };
  const live = () => host.isConnected;

  const draw = () => {
    const profiles = state.status?.profiles ?? [];
    const rows = profiles.map((p) => `<tr data-profile-id="${escapeHtml(p.id)}">
        <td><strong>${escapeHtml(p.name)}</strong>${p.isBuiltin ? ` <span class="badge badge-neutral">${html('gui.mcp.builtin_badge')}</span>` : ''}</td>
        <td class="mcp-endpoint"><code>${escapeHtml(p.endpoint || p.resolvedEndpoint)}</code></td>
        <td><div class="mcp-actions">${p.enabled
          ? `<span class="badge badge-success">${html('gui.mcp.in_use')}</span> <button type="button" class="btn btn-sm" data-action="disable">${html('gui.mcp.disable')}</button>`
          : `<button type="button" class="btn btn-sm" data-action="enable">${html('gui.mcp.activate')}</button>`}
          <button type="button" class="btn btn-sm" data-action="test">${icon('activity', 14)}${html('gui.mcp.test')}</button>
          <button type="button" class="btn btn-sm" data-action="edit">${icon('edit', 14)}${html('gui.mcp.edit')}</button>
          ${p.isBuiltin ? '' : `<button type="button" class="btn btn-sm btn-danger" data-action="delete">${icon('trash', 14)}${html('gui.mcp.delete')}</button>`}</div></td></tr>`).join('');
    host.innerHTML = `<section class="card mcp-settings" id="mcp-settings">
      <div class="settings-group-head"><h2>${html('gui.mcp.settings_title')}</h2>
        <button type="button" class="btn btn-sm btn-primary" id="mcp-add">${icon('plus', 14)}${html('gui.mcp.add')}</button></div>
      <p class="settings-hint">${html('gui.mcp.settings_desc')}</p>
      ${profiles.length === 0 ? `<p class="empty-hint" id="mcp-empty">${html('gui.mcp.settings_empty')}</p>`
        : `<table class="data-table mcp-table"><thead><tr><th>${html('gui.mcp.col_name')}</th><th>${html('gui.mcp.col_endpoint')}</th><th></th></tr></thead><tbody>${rows}</tbody></table>`}
    </section>`;
  };

  const refreshDataEntry = () => store.emit?.('dataentrychanged', null);

  // One action at a time; the answer of a change is the new status.
  const act = async (work) => {
    if (state.busy) return;
    state.busy = true;
    for (const b of host.querySelectorAll('button')) b.disabled = true;
    try { await work(); } finally {
      state.busy = false;
      if (live()) draw();
    }
  };

  const profileInput = (p, disabledTools) => ({
    id: p?.id ?? null, name: p?.name ?? '', endpoint: p?.endpoint ?? '', isDefault: !!p?.isDefault,
    enabled: p?.enabled !== false, disabledTools: disabledTools ?? (p?.cachedTools ?? []).filter((x) => x.enabled === false).map((x) => x.name),
  });

  async function test(p) {
    try {
      const r = await Api.mcpRagProfileTest({ profile: profileInput(p), key: null });
      if (r.ok) store.toast(text('gui.settings.mcp_rag_test_success', { ms: r.latencyMs }), 'success');
      else store.toast(mcpErrorText(r.errorCode), 'error');
    } catch (error) { store.toast(error, 'error'); }
  }

  function openDialog(profile) {
    const isNew = !profile;
    const p = profile ?? { id: null, name: '', endpoint: '', isDefault: (state.status?.profiles ?? []).length === 0, enabled: true, cachedTools: [] };
    let tools = (p.cachedTools ?? []).map((x) => ({ name: x.name, description: x.description ?? null, enabled: x.enabled !== false }));
    const locked = !!p.isBuiltin;
    const keyPlaceholder = p.hasKey ? t('gui.storage.secret_saved') : 'sk-…';
    const toolList = () => `<div class="mcp-tools-head"><strong>${html('gui.mcp.tools_title')}</strong> <span class="badge badge-neutral" id="mcp-tool-count">${tools.length}</span>
        ${p.id === DATASET_PROFILE_ID ? '' : (tools.some((x) => x.name === RETRIEVAL_TOOL)
          ? `<span class="badge badge-success" id="mcp-rag-support">${html('gui.mcp.rag_supported')}</span>`
          : `<span class="badge badge-warning" id="mcp-rag-support">${html('gui.mcp.rag_not_supported')}</span>`)}</div>
      <ul class="mcp-tool-list">${tools.map((x) => `<li><label><input type="checkbox" data-tool="${escapeHtml(x.name)}"${x.enabled ? ' checked' : ''}>
        <code>${escapeHtml(x.name)}</code> ${toolBadge(x.name)}</label>${x.description ? `<p class="settings-hint">${escapeHtml(x.description)}</p>` : ''}</li>`).join('')}</ul>`;
    const modal = openSkillModal({
      id: 'mcp-profile-dialog',
      titleText: t(isNew ? 'gui.mcp.add_title' : 'gui.mcp.edit_title'),
      className: 'mcp-dialog',
      bodyHtml: `<label class="field-label" for="mcp-name">${html('gui.mcp.field_name')}</label>
        <input id="mcp-name" type="text" value="${escapeHtml(p.name)}"${locked ? ' disabled' : ''}>
        <label class="field-label" for="mcp-endpoint">${html('gui.mcp.field_endpoint')}</label>
        <input id="mcp-endpoint" type="text" placeholder="/mcp/v1" value="${escapeHtml(locked ? (p.endpoint || '/mcp/v1') : p.endpoint ?? '')}"${locked ? ' disabled' : ''}>
        ${locked ? `<p class="settings-hint">${html('gui.mcp.builtin_field_locked')}</p>` : ''}
        <p class="settings-hint" id="mcp-resolved"></p>
        <label class="field-label" for="mcp-key">${html('gui.mcp.field_key')}</label>
        <div class="field-row"><input id="mcp-key" type="password" autocomplete="off" placeholder="${escapeHtml(keyPlaceholder)}">
          <button type="button" class="btn btn-icon" id="mcp-key-reveal" aria-label="${escapeHtml(t('gui.mcp.reveal_key'))}">${icon('eye', 14)}</button></div>
        ${p.isBuiltin && state.session?.status === 'active' ? `<button type="button" class="btn btn-sm" id="mcp-generate-key">${icon('sparkles', 14)}${html('gui.mcp.generate_key')}</button>` : ''}
        <p class="settings-hint" id="mcp-test-line" role="status"></p>
        <div id="mcp-tools">${toolList()}</div>`,
      footerHtml: `<button type="button" class="btn" id="mcp-test">${icon('activity', 14)}${html('gui.mcp.test')}</button>
        <button type="button" class="btn" id="mcp-refresh-tools">${icon('refresh', 14)}${html('gui.mcp.refresh_tools')}</button>
        <button type="button" class="btn" data-close>${html('gui.cancel')}</button>
        <button type="button" class="btn btn-primary" id="mcp-save">${html('gui.save')}</button>`,
    });
    const $ = (s) => modal.$(s);
    const preview = () => { $('#mcp-resolved').textContent = t('gui.mcp.resolved_endpoint_preview', { url: resolvedEndpointPreview($('#mcp-endpoint').value, state.status?.resolvedEndpoint) }); };
    preview();
    $('#mcp-endpoint').addEventListener('input', preview);
    $('#mcp-key-reveal').addEventListener('click', () => { const k = $('#mcp-key'); k.type = k.type === 'password' ? 'text' : 'password'; });
    const offTools = () => tools.filter((x) => !x.enabled).map((x) => x.name);
    $('#mcp-tools').addEventListener('change', (e) => {
      const box = e.target.closest('[data-tool]');
      if (!box) return;
      const tool = tools.find((x) => x.name === box.dataset.tool);
      if (tool) tool.enabled = box.checked;
    });
    const form = () => ({ ...profileInput(p, offTools()), name: locked ? p.name : $('#mcp-name').value, endpoint: locked ? p.endpoint : $('#mcp-endpoint').value });
    const typedKey = () => ($('#mcp-key').value.trim() ? $('#mcp-key').value : null);
    const runTest = async () => {
      modal.clearError();
      modal.setBusy(true);
      $('#mcp-test-line').textContent = t('gui.storage.testing');
      try {
        const r = await Api.mcpRagProfileTest({ profile: form(), key: typedKey() });
        if (r.ok) {
          const off = new Set(offTools());
          tools = r.tools.map((x) => ({ name: x.name, description: x.description, enabled: !off.has(x.name) }));
          $('#mcp-tools').innerHTML = toolList();
          $('#mcp-test-line').textContent = t('gui.settings.mcp_rag_test_success', { ms: r.latencyMs });
        } else {
          $('#mcp-test-line').textContent = '';
          modal.showError(mcpErrorText(r.errorCode));
        }
      } catch (error) {
        $('#mcp-test-line').textContent = '';
        modal.showError(formatError(error));
      } finally { modal.setBusy(false); }
    };
    $('#mcp-test').addEventListener('click', runTest);
    $('#mcp-generate-key')?.addEventListener('click', async () => {
      if (p.hasKey) {
        const ok = await store.confirm({ titleKey: 'gui.mcp.generate_key_confirm_title', bodyHtml: text('gui.mcp.generate_key_confirm_message') });
        if (ok !== true) return;
      }
      modal.clearError();
      modal.setBusy(true);
      try {
        const typedName = locked ? '' : $('#mcp-name').value.trim();
        const r = await Api.mcpRagGenerateKey({ name: typedName || p.name || 'Default User Knowledge' });
        const field = $('#mcp-key');
        field.value = r.rawKey;
        field.type = 'text';
        store.toast(text('gui.mcp.generate_key_success_toast'), 'success');
      } catch (error) {
        modal.showError(formatError(error));
        modal.setBusy(false);
        return;
      }
      modal.setBusy(false);
      await runTest();
    });
    $('#mcp-refresh-tools').addEventListener('click', runTest);
    $('#mcp-save').addEventListener('click', async () => {
      modal.clearError();
      if (!locked && !$('#mcp-name').value.trim()) { modal.showError(t('gui.validation.required')); return; }
      modal.setBusy(true);
      try {
        state.status = await Api.mcpRagProfileSave({ profile: form(), key: typedKey() });
        modal.close();
        if (live()) draw();
        refreshDataEntry();
      } catch (error) {
        modal.showError(formatError(error));
        store.toast(error, 'error');
        modal.setBusy(false);
      }
    });
  }

  host.addEventListener('click', (e) => {
    if (e.target.closest('#mcp-add')) { openDialog(null); return; }
    const button = e.target.closest('[data-action]');
    const row = e.target.closest('[data-profile-id]');
    if (!button || !row) return;
    const p = (state.status?.profiles ?? []).find((x) => x.id === row.dataset.profileId);
    if (!p) return;
    const action = button.dataset.action;
    if (action === 'edit') { openDialog(p); return; }
    act(async () => {
      try {
        if (action === 'enable' || action === 'disable') {
          state.status = await Api.mcpRagProfileSetEnabled({ id: p.id, enabled: action === 'enable' });
          store.toast(text(action === 'enable' ? 'gui.mcp.profile_enabled_toast' : 'gui.mcp.profile_disabled_toast', { name: p.name }), 'success');
          refreshDataEntry();
        } else if (action === 'test') {
          await test(p);
        } else if (action === 'delete') {
          const ok = await store.confirm({ titleKey: 'gui.mcp.delete_title', bodyHtml: text('gui.mcp.delete_body', { name: p.name }), okDanger: true });
          if (ok !== true) return;
          state.status = await Api.mcpRagProfileDelete({ id: p.id });
          refreshDataEntry();
        }
      } catch (error) { store.toast(error, 'error'); }
    });
  });

  (async () => {
    const [status, session] = await Promise.all([
      Api.mcpRagGetStatus().then((value) => ({ value }), (error) => ({ error })),
      Api.collabGetSession().catch(() => null),
    ]);
    if (status.error) {
      store.toast(status.error, 'error');
      return;
    }
    state.status = status.value;
    state.session = session;
    if (live()) draw();
  })();
  const unsubscribe = subscribeLocale?.(() => { if (live() && state.status) draw(); });
  return { refresh: async () => { state.status = await Api.mcpRagGetStatus(); if (live()) draw(); }, unsubscribe };
}
