// The library's processing flows: AI classification of one document (the quote, then the frozen
// confirmation of where the content goes), text recognition (OCR) and AI cleaning of one,
// several or all documents. Every flow chooses the provider, asks the back end what would be
// sent (the preflight), shows it in a confirmation whose button is a danger button unless the
// content stays on the user's network, and only then starts the run, passing exactly the ids the
// preflight named. One OCR run and one cleaning run at a time.
//
// Exports: classifyDocument(row, done), prepareOcrPlan(documentIds, all, container),
// prepareCleanPlan(documents, all, container, { allowResume }), runOcr(documentIds, all) and
// runClean(documents, all); `done` and the run functions' promises settle once the list may be
// read again.
import { Api } from '../api.js';
import { attr, html, t, text } from '../i18n.js';
import { store } from '../store.js';
import { escapeHtml } from '../ui.js';

const LOCAL_BOUNDARIES = new Set(['local_host', 'local_model', 'local_only']);

export function boundaryIsLocal(boundary) { return LOCAL_BOUNDARIES.has(String(boundary ?? '')); }

function boundaryLabel(boundary) {
  const known = {
    local_model: 'gui.processing.boundary_local_model',
    local_host: 'gui.processing.boundary_local_host',
    external_https_openai_compatible: 'gui.processing.boundary_external',
    external_provider: 'gui.processing.boundary_external',
    remote_service: 'gui.processing.boundary_remote_service',
  };
  return known[boundary] ? t(known[boundary]) : String(boundary ?? '');
}

function factsTable(rows) {
  return `<dl class="proc-facts">${rows.map(([key, value, params]) => `<dt>${html(key)}</dt><dd>${
    params ? html(value, params) : escapeHtml(String(value ?? ''))}</dd>`).join('')}</dl>`;
}

function boundaryNote(boundary) {
  return boundaryIsLocal(boundary)
    ? `<p class="proc-note proc-note--local">${html('gui.processing.stays_local')}</p>`
    : `<p class="proc-note proc-note--outbound" role="alert">${html('gui.processing.leaves_machine')}</p>`;
}

function processingBusy(prefix) {
  return (store.get('operations') ?? []).some((o) => o.status === 'running' && String(o.key ?? '').startsWith(prefix));
}

function providerOptions(providers) {
  const active = providers.find((p) => p.is_active) ?? providers[0];
  return providers.map((p) => `<option value="${escapeHtml(p.id)}"${p === active ? ' selected' : ''}>${escapeHtml(p.name)} · ${escapeHtml(p.model_name)}</option>`).join('');
}

// --- Classification ------------------------------------------------------------------------------

export async function classifyDocument(row, done) {
  const id = row.id;
  const quote = await store.runOperation(`document-classify-quote:${id}`, t('gui.processing.classify'), () =>
    Api.docsClassifyQuote({ count: 1 }));
  if (!quote) return;
  if (!quote.available) {
    if (quote.reason_code === 'PROVIDER_NOT_CONFIGURED') {
      store.toast(text('gui.ai_cli.active_provider_not_configured'), 'warning');
      store.navigate('model-settings');
    } else {
      store.toast(text('gui.local_library.auto_classify_unavailable', { reason: quote.reason_code ?? '' }), 'warning');
    }
    return;
  }
  if (quote.insufficient_credits) {
    store.toast(text('gui.processing.insufficient_credits', {
      estimated: quote.estimated_credits, remaining: quote.remaining_credits ?? 0,
    }), 'warning');
    return;
  }
  const frozen = await Api.docsClassifyConfirmation();
  const current = String(row.category ?? '').trim();
  const facts = [
    ['gui.processing.provider', frozen.provider],
    ['gui.processing.endpoint', frozen.endpoint || '-'],
    ['gui.processing.data_boundary', boundaryLabel(frozen.dataBoundary)],
    ['gui.processing.sent_content', (frozen.sentContent ?? []).join(', ')],
  ];
  if (quote.billing_enabled) facts.push(['gui.processing.estimated_credits', String(quote.estimated_credits)]);
  const ok = await store.confirm({
    titleKey: 'gui.processing.classify_title',
    okTextKey: 'gui.processing.classify_ok',
    okDanger: frozen.confirmationId !== null,
    bodyHtml: `<div class="proc-dialog" id="proc-classify-dialog">${factsTable(facts)}${boundaryNote(frozen.dataBoundary)}${
      current ? `<p class="proc-note">${html('gui.processing.category_overwritten', { category: current })}</p>` : ''}</div>`,
  });
  if (ok !== true) return;
  const result = await store.runOperation(`document-classify:${id}`, t('gui.processing.classify'), () =>
    Api.docsClassify({ documentIds: [id], overwrite: true, confirmationId: frozen.confirmationId }), { subjects: [id] });
  if (!result) return;
  if (result.aborted) {
    store.toast(text('gui.processing.classify_aborted', { code: result.aborted }), 'warning');
  } else {
    const item = result.items?.[0];
    if (item?.status === 'classified') store.toast(text('gui.processing.classified_as', { label: item.label }), 'success');
    else store.toast(text('gui.processing.classify_not_applied', { reason: item?.reason ?? '' }), 'info');
  }
  await done?.();
}

// --- OCR -------------------------------------------------------------------------------------------

export async function prepareOcrPlan(documentIds, all, container = null) {
  const providers = ((await Api.modelListProviders({ modelType: 'chat' })) ?? []).filter((p) => p.supportsVision);
  if (providers.length === 0) {
    store.toast(text('gui.processing.no_vision_provider'), 'warning');
    return null;
  }
  const single = !all && documentIds.length === 1;
  const ok = await store.confirm({
    titleKey: all ? 'gui.processing.ocr_all_title' : 'gui.processing.ocr_title',
    okTextKey: 'gui.processing.preview',
    bodyHtml: `<div class="proc-dialog" id="proc-ocr-options">
      <label class="field-label" for="proc-ocr-provider">${html('gui.processing.provider')}</label>
      <select id="proc-ocr-provider">${providerOptions(providers)}</select>
      <label class="field-label proc-gap" for="proc-ocr-model">${html('gui.processing.model_override')}</label>
      <input id="proc-ocr-model" type="text" ${attr('placeholder', 'gui.processing.model_default')}>
      ${single ? '' : `<label class="lib-check-label"><input type="checkbox" id="proc-ocr-resume" checked> ${html('gui.processing.resume')}</label>
      <label class="lib-check-label"><input type="checkbox" id="proc-ocr-force"> ${html('gui.processing.force_ocr')}</label>`}
    </div>`,
  });
  const providerId = document.getElementById('proc-ocr-provider')?.value ?? null;
  const modelName = (document.getElementById('proc-ocr-model')?.value ?? '').trim() || null;
  const resume = single ? false : !!document.getElementById('proc-ocr-resume')?.checked;
  const force = single ? false : !!document.getElementById('proc-ocr-force')?.checked;
  if (ok !== true || (container && !container.isConnected)) return null;
  let preflight;
  try {
    preflight = await Api.modelOcrPreflight({ documentIds, all, force, providerId, modelName });
  } catch (error) {
    if (error?.code === 'INVALID_INPUT') {
      store.toast(text('gui.processing.nothing_to_ocr'), 'info');
      return null;
    }
    throw error;
  }
  if (!Array.isArray(preflight?.document_ids) || preflight.document_ids.length === 0) {
    store.toast(text('gui.processing.nothing_to_ocr'), 'info');
    return null;
  }
  const confirmed = await store.confirm({
    titleKey: 'gui.processing.ocr_confirm_title',
    okTextKey: 'gui.processing.start',
    okDanger: !boundaryIsLocal(preflight.data_boundary),
    bodyHtml: `<div class="proc-dialog" id="proc-ocr-confirm">${factsTable([
      ['gui.processing.documents', String(preflight.document_ids.length)],
      ['gui.processing.image_pages', String(preflight.image_pages)],
      ['gui.processing.token_range', 'gui.processing.token_range_value', { min: preflight.estimated_min_tokens, max: preflight.estimated_max_tokens }],
      ['gui.processing.provider', preflight.provider_name],
      ['gui.processing.model', preflight.model_name],
      ['gui.processing.endpoint', preflight.endpoint || '-'],
      ['gui.processing.data_boundary', boundaryLabel(preflight.data_boundary)],
    ])}${all && preflight.skipped_documents ? `<p class="proc-note">${html('gui.processing.skipped_documents', { count: preflight.skipped_documents })}</p>` : ''}${
      force ? `<p class="proc-note proc-note--outbound">${html('gui.processing.force_warning')}</p>` : ''}${
      boundaryNote(preflight.data_boundary === 'local_host' ? 'local_host' : 'external')}</div>`,
  });
  if (confirmed !== true || (container && !container.isConnected)) return null;
  return { providerId, modelName, resume, force, preflight };
}

export async function runOcr(documentIds, all, container = null) {
  if (processingBusy('document-ocr') || processingBusy('document-batch-ocr')) {
    store.toast(text('gui.tasks.operation_already_in_progress'), 'warning');
    return;
  }
  const plan = await prepareOcrPlan(documentIds, all, container);
  if (!plan) return;
  const ids = plan.preflight.document_ids;
  const common = { confirm: true, providerId: plan.providerId, modelName: plan.modelName };
  if (!all && documentIds.length === 1) {
    const r = await store.runOperation(`document-ocr:${ids[0]}`, t('gui.processing.ocr'), () =>
      Api.modelOcrDoc({ documentId: ids[0], ...common }), { subjects: ids });
    if (r) store.toast(text('gui.processing.ocr_done_one', { pages: r.pages_processed ?? 0 }), 'success');
    return;
  }
  const r = all
    ? await store.runOperation('document-ocr-all', t('gui.processing.ocr'), () =>
      Api.modelOcrAll({ ...common, resume: plan.resume, force: plan.force, confirmedDocumentIds: ids }), { subjects: ids })
    : await store.runOperation('document-batch-ocr', t('gui.processing.ocr'), () =>
      Api.modelBatchOcr({ ...common, documentIds: ids, resume: plan.resume, force: plan.force }), { subjects: ids });
  if (r) store.toast(text('gui.processing.run_summary', { succeeded: r.succeeded, failed: r.failed, total: r.total }), r.failed > 0 ? 'warning' : 'success');
}

// --- Cleaning ---------------------------------------------------------------------------------------

export async function prepareCleanPlan(documents, all, container = null, { allowResume = true } = {}) {
  const providers = ((await Api.modelListProviders({})) ?? []).filter((p) => (p.modelType ?? 'chat') === 'chat');
  if (providers.length === 0) {
    store.toast(text('gui.processing.no_clean_provider'), 'warning');
    return null;
  }
  const single = !all && documents.length === 1;
  let assets = [];
  if (single) {
    const view = await Api.docsView({ documentId: documents[0].id });
    assets = Array.isArray(view?.assets) ? view.assets : [];
  }
  const assetList = assets.length === 0 ? '' : `<fieldset class="proc-assets"><legend>${html('gui.processing.send_images')}</legend>${
    assets.map((a) => `<label class="lib-check-label"><input type="checkbox" class="proc-asset" value="${escapeHtml(a.id)}"> ${escapeHtml(a.name)} <span class="lib-muted">${escapeHtml(a.mime)}</span></label>`).join('')}</fieldset>`;
  const ok = await store.confirm({
    titleKey: all ? 'gui.processing.clean_all_title' : 'gui.processing.clean_title',
    okTextKey: 'gui.processing.preview',
    bodyHtml: `<div class="proc-dialog" id="proc-clean-options">
      <label class="field-label" for="proc-clean-provider">${html('gui.processing.provider')}</label>
      <select id="proc-clean-provider">${providerOptions(providers)}</select>
      ${assetList}
      ${!single && allowResume ? `<label class="lib-check-label"><input type="checkbox" id="proc-clean-resume" checked> ${html('gui.processing.resume_clean')}</label>` : ''}
      ${all ? `<label class="lib-check-label"><input type="checkbox" id="proc-clean-force"> ${html('gui.processing.force_clean')}</label>` : ''}
    </div>`,
  });
  const providerId = document.getElementById('proc-clean-provider')?.value ?? null;
  const assetIds = [...document.querySelectorAll('#proc-clean-options .proc-asset:checked')].map((b) => b.value);
  const resume = !single && allowResume ? !!document.getElementById('proc-clean-resume')?.checked : false;
  const force = all ? !!document.getElementById('proc-clean-force')?.checked : false;
  if (ok !== true || (container && !container.isConnected)) return null;
  const preflight = await Api.modelCleanPreflight({
    documentIds: all ? [] : documents.map((d) => d.id), all, force, providerId, assetIds: assetIds.length ? assetIds : null,
  });
  if (!Array.isArray(preflight?.document_ids) || preflight.document_ids.length === 0) {
    store.toast(text('gui.processing.nothing_to_clean'), 'info');
    return null;
  }
  const confirmed = await store.confirm({
    titleKey: 'gui.processing.clean_confirm_title',
    okTextKey: 'gui.processing.start',
    okDanger: !boundaryIsLocal(preflight.data_boundary),
    bodyHtml: `<div class="proc-dialog" id="proc-clean-confirm">${factsTable([
      ['gui.processing.documents', String(preflight.document_ids.length)],
      ['gui.processing.text_characters', String(preflight.text_characters)],
      ['gui.processing.images_sent', String(preflight.selected_asset_count)],
      ['gui.processing.token_range', 'gui.processing.token_range_value', { min: preflight.estimated_total_min_tokens, max: preflight.estimated_total_max_tokens }],
      ['gui.processing.provider', preflight.provider_name],
      ['gui.processing.model', preflight.model_name],
      ['gui.processing.endpoint', preflight.endpoint || '-'],
      ['gui.processing.data_boundary', boundaryLabel(preflight.data_boundary)],
    ])}<p class="proc-note">${escapeHtml(preflight.token_estimate_scope ?? '')}</p>${boundaryNote(preflight.data_boundary)}</div>`,
  });
  if (confirmed !== true || (container && !container.isConnected)) return null;
  return { providerId, assetIds, resume, force, preflight };
}

export async function runClean(documents, all, container = null) {
  if (processingBusy('document-clean')) {
    store.toast(text('gui.tasks.operation_already_in_progress'), 'warning');
    return;
  }
  const plan = await prepareCleanPlan(documents, all, container);
  if (!plan) return;
  const ids = plan.preflight.document_ids;
  if (!all && documents.length === 1) {
    const r = await store.runOperation(`document-clean:${ids[0]}`, t('gui.processing.clean'), () =>
      Api.modelCleanDoc({ documentId: ids[0], confirm: true, providerId: plan.providerId, assetIds: plan.assetIds.length ? plan.assetIds : null }), { subjects: ids });
    if (!r) return;
    if (r.error === 'quality_gate_warning') store.toast(text('gui.document_reader.has_warnings'), 'warning');
    else store.toast(text('gui.processing.clean_done_one'), 'success');
    return;
  }
  const key = all ? 'document-clean:all' : `document-clean:${ids.join(',')}`;
  const r = await store.runOperation(key, t('gui.processing.clean'), () => (all
    ? Api.modelCleanAll({ resume: plan.resume, confirm: true, providerId: plan.providerId, assetIds: null, force: plan.force, confirmedDocumentIds: ids })
    : Api.modelBatchClean({ documentIds: ids, resume: plan.resume, confirm: true, providerId: plan.providerId, assetIds: null })), { subjects: ids });
  if (r) store.toast(text('gui.processing.run_summary', { succeeded: r.succeeded, failed: r.failed, total: r.total }), r.failed > 0 ? 'warning' : 'success');
}
