// Sharing a pushed article to a publishing channel of the remote wiki (WeChat, Weibo): the share
// access of each target from the share options, and the run: saved content first, the pushed
// copy current, a cover when the channel asks for one, a danger summary of the steps, then the
// confirmation of the exact target and the publish and share run.
import { Api } from '../../api.js';
import { t } from '../../i18n.js';
import { escapeHtml, formatError } from '../../ui.js';
import { pickDocumentCover } from '../../document-cover.js';

const SHARE_ERROR_KEYS = {
  SHARE_APPROVAL_REQUIRED: 'gui.editor.toolbar.share.approval_required',
  SHARE_CHANNEL_UNAVAILABLE: 'gui.editor.toolbar.share.channel_unavailable',
  SHARE_PUBLISH_REJECTED: 'gui.editor.toolbar.share.publish_rejected',
  SHARE_IN_FLIGHT: 'gui.editor.toolbar.share.in_flight',
  SHARE_PUSH_REQUIRED: 'gui.editor.toolbar.share.push_required',
  SHARE_COVER_REQUIRED: 'gui.editor.toolbar.share.cover_required',
  SHARE_TITLE_TOO_LONG: 'gui.editor.toolbar.share.title_too_long',
  COVER_INVALID: 'gui.editor.toolbar.cover.error_invalid',
  EDITOR_CONFIRMATION_STALE: 'gui.editor.toolbar.error.confirmation_stale',
  REMOTE_ACCOUNT_UNAVAILABLE: 'gui.editor.toolbar.access.not_connected',
};
const REASON_KEYS = {
  session_expired: 'gui.editor.toolbar.share.reason_session_expired',
  load_failed: 'gui.editor.toolbar.share.reason_load_failed',
  loading: 'gui.editor.toolbar.share.reason_loading',
  sub_account: 'gui.editor.toolbar.share.reason_sub_account',
  publishing_disabled: 'gui.editor.toolbar.share.reason_publishing_disabled',
  approval_required: 'gui.editor.toolbar.share.reason_approval_required',
  no_channels: 'gui.editor.toolbar.share.reason_no_channels',
  title_too_long: 'gui.editor.toolbar.share.reason_title_too_long',
};

export function shareErrorText(error) {
  const key = SHARE_ERROR_KEYS[error?.code];
  return key ? t(key) : formatError(error);
}

// Why a target cannot be shared to (a reason word), or null when it can.
export function shareAccessReason(options, target, loadError = null) {
  if (loadError) return loadError.code === 'REMOTE_ACCOUNT_UNAVAILABLE' ? 'session_expired' : 'load_failed';
  if (!options) return 'loading';
  if (options.canShare === false) return options.unavailableReason || 'publishing_disabled';
  if (options.approvalRequired) return 'approval_required';
  const channel = options[target];
  if (!channel || !(channel.channels ?? []).length) return 'no_channels';
  if (target === 'wechat' && channel.blocker && channel.blocker !== 'cover_required') return channel.blocker;
  return null;
}

export const shareReasonText = (reason) => (REASON_KEYS[reason] ? t(REASON_KEYS[reason]) : reason);

// host: { docId, requireSavedContent() → bool, confirm(options), toast(message, type),
//   runOperation(key, label, work), openPush() → promise (the push review), onSessionExpired() }
export function createShareFlow(host) {
  let options = null;
  let loadError = null;

  async function load() {
    try {
      options = await Api.editorShareOptions({ documentId: host.docId });
      loadError = null;
    } catch (error) {
      options = null;
      loadError = error;
      if (error?.code === 'REMOTE_ACCOUNT_UNAVAILABLE') host.onSessionExpired?.();
    }
    return options;
  }

  function access() {
    const out = {};
    for (const target of ['wechat', 'weibo']) {
      const reason = shareAccessReason(options, target, loadError);
      out[target] = reason ? shareReasonText(reason) : null;
    }
    return out;
  }

  async function run(target) {
    if (!(await host.requireSavedContent())) return;
    await load();
    const reason = shareAccessReason(options, target, loadError);
    if (reason === 'no_channels') {
      await host.confirm({ titleKey: `gui.editor.toolbar.share.${target}`, bodyHtml: escapeHtml(t('gui.editor.toolbar.share.no_channels_body')), okTextKey: 'gui.close', cancelHidden: true });
      return;
    }
    if (reason) { host.toast(shareReasonText(reason), 'warning'); return; }
    if (options.pushState !== 'current') {
      const push = await host.confirm({ titleKey: 'gui.editor.toolbar.share.push_first_title', bodyHtml: escapeHtml(t('gui.editor.toolbar.share.push_first_body')), okTextKey: 'gui.editor.toolbar.share.push_first' });
      if (push !== true) return;
      await host.openPush?.();
      await load();
      if (options?.pushState !== 'current') return;
    }
    const channel = options[target];
    let cover = null;
    if (target === 'wechat' && channel.blocker === 'cover_required') {
      try { cover = await Api.docCoverGet({ documentId: host.docId }); } catch { cover = null; }
      if (!cover?.dataUrl) {
        const pick = await host.confirm({ titleKey: 'gui.editor.toolbar.share.cover_needed_title', bodyHtml: escapeHtml(t('gui.editor.toolbar.share.cover_needed_body')), okTextKey: 'gui.editor.toolbar.cover.set' });
        if (pick === true) {
          try { cover = await pickDocumentCover(host.docId); } catch (error) { host.toast(shareErrorText(error), 'error'); return; }
        }
        if (!cover?.dataUrl) { host.toast(t('gui.editor.toolbar.share.cover_cancelled'), 'warning'); return; }
      }
    }
    const names = (channel.channels ?? []).map((c) => c.name).join(', ');
    const steps = [];
    if (cover?.dataUrl) steps.push(t('gui.editor.toolbar.share.step_cover', { name: cover.name ?? '', size: cover.size ?? 0 }));
    steps.push(t('gui.editor.toolbar.share.step_publish'));
    steps.push(t('gui.editor.toolbar.share.step_deliver', { channel: t(`gui.editor.toolbar.share.${target}`), names }));
    if (options.articlePublished) steps.push(t('gui.editor.toolbar.share.overwrite_notice'));
    if (target === 'weibo') steps.push(t('gui.editor.toolbar.share.weibo_irreversible'));
    const ok = await host.confirm({ titleKey: 'gui.editor.toolbar.share.confirm_title', bodyHtml: `<ol class="editor-share-steps">${steps.map((s) => `<li>${escapeHtml(s)}</li>`).join('')}</ol>`, okTextKey: 'gui.editor.toolbar.share.confirm', okDanger: true });
    if (ok !== true) return;
    let confirmation;
    try { confirmation = await Api.editorRemoteConfirmation({ kind: 'share' }); } catch (error) { host.toast(shareErrorText(error), 'error'); return; }
    const channelAccountIds = target === 'weibo' ? (channel.channels ?? []).map((c) => c.channelAccountId) : [];
    try {
      const result = await host.runOperation(`editor-share:${host.docId}`, t(`gui.editor.toolbar.share.${target}`), () =>
        Api.editorShareRun({ documentId: host.docId, target, channelAccountIds, confirmationId: confirmation.confirmationId }));
      host.toast(t(result?.unknownResult ? 'gui.editor.toolbar.share.sent_unknown' : 'gui.editor.toolbar.share.sent'), result?.unknownResult ? 'warning' : 'success');
    } catch (error) {
      host.toast(shareErrorText(error), 'error');
    }
    await load();
  }

  return { load, access, run };
}
