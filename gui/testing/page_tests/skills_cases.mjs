// Browser cases of the skills and tools of the settings' Components tab against the real back end
// and the shipped skills: the catalogue with its filters, details and enable switch, the custom
// skill editor (its own checks and the back end's refusal with the reason), copies, edits and
// deletes, the catalogue following a language switch (with the General tab's update check), and
// the tool demos refusing without a chat.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { waitFor } from './waits.mjs';

export function skillsCases(h) {
  const { openPage, load, waitRoute, backend } = h;

  // With a vault open the page starts in the library; the settings are a navigation away.
  const openComponents = async (page, { vault = false } = {}) => {
    if (vault) {
      await load(page);
      await waitRoute(page, 'local-library');
      await page.evaluate(async () => (await import('/js/store.js')).store.navigate('settings'));
    } else {
      await load(page, '#settings');
    }
    await waitRoute(page, 'settings');
    await page.click('#settings-tab-components');
    await page.click('[data-sub="skills"]');
    await page.waitForSelector('#settings-components-panel .skill-card');
  };
  const cardNames = (page) => page.$$eval('#settings-components-panel .skill-card strong', (list) => list.map((e) => e.textContent.trim()));
  const toastText = (page) => page.evaluate(() => document.getElementById('toast-container').textContent);
  const shoot = async (page, name) => {
    for (const width of [1200, 960]) {
      await page.setViewportSize({ width, height: 820 });
      await page.screenshot({ path: path.join(h.shots, `${name}-${width}.png`) });
    }
    await page.setViewportSize({ width: 1200, height: 820 });
  };
  const customSkills = async () => (await backend('skill_list')).skills.filter((s) => s.source === 'custom');

  return {
    async skills_catalogue_filters_details_and_enable_switch() {
      // A skill file the catalogue cannot read is listed with its reason.
      mkdirSync(path.join(h.home(), 'skills', 'custom'), { recursive: true });
      writeFileSync(path.join(h.home(), 'skills', 'custom', 'custom.broken01.toml'), 'id = = 1');
      // A vault, so that a chat can start from the details.
      await backend('vault_init', { path: path.join(h.home(), 'skills.vault') });
      const { page } = await openPage({ width: 1200, height: 820 });
      await openComponents(page, { vault: true });
      assert.equal((await cardNames(page)).length, 8);
      assert.match(await page.textContent('#skills-invalid'), /custom\.broken01\.toml/);
      await waitFor('the unreadable file toasted', () => toastText(page), { until: (t) => /could not be read/.test(t) });
      await shoot(page, 'skills-catalogue');

      // Filters: one official skill per domain; no custom skill yet.
      await page.click('[data-filter="legal"]');
      assert.deepEqual(await cardNames(page), ['Contract review']);
      await page.click('[data-filter="custom"]');
      assert.equal((await cardNames(page)).length, 0);
      await page.click('[data-filter="all"]');

      // Details of an official skill read its instruction from the template.
      const card = '.skill-card[data-skill-id="legal.contract_review"]';
      await page.click(`${card} [data-action="detail"]`);
      await page.waitForSelector('#skill-detail[open]');
      const template = await backend('skill_get_template', { id: 'legal.contract_review' });
      assert.equal(await page.textContent('#skill-detail-instruction'), template.instruction);
      assert.equal(await page.isVisible('#skill-detail-copy-custom'), true);
      assert.equal(await page.isVisible('#skill-detail-disabled'), false);
      await shoot(page, 'skills-detail');
      await page.click('#skill-detail [data-close]');

      // The switch disables the skill in the configuration; its details then refuse a chat until
      // the banner enables it again.
      await page.click(`${card} .skill-card-switch`);
      await waitFor('the skill disabled', () => backend('rag_perf_get_config'),
        { until: (c) => c.chat.disabledSkills.includes('legal.contract_review') });
      await page.waitForSelector(`${card}.is-disabled [data-action="start"]:disabled`);
      await page.click(`${card} [data-action="detail"]`);
      await page.waitForSelector('#skill-detail[open] #skill-detail-disabled:not([hidden])');
      assert.equal(await page.isDisabled('#skill-detail-start'), true);
      await page.click('#skill-detail-enable');
      await page.waitForSelector('#skill-detail-disabled[hidden]', { state: 'attached' });
      assert.equal(await page.isDisabled('#skill-detail-start'), false);
      await waitFor('the skill enabled', () => backend('rag_perf_get_config'),
        { until: (c) => !c.chat.disabledSkills.includes('legal.contract_review') });
      // Starting a chat from the details opens the chat with a session bound to the skill.
      await page.click('#skill-detail-start');
      await waitRoute(page, 'chat');
      const sessions = await waitFor('a session', () => backend('chat_session_list').catch(() => []),
        { until: (list) => Array.isArray(list) && list.length === 1 });
      const { session } = await backend('chat_session_get', { sessionId: sessions[0].id });
      assert.equal(session.skillId, 'legal.contract_review');
      assert.equal(session.skillState, 'active');
    },

    async skill_editor_refuses_a_bad_definition_with_its_reason() {
      const { page } = await openPage({ width: 1200, height: 820 });
      await openComponents(page);
      await page.click('#skills-new');
      await page.waitForSelector('#skill-editor[open]');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'skill-ed-name');
      // The dialog's own check: name, description and instruction are required.
      await page.fill('#skill-ed-name', '  ');
      await page.click('#skill-ed-submit');
      assert.match(await page.textContent('#skill-editor .skill-modal-error'), /are required/);
      assert.deepEqual(await customSkills(), []);

      // The back end's check: an instruction over the token limit is refused with its reason and
      // the dialog stays open with what was typed.
      await page.fill('#skill-ed-name', 'Clause checker');
      await page.selectOption('#skill-ed-domain', 'finance');
      await page.click('[data-icon="lightbulb"]');
      await page.fill('#skill-ed-description', 'Checks clauses');
      await page.fill('#skill-ed-instruction', 'a'.repeat(1281));
      await page.fill('#skill-ed-starter-0', 'First question');
      await page.fill('#skill-ed-starter-2', 'Third question');
      await page.click('#skill-ed-submit');
      await waitFor('the refusal shown', () => page.textContent('#skill-editor .skill-modal-error'),
        { until: (t) => /instruction is about 321 tokens; the limit is 320/.test(t) });
      assert.match(await page.textContent('#skill-editor .skill-modal-error'), /Invalid skill content/);
      assert.equal(await page.isVisible('#skill-editor'), true);
      assert.equal(await page.isEnabled('#skill-ed-submit'), true);
      assert.deepEqual(await customSkills(), []);
      await shoot(page, 'skills-editor-refused');

      // Within the limit it is created, with the two starter prompts in order.
      await page.fill('#skill-ed-instruction', 'Check every clause for hidden costs.');
      await page.click('#skill-ed-submit');
      await page.waitForSelector('#skill-editor', { state: 'detached' });
      await waitFor('the saved toast', () => toastText(page), { until: (t) => /skill was saved/.test(t) });
      const [created] = await customSkills();
      assert.equal(created.name, 'Clause checker');
      assert.equal(created.domain, 'finance');
      assert.equal(created.icon, 'lightbulb');
      assert.deepEqual(created.starterPrompts, ['First question', 'Third question']);
      await page.waitForSelector(`.skill-card[data-skill-id="${created.id}"]`);

      // Edit keeps the id; a copy of an official skill becomes a new custom skill.
      await page.click(`.skill-card[data-skill-id="${created.id}"] [data-action="edit"]`);
      await page.waitForSelector('#skill-editor[open]');
      assert.equal(await page.inputValue('#skill-ed-starter-1'), 'Third question');
      await page.fill('#skill-ed-name', 'Clause checker 2');
      await page.click('#skill-ed-submit');
      await page.waitForSelector('#skill-editor', { state: 'detached' });
      await waitFor('the edit stored', customSkills, { until: (l) => l.length === 1 && l[0].id === created.id && l[0].name === 'Clause checker 2' });
      await page.click('.skill-card[data-skill-id="education.lesson_planner"] [data-action="copy"]');
      await page.waitForSelector('#skill-editor[open]');
      assert.match(await page.inputValue('#skill-ed-name'), / \(copy\)$/);
      await page.click('#skill-ed-submit');
      await page.waitForSelector('#skill-editor', { state: 'detached' });
      await waitFor('the copy stored', customSkills, { until: (l) => l.length === 2 && l.some((s) => / \(copy\)$/.test(s.name) && s.domain === 'education') });

      // Delete asks first.
      await page.click(`.skill-card[data-skill-id="${created.id}"] [data-action="delete"]`);
      await page.waitForSelector('#confirm-modal[open]');
      await page.click('#btn-confirm-ok');
      await waitFor('the skill deleted', customSkills, { until: (l) => l.length === 1 && l[0].id !== created.id });
      await page.waitForSelector(`.skill-card[data-skill-id="${created.id}"]`, { state: 'detached' });
    },

    async skill_catalogue_follows_a_language_switch() {
      const { page } = await openPage({ width: 1200, height: 820 });
      await openComponents(page);
      assert.ok((await cardNames(page)).includes('Contract review'));
      await page.click('#settings-tab-general');
      // The update check of the General tab asks the (loopback) update service, which offers
      // nothing newer.
      await page.click('#set-update');
      const upToDate = await page.evaluate(async () => (await import('/js/i18n.js')).t('gui.update.up_to_date_toast'));
      await waitFor('the up-to-date notice', () => toastText(page), { until: (t) => t.includes(upToDate) });
      await page.selectOption('#set-language', 'zh-CN');
      await page.waitForFunction(() => document.getElementById('settings-tab-general').textContent.trim() === '通用');
      // An unforced load after the switch reads the catalogue again, in the new language.
      const names = await page.evaluate(async () => (await (await import('/js/skill-catalog.js')).loadSkills()).skills.map((s) => s.name));
      const zh = (await backend('skill_list')).skills.map((s) => s.name);
      assert.deepEqual(names, zh);
      assert.ok(!names.includes('Contract review'));
      // The tab reads the catalogue again in the new language.
      await page.click('#settings-tab-components');
      await waitFor('Chinese skill names', () => cardNames(page), { until: (n) => n.length === 8 && n.every((x) => zh.includes(x)) });
      assert.equal((await page.textContent('[data-sub="skills"]')).trim().startsWith('技能'), true);
      await shoot(page, 'skills-catalogue-zh');
      // The General tab's theme choice applies at once and is kept in the configuration.
      await page.click('#settings-tab-general');
      await page.selectOption('#set-theme', 'dark');
      await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
      await waitFor('the dark theme kept', () => backend('settings_get'), { until: (s) => s.ui_theme === 'dark' });
      await shoot(page, 'settings-general-dark-zh');
      await page.click('#settings-tab-components');
      await page.click('[data-sub="skills"]');
      await page.waitForSelector('#settings-components-panel .skill-card');
      await shoot(page, 'skills-catalogue-dark-zh');
    },

    async tool_demo_waits_for_a_chat_that_can_run() {
      const { page } = await openPage({ width: 1200, height: 820 });
      await openComponents(page);
      await page.click('[data-sub="tools"]');
      await page.waitForSelector('[data-demo="calculator"]');
      assert.equal(await page.$$eval('.tool-card', (l) => l.length), 28);
      await shoot(page, 'skills-tools');
      // No provider and no on-device model: the demo says so and stays on the page.
      await page.click('[data-demo="calculator"]');
      await waitFor('the not-ready notice', () => toastText(page), { until: (t) => t.length > 0 });
      const notice = await page.evaluate(async () => (await import('/js/i18n.js')).t('gui.chat_model.not_ready_notice'));
      assert.ok((await toastText(page)).includes(notice));
      assert.equal(await page.evaluate(() => document.querySelector('#workspace-container .workspace-view')?.dataset.route), 'settings');
    },
  };
}
