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
    const job = (await import('/js/workspaces/chat/stream-manager.js')).chatStreamManager.getJob(id);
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
        window.__chatRegistry = (await import('/js/workspaces/chat/stream-manager.js')).chatStreamManager;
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

    async chat_context_meter_measures_a_session() {
      await backend('vault_init', { path: path.join(h.home(), 'meter.vault') });
      const session = await backend('chat_session_create', { title: 'Meter' });
      const { page } = await openPage();
      await load(page);
      await waitRoute(page, 'local-library');
      const out = await page.evaluate(async (sessionId) => {
        const { createContextMeter } = await import('/js/workspaces/chat/context-meter.js');
        const host = document.createElement('div');
        host.innerHTML = '<div class="send-wrap" title="Send area"><svg viewBox="0 0 40 40"><circle class="arc" cx="20" cy="20" r="17.5"></circle></svg>' +
          '<button class="send" title="Send">S</button><button class="stop" title="Stop">X</button></div><div class="pop" hidden></div>';
        document.body.append(host);
        const q = (s) => host.querySelector(s);
        const changes = [];
        const meter = createContextMeter({
          elements: { wrap: q('.send-wrap'), ring: q('svg'), arc: q('.arc'), sendButton: q('.send'), stopButton: q('.stop'), popover: q('.pop') },
          getSessionId: () => sessionId, getDraft: () => 'How large is the context of this chat?',
          onPreviewChange: (p, aria) => changes.push(aria),
        });
        const preview = await meter.refresh();
        q('.send-wrap').dispatchEvent(new MouseEvent('click', { bubbles: true }));
        await meter.refresh();
        const r = {
          preview, level: q('svg').dataset.level, dash: q('.arc').getAttribute('stroke-dasharray'),
          sendTitle: q('.send').title, open: !q('.pop').hidden, parts: [...q('.pop').querySelectorAll('[data-part]')].map((e) => e.dataset.part),
          popText: q('.pop').textContent, last: changes.at(-1),
        };
        meter.dispose();
        host.remove();
        return r;
      }, session.id ?? session.sessionId);
      assert.equal(out.open, true, 'a click on the send area outside the keys opens the breakdown');
      assert.match(out.popText, /^Context window/);
      assert.match(out.popText, /Fold older turns$/);
      if (out.preview) {
        // The back end measured the session: the page shows its figures, never its own.
        assert.ok(out.preview.percent >= 0 && out.preview.percent < 85);
        assert.equal(out.level, 'ok');
        assert.equal(out.sendTitle, `Send · Context ${out.preview.percent}% full`);
        assert.deepEqual(out.parts, ['system', 'tools', 'summary', 'history', 'draft']);
        assert.equal(out.last, `Context ${out.preview.percent}% full`);
      } else {
        // Without a chat model the back end cannot measure: the meter says so and shows no number.
        assert.equal(out.level, 'none');
        assert.equal(out.dash.split(' ')[0], '0.00');
        assert.equal(out.sendTitle, 'Send · Context usage cannot be measured right now');
        assert.deepEqual(out.parts, []);
        assert.match(out.popText, /cannot be measured/);
        assert.doesNotMatch(out.popText, /%/);
      }
      // The ring of the composer has a radius of 17.5.
      assert.equal(out.dash.split(' ')[1], (2 * Math.PI * 17.5).toFixed(2));
    },
  };
}
