// The demo of each built-in tool: the prompt it tries in a fresh chat session and whether that
// prompt is sent at once. Tools that write, cost credit or need an attachment only fill the
// composer, so they never run before the user presses send. `kb` marks the tools that work on
// the vault's documents; their prompts name a document (`{docName}`).
const SEND = 'send';
const PREFILL = 'prefill';

const rows = [
  ...['calculator', 'current_datetime', 'unit_convert', 'text_codec', 'json_query', 'generate_pdf',
    'generate_pptx', 'web_search', 'web_fetch', 'dataset_lookup'].map((id) => [id, SEND, false]),
  ...['crawler_plan', 'crawler_status', 'crawler_stop'].map((id) => [id, PREFILL, false]),
  ...['knowledge_search', 'read_document', 'find_documents', 'table_query', 'answer_question',
    'kb_read_section', 'document_outline', 'vault_summary'].map((id) => [id, SEND, true]),
  ...['kb_edit', 'kb_delete'].map((id) => [id, PREFILL, true]),
  ...['kb_create', 'generate_image', 'generate_video', 'qr_scan', 'ocr_recognize'].map((id) => [id, PREFILL, false]),
];

export const TOOL_DEMOS = Object.freeze(Object.fromEntries(rows.map(([id, mode, kb]) => [id, Object.freeze({ mode, kb })])));

export const toolDemoPromptKey = (toolId) => `gui.components.tool_demo.${toolId}`;

// The most recently updated document that can be read (neither failed nor waiting for OCR);
// null when there is none. Times compare as text.
export function pickDemoDocument(docs) {
  let best = null;
  for (const d of Array.isArray(docs) ? docs : []) {
    if (!d || d.status === 'failed' || d.status === 'pending_ocr') continue;
    if (best === null || String(d.updated_at ?? '') > String(best.updated_at ?? '')) best = d;
  }
  return best;
}

// A chat can run: a chat provider other than the local one is active, or the on-device model is
// ready.
export function chatReady(providers, localModelStatus) {
  const remote = (Array.isArray(providers) ? providers : [])
    .some((p) => p && (p.is_active === true || Number(p.is_active) === 1)
      && (p.model_type == null || p.model_type === 'chat')
      && !!p.provider_type && p.provider_type !== 'local');
  return remote || localModelStatus?.state === 'ready';
}
