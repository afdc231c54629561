// Browser case of the page-wide chat stream registry against the real back end's event channel:
// chat events emitted by the back end join their turn by request id while no chat view is shown,
// the shell's generating pulse follows the registry, and turns that end in the background are
// reported as toasts whose action opens the session. The runner (run_page_test.mjs) hands in its
// helpers; every wait is on a condition.
import assert from 'node:assert/strict';
import path from 'node:path';

export function chatRegistryCases(h) {
  const { openPage, load, waitRoute, backend, control, storeGet } = h;
  const emit = (name, payload) => control('/emit', { name, payload });
  const jobOf = (page, sessionId) => page.evaluate(async (id) => {
    const job = (await import('/js/chat-stream-manager.js')).chatStreamManager.getJob(id);
    return job ? { requestId: job.requestId, buffer: job.buffer, status: job.status, remote: job.remote } : null;
  }, sessionId);
  const pulseShown = (page) => page.waitForFunction(() => !document.getElementById('sidebar-chat-pulse').hidden);
  const pulseHidden = (page) => page.waitForFunction(() => document.getElementById('sidebar-chat-pulse').hidden);

  return {
    async chat_registry_joins_backend_events() {
      await backend('vault_init', { path: path.join(h.home(), 'registry.vault') });
      const { page } = await openPage();
      await load(page);
      await waitRoute(page, 'local-library');
      // The page's own registry and store instances, reachable from synchronous wait conditions.
      await page.evaluate(async () => {
        document.getElementById('toast-container').innerHTML = '';
        window.__chatRegistry = (await import('/js/chat-stream-manager.js')).chatStreamManager;
        window.__pageStore = (await import('/js/store.js')).store;
      });

      // A turn this page did not start: its first piece arrives before its running state (as
      // after a reload) and is replayed into the job once the state announces the turn.
      const ids = { requestId: 'req-bg', sessionId: 'sess-bg' };
      await emit('lorvex://chat-token', { ...ids, seq: 1, text: 'Hello ' });
      await emit('lorvex://chat-state', { ...ids, state: 'running', userMessageId: 'u1', assistantMessageId: null, taskId: null, deliveryId: null });
      await pulseShown(page);
      assert.deepEqual(await storeGet(page, 'chatGeneratingSessionIds'), ['sess-bg']);
      await emit('lorvex://chat-token', { ...ids, seq: 2, text: 'world' });
      await page.waitForFunction(() => window.__chatRegistry.getJob('sess-bg')?.buffer === 'Hello world');
      assert.deepEqual(await jobOf(page, 'sess-bg'), { requestId: 'req-bg', buffer: 'Hello world', status: 'streaming', remote: true });

      // A terminal state for a turn never seen starts nothing.
      await emit('lorvex://chat-state', { requestId: 'req-x', sessionId: 'sess-x', state: 'failed', deliveryId: null });
      // A second session fails in the background.
      const failing = { requestId: 'req-err', sessionId: 'sess-err' };
      await emit('lorvex://chat-state', { ...failing, state: 'running', deliveryId: null });
      await page.waitForFunction(() => window.__pageStore.get('chatGeneratingSessionIds').length === 2);
      assert.equal(await jobOf(page, 'sess-x'), null);
      await emit('lorvex://chat-error', { ...failing, code: 'CHAT_STREAM_FAILED', messageKey: 'backend.error.chat_stream_failed.a9fbd9b03b', retryable: true, assistantMessageId: null, answer: '' });
      const failure = await page.waitForSelector('#toast-container .toast-error');
      assert.match(await failure.textContent(), /Untitled chat.*Answer generation was interrupted/);

      await emit('lorvex://chat-done', { ...ids, assistantMessageId: 'm1', status: 'complete', citations: [], answer: 'Hello world', truncated: false });
      await pulseHidden(page);
      assert.equal(await storeGet(page, 'chatGenerating'), false);
      const done = await page.waitForSelector('#toast-container .toast-success');
      assert.match(await done.textContent(), /Untitled chat/);
      await done.$eval('.toast-action', (b) => b.click());
      await waitRoute(page, 'chat');
      assert.equal(await storeGet(page, 'selectedSessionId'), 'sess-bg');
    },
  };
}
