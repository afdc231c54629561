// Browser cases of the remote sources against the real back end and a fake MCP server on
// 127.0.0.1: the General tab's default skill picker and web search card, the knowledge-server
// card of the Components tab (add, test, switch off, remove a profile) and the Data workspace
// (browse, edit, create and delete records of a platform dataset).
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { startFakeMcp } from './fake_mcp.mjs';
import { startFakePlatform } from './fake_platform.mjs';
import { waitStore } from './page_harness.mjs';
import { waitFor } from './waits.mjs';

export function remoteCases(h) {
  const { openPage, load, waitRoute, backend, control } = h;
  const shoot = async (page, name) => {
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 820 });
      await page.screenshot({ path: path.join(h.shots, `${name}-${width}.png`) });
    }
    await page.setViewportSize({ width: 1200, height: 820 });
  };
  const toastText = (page) => page.evaluate(() => document.getElementById('toast-container').textContent);
  const confirmDanger = async (page) => {
    await page.waitForSelector('#confirm-modal[open] #btn-confirm-ok');
    await page.click('#confirm-modal[open] #btn-confirm-ok');
  };
  const pointPlatformAt = (origin) => writeFileSync(path.join(h.home(), 'config.toml'), `[server]\norigin = "${origin}"\n`);

  return {
    async default_skill_picker_saves_the_choice_at_once() {
      const { page } = await openPage({ width: 1200, height: 820 });
      await load(page, '#settings');
      await waitRoute(page, 'settings');
      await page.waitForSelector('#set-skill:not([disabled])');
      assert.match(await page.textContent('#set-skill'), /General assistant/);
      await page.click('#set-skill');
      await page.waitForSelector('#default-skill-picker[open]');
      // The all tab counts every enabled skill plus the generic entry.
      const skills = (await backend('skill_list')).skills.filter((s) => s.enabled !== false);
      assert.equal(await page.locator('#default-skill-picker [data-skill-id]').count(), skills.length + 1);
      await shoot(page, 'default-skill-picker');
      await page.click('#default-skill-picker [data-tab="legal"]');
      const legal = skills.filter((s) => s.domain === 'legal');
      assert.equal(await page.locator('#default-skill-picker [data-skill-id]').count(), legal.length);
      // Enter on a card chooses it like a click.
      await page.focus(`#default-skill-picker [data-skill-id="${legal[0].id}"]`);
      await page.keyboard.press('Enter');
      await page.waitForSelector('#default-skill-picker', { state: 'detached' });
      await waitFor('the skill saved', () => backend('settings_get'), { until: (c) => c.chat_default_skill === legal[0].id });
      await waitFor('the saved toast', () => toastText(page), { until: (t) => t.includes('Default skill saved') });
      assert.match(await page.textContent('#set-skill'), new RegExp(legal[0].name));
      await shoot(page, 'default-skill-button');
      // A backdrop click closes the picker without a change.
      await page.click('#set-skill');
      await page.waitForSelector('#default-skill-picker[open]');
      await page.mouse.click(5, 5);
      await page.waitForSelector('#default-skill-picker', { state: 'detached' });
      assert.equal((await backend('settings_get')).chat_default_skill, legal[0].id);
    },

    async web_search_card_saves_provider_fetching_and_crawl_window() {
      const { page } = await openPage({ width: 1200, height: 820 });
      await load(page, '#settings');
      await waitRoute(page, 'settings');
      await page.waitForSelector('#web-search-card #ws-provider');
      await page.locator('#set-web-search').scrollIntoViewIfNeeded();
      await shoot(page, 'web-search-card');
      // A key provider is saved at once.
      await page.selectOption('#ws-provider', 'exa');
      await waitFor('the provider saved', () => backend('web_search_get_status'), { until: (s) => s.provider === 'exa' });
      // Test without a typed or stored key asks for one and sends nothing.
      await page.waitForSelector('#ws-test');
      await page.click('#ws-test');
      await page.waitForSelector('#ws-error:not([hidden])');
      assert.match(await page.textContent('#ws-error'), /Enter the key first/);
      // Free page fetching is saved at once.
      await page.check('#ws-fetch-open');
      await waitFor('fetching saved', () => backend('web_search_get_status'), { until: (s) => s.fetchOpen === true });
      // The crawl window: out of range is refused and the field shows the stored value.
      await page.fill('#ws-crawl', '61');
      await page.press('#ws-crawl', 'Tab');
      await waitFor('the range warning', () => toastText(page), { until: (t) => t.includes('between 1 and 60') });
      assert.equal(await page.inputValue('#ws-crawl'), '5');
      await page.fill('#ws-crawl', '12');
      await page.press('#ws-crawl', 'Tab');
      await waitFor('the window saved', () => backend('web_search_get_status'), { until: (s) => s.crawlWindowMinutes === 12 });
      // A typed key is saved with the General tab's save and the field emptied.
      await page.fill('#ws-key', 'exa-key-1');
      await page.fill('#set-proxy', 'http://127.0.0.1:7890');
      await page.press('#set-proxy', 'Tab');
      await waitFor('the key saved', () => backend('web_search_get_status'), { until: (s) => s.hasExaKey === true });
      await page.waitForFunction(() => document.querySelector('#ws-key')?.value === '');
      await shoot(page, 'web-search-card-saved');
    },

    async web_search_card_switches_to_a_platform_search_model() {
      const platform = await startFakePlatform({ items: [
        { catalogId: 'chat-a', operation: 'chat', label: 'Chat A' },
        { catalogId: 'ws-1', operation: 'web_search', label: 'Search One' },
        { catalogId: 'ws-2', operation: 'web_search', label: 'Search Two' },
      ] });
      try {
        assert.equal((await control('/setup/platform', { endpoint: platform.endpoint })).connected, true);
        const { page } = await openPage({ width: 1200, height: 820 });
        await load(page, '#settings');
        await waitRoute(page, 'settings');
        // Without a vault the platform set-up question asks for one first; put it off.
        await page.waitForSelector('#platform-setup-pending[open]');
        await page.click('#platform-setup-later');
        await page.waitForSelector('#platform-setup-pending[open]', { state: 'detached' });
        // The platform's search models are offered once the catalogue is read.
        await page.waitForSelector('#ws-provider option[value="platform:ws-2"]', { state: 'attached' });
        // Choosing one switches the card to platform mode without saving.
        await page.selectOption('#ws-provider', 'platform:ws-2');
        await page.waitForSelector('#ws-platform-apply');
        assert.equal((await backend('web_search_get_status')).provider, null);
        await page.locator('#set-web-search').scrollIntoViewIfNeeded();
        await shoot(page, 'web-search-platform');
        await page.click('#ws-platform-apply');
        await waitFor('the platform chosen', () => backend('web_search_get_status'),
          { until: (s) => s.provider === 'platform' && s.platformCatalogId === 'ws-2' && s.platformConsent === 'accepted' });
        // Once the platform is the provider, the card offers its test.
        await page.waitForSelector('#ws-test');
        // The stored model no longer offered: the card says so, and the General tab's save warns
        // and shows no saved badge.
        platform.setCatalog({ items: [{ catalogId: 'ws-1', operation: 'web_search', label: 'Search One' }] });
        await page.evaluate(async () => (await import('/js/store.js')).store.navigate('settings'));
        await page.waitForSelector('#ws-platform-hint');
        assert.match(await page.textContent('#ws-platform-hint'), /no longer offered/);
        await page.fill('#set-proxy', 'http://127.0.0.1:7891');
        await page.press('#set-proxy', 'Tab');
        await waitFor('the select warning', () => toastText(page), { until: (t) => t.includes('Choose a platform search model first') });
        assert.equal(await page.isHidden('[data-saved="network"]'), true);
        await page.selectOption('#ws-provider', 'platform:ws-1');
        // A key provider chosen afterwards is saved at once; the platform choice stays stored.
        await page.selectOption('#ws-provider', 'bocha');
        await waitFor('the provider saved', () => backend('web_search_get_status'), { until: (s) => s.provider === 'bocha' && s.platformCatalogId === 'ws-2' });
      } finally {
        await control('/setup/platform', { endpoint: null });
        await platform.close();
      }
    },

    async knowledge_server_card_adds_tests_switches_and_removes_a_profile() {
      const mcp = await startFakeMcp({ tools: [{ name: 'knowledge_user_search', description: 'Search' }, { name: 'notes', description: 'Notes tool' }] });
      try {
        const { page } = await openPage({ width: 1200, height: 820 });
        await load(page, '#settings');
        await waitRoute(page, 'settings');
        await page.click('#settings-tab-components');
        await page.click('[data-sub="mcp"]');
        await page.waitForSelector('#mcp-settings tr[data-profile-id="default"]');
        assert.equal(await page.locator('#mcp-settings tbody tr').count(), 2);
        assert.equal(await page.locator('#mcp-settings tr[data-profile-id="default"] [data-action="delete"]').count(), 0);
        await shoot(page, 'mcp-card');

        // Add: the name is required; the test lists the tools; the save stores the key.
        await page.click('#mcp-add');
        await page.waitForSelector('#mcp-profile-dialog[open]');
        await page.click('#mcp-save');
        assert.match(await page.textContent('#mcp-profile-dialog .skill-modal-error'), /required/);
        await page.fill('#mcp-name', 'Team notes');
        await page.fill('#mcp-endpoint', mcp.endpoint);
        assert.match(await page.textContent('#mcp-resolved'), new RegExp(mcp.endpoint.replace(/[.]/g, '\\.')));
        await page.fill('#mcp-key', 'team-key');
        await page.click('#mcp-test');
        await page.waitForSelector('#mcp-tool-list li, .mcp-tool-list li');
        assert.match(await page.textContent('#mcp-test-line'), /Connected successfully/);
        assert.match(await page.textContent('#mcp-rag-support'), /Knowledge retrieval supported/);
        await page.uncheck('#mcp-profile-dialog [data-tool="notes"]');
        await shoot(page, 'mcp-dialog');
        await page.click('#mcp-save');
        await page.waitForSelector('#mcp-profile-dialog', { state: 'detached' });
        const status = await backend('mcp_rag_get_status');
        const added = status.profiles.find((p) => p.name === 'Team notes');
        assert.ok(added && added.hasKey);
        assert.deepEqual(added.cachedTools.map((t) => [t.name, t.enabled]), [['knowledge_user_search', true], ['notes', false]]);
        assert.ok(mcp.calls.every((c) => c.authorization === 'Bearer team-key'));
        await page.waitForSelector(`#mcp-settings tr[data-profile-id="${added.id}"]`);

        // Edit keeps the stored key (placeholder) and a switched-off tool stays off after a refresh.
        await page.click(`#mcp-settings tr[data-profile-id="${added.id}"] [data-action="edit"]`);
        await page.waitForSelector('#mcp-profile-dialog[open]');
        assert.equal(await page.getAttribute('#mcp-key', 'placeholder'), 'Stored — leave empty to keep it');
        await page.click('#mcp-refresh-tools');
        await page.waitForFunction(() => /Connected/.test(document.querySelector('#mcp-test-line')?.textContent ?? ''));
        assert.equal(await page.isChecked('#mcp-profile-dialog [data-tool="notes"]'), false);
        await page.click('#mcp-profile-dialog [data-close]');

        // Row test, switch off, remove.
        const row = `#mcp-settings tr[data-profile-id="${added.id}"]`;
        await page.click(`${row} [data-action="test"]`);
        await waitFor('the test toast', () => toastText(page), { until: (t) => t.includes('Connected successfully') });
        await page.click(`${row} [data-action="disable"]`);
        await page.waitForSelector(`${row} [data-action="enable"]`);
        assert.equal((await backend('mcp_rag_get_status')).profiles.find((p) => p.id === added.id).enabled, false);
        await page.click(`${row} [data-action="delete"]`);
        await confirmDanger(page);
        await page.waitForSelector(row, { state: 'detached' });
        assert.equal((await backend('mcp_rag_get_status')).profiles.length, 2);
      } finally {
        await mcp.close();
      }
    },

    async chat_answer_saved_to_the_remote_knowledge_base() {
      const mcp = await startFakeMcp({
        tools: ['knowledge_user_search', 'knowledge_article_save', 'knowledge_category_list'].map((name) => ({ name })),
        categories: [{ id: 3, name: 'Notes' }, { id: 4, name: 'Drafts', parentId: 3 }],
      });
      try {
        await backend('vault_init', { path: path.join(h.home(), 'remote.vault') });
        pointPlatformAt(mcp.origin);
        await backend('mcp_rag_profile_save', { profile: { id: 'default', name: '' }, key: 'kb-key' });
        assert.equal((await control('/setup/account-session', { endpoint: mcp.origin })).ok, true);
        assert.equal((await backend('knowledge_remote_status')).available, true);
        const { page } = await openPage({ width: 1200, height: 820 });
        await load(page);
        await waitRoute(page, 'local-library');
        await waitStore(page, 'vaultStatus', 'the account to be connected', (v) => v?.account_connected === true);
        // The chat's save dialog for an answer offers the remote knowledge base and its categories.
        await page.evaluate(async () => {
          const { createSaveDialog } = await import('/js/workspaces/chat/save-dialog.js');
          window.saveDialogForTest = createSaveDialog({ getSession: () => ({ id: 's1' }), getMessages: () => [] });
          window.saveDialogForTest.openForAnswer({ messageId: 'a1', content: '# Findings\n\nThe answer.', title: 'Findings' });
        });
        await page.waitForSelector('dialog.chat-save-dialog[open] [data-target="remote"]:not([hidden])');
        await page.click('dialog.chat-save-dialog [data-target="remote"]');
        await page.waitForSelector('dialog.chat-save-dialog .chat-save-category option[value="3"]', { state: 'attached' });
        await page.selectOption('dialog.chat-save-dialog .chat-save-category', '3');
        await shoot(page, 'chat-save-remote');
        await page.waitForSelector('dialog.chat-save-dialog .chat-save-submit:not([disabled])');
        await page.click('dialog.chat-save-dialog .chat-save-submit');
        await page.waitForSelector('dialog.chat-save-dialog[open]', { state: 'detached' });
        const saved = mcp.calls.filter((c) => c.tool === 'knowledge_article_save');
        assert.equal(saved.length, 1);
        assert.deepEqual(saved[0].arguments, { title: 'Findings', contentMd: '# Findings\n\nThe answer.', publish: true, categoryId: 3 });
        assert.equal(saved[0].authorization, 'Bearer kb-key');
        // The target chosen in the dialog is remembered.
        assert.equal((await backend('knowledge_remote_status')).target, 'remote');
      } finally {
        await mcp.close();
      }
    },

    async data_entry_follows_the_account_and_gets_its_dataset_key() {
      const mcp = await startFakeMcp({
        tools: [{ name: 'dynamic_object_list' }],
        datasets: [{ id: 7, code: 'ships', name: 'Ships', fields: [{ code: 'name', name: 'Name', type: 'text', sort: 1 }],
          records: [{ id: 70, displayValue: 'Endeavour', data: { name: 'Endeavour' } }] }],
        issueKey: 'mcp-issued-key-0001',
      });
      try {
        await backend('vault_init', { path: path.join(h.home(), 'data-entry.vault') });
        pointPlatformAt(mcp.origin);
        const { page } = await openPage({ width: 1200, height: 820 });
        await load(page);
        await waitRoute(page, 'local-library');
        // Without an account the entry stays hidden and no key is asked for.
        assert.equal(await page.isVisible('#nav-data'), false);
        assert.equal(mcp.keyRequests.length, 0);

        // A connected account without a dataset key: the key is requested once through the
        // account's session, stored for the dataset profile, and the entry shows.
        assert.equal((await control('/setup/account-session', { endpoint: mcp.origin })).ok, true);
        await page.evaluate(async () => {
          const { store } = await import('/js/store.js');
          const { Api } = await import('/js/api.js');
          store.updateVaultStatus(await Api.vaultGetStatus());
        });
        await page.waitForSelector('#nav-data', { state: 'visible' });
        assert.equal(mcp.keyRequests.length, 1);
        assert.equal(mcp.keyRequests[0].body.name, 'Default User DataSet');
        assert.ok(mcp.keyRequests[0].authorization, 'the key request is signed with the account credential');
        assert.notEqual(mcp.keyRequests[0].authorization, 'Bearer mcp-issued-key-0001');
        assert.equal(mcp.keyRequests[0].headers['x-lorvex-identity-binding'], '0123456789abcdef'.repeat(4));
        const listed = mcp.calls.filter((c) => c.method === 'tools/call');
        assert.ok(listed.length > 0);
        assert.ok(listed.every((c) => c.authorization === 'Bearer mcp-issued-key-0001'));

        // The entry opens the Data workspace over the same key.
        await page.click('#nav-data');
        await waitRoute(page, 'data');
        await page.waitForSelector('.data-table tbody tr[data-record-id="70"]');
        await shoot(page, 'data-entry-workspace');
        assert.equal(mcp.keyRequests.length, 1);

        // Generating a key by hand goes through the account session too.
        const issued = await backend('mcp_rag_generate_key', { name: 'Default User DataSet' });
        assert.equal(mcp.keyRequests.length, 2);
        assert.equal(issued.keyPrefix, 'mcp-issu');
      } finally {
        await mcp.close();
      }
    },

    async data_workspace_browses_edits_creates_and_deletes_records() {
      const mcp = await startFakeMcp({
        tools: [{ name: 'dynamic_object_list' }],
        datasets: [{
          id: 12, code: 'books', name: 'Books',
          fields: [
            { code: 'title', name: 'Title', type: 'text', required: true, sort: 1 },
            { code: 'genre', name: 'Genre', type: 'multi_select', sort: 2, options: { choices: [{ value: 'sf', label: 'SF' }, { value: 'drama', label: 'Drama' }] } },
            { code: 'read', name: 'Read', type: 'boolean', sort: 3 },
            { code: 'when', name: 'Started', type: 'datetime', sort: 4 },
          ],
          records: [
            { id: 1001, displayValue: 'Dune', updatedAt: '2026-05-21T01:30:00Z', data: { title: 'Dune', genre: 'sf、drama', read: true, when: '2026-05-21 09:30:00' } },
            { id: 1002, displayValue: 'Emma', updatedAt: '2026-05-20T08:00:00Z', data: { title: 'Emma', genre: 'drama' } },
          ],
        }],
      });
      try {
        pointPlatformAt(mcp.origin);
        // The dataset profile's key, stored through the knowledge-server save.
        await backend('mcp_rag_profile_save', { profile: { id: 'default-dataset', name: '' }, key: 'dataset-key' });
        const { page } = await openPage({ width: 1200, height: 820 });
        await load(page, '#data');
        await waitRoute(page, 'data');
        await page.waitForSelector('.data-table tbody tr[data-record-id="1001"]');
        assert.equal(await page.locator('.data-table tbody tr').count(), 2);
        assert.match(await page.textContent('tr[data-record-id="1001"]'), /SF、Drama/);
        assert.equal(await page.isEnabled('#data-new'), true);
        await shoot(page, 'data-workspace');

        // Search narrows on the platform side.
        await page.fill('#data-search', 'Emma');
        await page.press('#data-search', 'Enter');
        await page.waitForFunction(() => document.querySelectorAll('.data-table tbody tr').length === 1);
        assert.equal(mcp.calls.filter((c) => c.tool === 'dynamic_record_query').at(-1).arguments.keyword, 'Emma');
        await page.fill('#data-search', '');
        await page.press('#data-search', 'Enter');
        await page.waitForFunction(() => document.querySelectorAll('.data-table tbody tr').length === 2);

        // Edit: the stored choices split at the ideographic comma are both checked; the zone-less
        // date-time shows as typed; saving sends the choices joined with ",".
        await page.click('tr[data-record-id="1001"] [data-action="edit"]');
        await page.waitForSelector('#data-editor[open]');
        assert.equal(await page.isChecked('#data-field-genre input[value="sf"]'), true);
        assert.equal(await page.isChecked('#data-field-genre input[value="drama"]'), true);
        assert.equal(await page.inputValue('#data-field-when'), '2026-05-21T09:30');
        await shoot(page, 'data-editor');
        await page.fill('#data-field-title', 'Dune Messiah');
        await page.click('#data-save');
        await page.waitForSelector('#data-editor', { state: 'detached' });
        const update = mcp.calls.filter((c) => c.tool === 'dynamic_record_update').at(-1);
        assert.equal(update.arguments.recordId, '1001');
        assert.equal(update.arguments.data.title, 'Dune Messiah');
        assert.equal(update.arguments.data.genre, 'sf,drama');
        await page.waitForFunction(() => /Dune Messiah/.test(document.querySelector('tr[data-record-id="1001"]')?.textContent ?? ''));

        // New: a required field left blank stops the save; then a record is created.
        await page.click('#data-new');
        await page.waitForSelector('#data-editor[open]');
        await page.click('#data-save');
        assert.match(await page.textContent('#data-editor .skill-modal-error'), /"Title" is required/);
        await page.fill('#data-field-title', 'Persuasion');
        await page.click('#data-save');
        await page.waitForSelector('#data-editor', { state: 'detached' });
        await page.waitForFunction(() => document.querySelectorAll('.data-table tbody tr').length === 3);

        // Delete with the confirmation.
        await page.click('tr[data-record-id="1002"] [data-action="delete"]');
        await confirmDanger(page);
        await page.waitForSelector('tr[data-record-id="1002"]', { state: 'detached' });
        assert.equal(mcp.dataset(12).records.length, 2);
        assert.ok(mcp.calls.filter((c) => c.method === 'tools/call').every((c) => c.authorization === 'Bearer dataset-key'));
      } finally {
        await mcp.close();
      }
    },
  };
}
