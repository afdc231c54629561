// Whether the page may call a remote feature, and the words for when it may not: the account
// must be connected (an active session) for every kind (export, ai, url, share); an AI action is
// then asked of the platform's quote (kept one minute per action); a share target is judged from
// the share options. The session is read once and refreshed at most once a minute for all
// callers together, so several remote menus never multiply account calls.
import { Api } from './api.js';
import { rememberCreditScale } from './credit-display.js';
import { text } from './i18n.js';
import { formatError } from './ui.js';

export const RemoteAccess = Object.freeze({ notConnected: 'not_connected', unavailable: 'unavailable', allowed: 'allowed' });
export const REMOTE_REFRESH_INTERVAL_MS = 60000;
export const SHARE_COVER_BLOCKER = 'cover_required';
const QUOTE_TTL_MS = 60000;

const AI_REASONS = {
  AI_NOT_CONFIGURED: 'gui.editor.toolbar.reason.not_configured',
  CLIENT_CAPABILITY_DENIED: 'gui.editor.toolbar.reason.capability_denied',
  AI_BILLING_UNAVAILABLE: 'gui.editor.toolbar.reason.billing_unavailable',
  AI_BILLING_RULE_MISSING: 'gui.editor.toolbar.reason.billing_rule_missing',
  QUOTE_UNAVAILABLE: 'gui.editor.toolbar.reason.quote_unavailable',
};
const SHARE_REASONS = {
  loading: 'reason.loading', sub_account: 'reason.sub_account', publishing_disabled: 'reason.publishing_disabled',
  approval_required: 'reason.approval_required', no_channels: 'reason.no_channels',
  title_too_long: 'reason.title_too_long', session_expired: 'error.session_expired', load_failed: 'reason.load_failed',
};
const ERROR_KEYS = {
  AI_CREDIT_EXCEEDED: 'error.credits', AI_UNAVAILABLE: 'error.ai_unavailable', AI_OUTPUT_INVALID: 'error.output_invalid',
  EDITOR_STREAM_REPLAYED: 'error.replayed', URL_IMPORT_FAILED: 'error.url_import_failed', EDITOR_IMAGE_ONLY: 'error.image_only',
  EDITOR_CONFIRMATION_STALE: 'error.confirmation_stale', STREAM_INTERRUPTED: 'ai.interrupted',
  REMOTE_ACCOUNT_UNAVAILABLE: 'ai.session_expired', NETWORK_UNAVAILABLE: 'error.network_unavailable',
  SHARE_APPROVAL_REQUIRED: 'share.reason.approval_required', SHARE_CHANNEL_UNAVAILABLE: 'share.error.channel_unavailable',
  SHARE_PUBLISH_REJECTED: 'share.error.publish_rejected', SHARE_IN_FLIGHT: 'share.error.in_flight',
  SHARE_PUSH_REQUIRED: 'share.error.push_required', SHARE_COVER_REQUIRED: 'share.reason.cover_required',
  SHARE_TITLE_TOO_LONG: 'share.reason.title_too_long', COVER_INVALID: 'cover.error_invalid',
};

export function remoteAccess(kind, session) {
  if (!session || session.status !== 'active') return { state: RemoteAccess.notConnected, reasonCode: null, kind };
  return { state: RemoteAccess.allowed, reasonCode: null, kind };
}

const quotes = new Map();
export function clearAiAccessCache() { quotes.clear(); }

export async function aiAccess(action, session, { chars = 0, fresh = false, now = Date.now } = {}) {
  const base = remoteAccess('ai', session);
  if (base.state !== RemoteAccess.allowed) return { ...base, quote: null };
  const cached = quotes.get(action);
  if (cached && !fresh && now() - cached.at < QUOTE_TTL_MS) return cached.access;
  const quote = await Api.editorAiQuote({ action, chars });
  const access = quote?.available
    ? { state: RemoteAccess.allowed, reasonCode: null, kind: 'ai', quote }
    : { state: RemoteAccess.unavailable, reasonCode: quote?.reasonCode ?? 'UNKNOWN', kind: 'ai', quote };
  quotes.set(action, { at: now(), access });
  return access;
}

export function shareAccess(target, { options = null, error = null } = {}) {
  const unavailable = (reason) => ({ state: RemoteAccess.unavailable, reasonCode: reason, kind: 'share' });
  if (error) return unavailable(errorCode(error) === 'REMOTE_ACCOUNT_UNAVAILABLE' ? 'session_expired' : 'load_failed');
  if (!options) return unavailable('loading');
  if (!options.canShare) return unavailable(options.unavailableReason ?? 'publishing_disabled');
  if (options.approvalRequired) return unavailable('approval_required');
  const channels = options.channels?.[target] ?? options.targets?.[target]?.channels;
  if (!channels || (Array.isArray(channels) && channels.length === 0)) return unavailable('no_channels');
  const blocker = options.targets?.[target]?.blocker;
  if (blocker && blocker !== SHARE_COVER_BLOCKER) return unavailable(blocker);
  return { state: RemoteAccess.allowed, reasonCode: null, kind: 'share' };
}

let lastRefresh = 0;
export async function loadRemoteSession({ onCached, force = false, now = Date.now } = {}) {
  const session = await Api.collabGetSession();
  rememberCreditScale(session);
  onCached?.(session);
  if (!session || session.status !== 'active') return session;
  if (!force && now() - lastRefresh < REMOTE_REFRESH_INTERVAL_MS) return session;
  lastRefresh = now();
  try {
    const refreshed = await Api.collabRefresh();
    const record = refreshed?.snapshot ? refreshed : await Api.collabGetSession();
    rememberCreditScale(record);
    return record;
  } catch {
    return session;
  }
}
export function resetRemoteRefreshForTests() { lastRefresh = 0; clearAiAccessCache(); }

export function remoteAccessMessage(kind, access) {
  if (!access || access.state === RemoteAccess.allowed) return null;
  if (access.state === RemoteAccess.notConnected) {
    return text(kind === 'export' ? 'gui.ux.docs.export_requires_account' : 'gui.editor.toolbar.access.not_connected');
  }
  if (kind === 'share') return text(`gui.editor.toolbar.share.${SHARE_REASONS[access.reasonCode] ?? SHARE_REASONS.load_failed}`);
  const key = AI_REASONS[access.reasonCode];
  const reason = key ? text(key) : text('gui.editor.toolbar.reason.generic', { code: access.reasonCode ?? '-' });
  return text('gui.editor.toolbar.access.unavailable', { reason });
}

export function errorCode(error) {
  if (!error || typeof error !== 'object') return '';
  return error.code ?? error.error?.code ?? '';
}

export function remoteErrorMessage(error) {
  const key = ERROR_KEYS[errorCode(error)];
  return key ? text(`gui.editor.toolbar.${key}`) : formatError(error);
}

export function remoteEventErrorMessage(payload) {
  const key = ERROR_KEYS[payload?.code];
  if (key) return text(`gui.editor.toolbar.${key}`);
  if (typeof payload?.message === 'string' && payload.message.trim()) return payload.message;
  if (typeof payload?.messageKey === 'string') return text(payload.messageKey);
  return text('gui.error.operation_incomplete');
}
