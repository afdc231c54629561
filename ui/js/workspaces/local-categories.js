// The categories page of the library: the local categories with their document counts and the
// uncategorised documents, and the actions create, view in the library, rename (merging onto a
// taken name after asking), merge, delete and file the uncategorised documents.
//
// Invariants: two names are the same when they are equal after removing all white space and
// lower-casing, as the back end compares them; every action re-reads the page on success; an
// answer that arrives after the session changed or the page was left is dropped. The remote
// wiki's categories need a connected account: without one every category reads "local only".
import { Api } from '../api.js';
import { attr, html, t, text } from '../i18n.js';
import { store } from '../store.js';
import { emptyState, errorState, escapeHtml, icon, loadingState, localizedPageHeader } from '../ui.js';
import { UNCATEGORIZED } from './library-view.js';

const NAME_MAX = 64;

export function sameCategoryName(a, b) {
  const key = (s) => String(s ?? '').replace(/\s+/gu, '').toLowerCase();
  return key(a) === key(b);
}

function categoryRow(c, canMerge) {
  return `<tr data-id="${escapeHtml(c.id)}">
    <td class="cat-name">${icon('tag', 14)} ${escapeHtml(c.name)} <span class="badge badge-neutral">${html('gui.categories.local_only')}</span></td>
    <td class="cat-count tabular">${escapeHtml(String(c.document_count ?? 0))}</td>
    <td class="cat-actions">
      <button type="button" class="btn btn-sm" data-cat-action="view">${html('gui.categories.view')}</button>
      <button type="button" class="btn btn-sm" data-cat-action="rename">${html('gui.categories.rename')}</button>
      <button type="button" class="btn btn-sm" data-cat-action="merge"${canMerge ? '' : ' disabled'}>${html('gui.categories.merge')}</button>
      <button type="button" class="btn btn-sm btn-danger" data-cat-action="delete">${html('gui.categories.delete')}</button>
    </td></tr>`;
}

function pageMarkup(listed) {
  const categories = listed?.categories ?? [];
  const canMerge = categories.length >= 2;
  const actions = `<button id="cat-create" class="btn btn-primary" type="button">${icon('plus', 15)}${html('gui.categories.create')}</button>`;
  const none = `<tr data-id="${UNCATEGORIZED}" class="cat-uncategorized">
    <td class="cat-name">${icon('folder', 14)} ${html('gui.local_library.uncategorized')}</td>
    <td class="cat-count tabular">${escapeHtml(String(listed?.uncategorized_count ?? 0))}</td>
    <td class="cat-actions">
      <button type="button" class="btn btn-sm" data-cat-action="view">${html('gui.categories.view')}</button>
      <button type="button" class="btn btn-sm" data-cat-action="assign-uncategorized"${(listed?.uncategorized_count ?? 0) > 0 ? '' : ' disabled'}>${html('gui.categories.assign_uncategorized')}</button>
      <button type="button" class="btn btn-sm" disabled>${html('gui.categories.merge')}</button>
      <button type="button" class="btn btn-sm btn-danger" disabled>${html('gui.categories.delete')}</button>
    </td></tr>`;
  return `${localizedPageHeader('gui.route_categories', 'gui.categories.description', actions)}
    <div class="lib-table-wrap"><table class="lib-table cat-table" id="cat-table"><thead><tr>
      <th>${html('gui.categories.column_name')}</th><th>${html('gui.categories.column_documents')}</th><th></th></tr></thead>
      <tbody>${none}${categories.map((c) => categoryRow(c, canMerge)).join('')}</tbody></table></div>
    ${categories.length === 0 ? emptyState(text('gui.categories.none_yet'), text('gui.categories.none_yet_hint'), '', 'tag', { compact: true }) : ''}`;
}

// One confirmation with a select of `choices` ([value, label]) and, when `withName`, a name field.
async function chooseDialog({ titleKey, okTextKey, noteHtml = '', choices = [], withName = false, selectLabelKey }) {
  const select = choices.length > 0
    ? `<label class="field-label" for="cat-choose">${html(selectLabelKey)}</label><select id="cat-choose">${choices
      .map(([v, l]) => `<option value="${escapeHtml(v)}">${escapeHtml(l)}</option>`).join('')}</select>` : '';
  const name = withName
    ? `<label class="field-label lib-dialog-gap" for="cat-new-name">${html('gui.local_library.or_new_category')}</label>
      <input id="cat-new-name" type="text" maxlength="${NAME_MAX}" ${attr('placeholder', 'gui.local_library.new_category_placeholder')}>` : '';
  const ok = await store.confirm({ titleKey, okTextKey, bodyHtml: `${noteHtml}${select}${name}` });
  const chosen = document.getElementById('cat-choose')?.value ?? '';
  const typed = (document.getElementById('cat-new-name')?.value ?? '').trim();
  return ok === true ? { chosen, typed } : null;
}

export async function renderLocalCategories(container) {
  const revision = store.sessionRevision;
  const live = () => container.isConnected && revision === store.sessionRevision;
  container.innerHTML = loadingState();
  let listed;
  try {
    listed = await Api.categoriesList();
  } catch (error) {
    if (live()) container.innerHTML = localizedPageHeader('gui.route_categories') + errorState(error);
    return;
  }
  if (!live()) return;
  const categories = listed?.categories ?? [];
  container.innerHTML = pageMarkup(listed);
  const rerender = () => { if (live()) renderLocalCategories(container); };
  const run = async (fn) => {
    try {
      const done = await fn();
      if (done && live()) rerender();
    } catch (error) {
      if (live()) store.toast(error, 'error');
    }
  };

  container.querySelector('#cat-create').addEventListener('click', () => run(async () => {
    const answer = await store.prompt('gui.categories.create', 'gui.categories.name_label', '', t('gui.local_library.new_category_placeholder'));
    const name = (answer ?? '').trim();
    if (!name) return false;
    await Api.categoriesCreate({ name: name.slice(0, NAME_MAX) });
    store.toast(text('gui.categories.created', { name }), 'success');
    return true;
  }));

  container.querySelector('#cat-table').addEventListener('click', (e) => {
    const button = e.target.closest('[data-cat-action]');
    if (!button || button.disabled) return;
    const id = button.closest('tr').dataset.id;
    const category = categories.find((c) => c.id === id);
    const action = button.dataset.catAction;
    if (action === 'view') {
      store.set('libraryCategoryFilter', id === UNCATEGORIZED ? UNCATEGORIZED : category?.name ?? '');
      store.navigate('local-library');
      return;
    }
    if (action === 'rename') {
      run(async () => {
        const answer = await store.prompt('gui.categories.rename', 'gui.categories.name_label', category.name);
        const name = (answer ?? '').trim();
        if (!name || name === category.name) return false;
        const other = categories.find((c) => c.id !== id && sameCategoryName(c.name, name));
        if (other) {
          const merge = await store.confirm({
            titleKey: 'gui.categories.merge', okTextKey: 'gui.categories.merge',
            bodyHtml: `<p>${html('gui.categories.rename_merge_confirm', { from: category.name, into: other.name })}</p>`,
          });
          if (merge !== true) return false;
        }
        const r = await Api.categoriesRename({ id, name: name.slice(0, NAME_MAX) });
        store.toast(r?.merged ? text('gui.categories.merged', { count: Number(r.moved) || 0 })
          : text('gui.categories.renamed', { name }), 'success');
        return true;
      });
    } else if (action === 'merge') {
      run(async () => {
        const choice = await chooseDialog({
          titleKey: 'gui.categories.merge', okTextKey: 'gui.categories.merge', selectLabelKey: 'gui.categories.merge_into',
          noteHtml: `<p class="lib-dialog-note">${html('gui.categories.merge_note', { name: category.name })}</p>`,
          choices: categories.filter((c) => c.id !== id).map((c) => [c.id, c.name]),
        });
        if (!choice?.chosen) return false;
        const moved = await Api.categoriesMerge({ fromId: id, intoId: choice.chosen });
        store.toast(text('gui.categories.merged', { count: Number(moved) || 0 }), 'success');
        return true;
      });
    } else if (action === 'delete') {
      run(async () => {
        const ok = await store.confirm({
          titleKey: 'gui.categories.delete', okTextKey: 'gui.categories.delete', okDanger: true,
          bodyHtml: `<p>${html('gui.categories.delete_confirm', { name: category.name, count: Number(category.document_count) || 0 })}</p>`,
        });
        if (ok !== true) return false;
        const affected = await Api.categoriesDelete({ id });
        store.toast(text('gui.categories.deleted', { count: Number(affected) || 0 }), 'success');
        return true;
      });
    } else if (action === 'assign-uncategorized') {
      run(async () => {
        const choice = await chooseDialog({
          titleKey: 'gui.categories.assign_uncategorized', okTextKey: 'gui.local_library.move', selectLabelKey: 'gui.local_library.choose_category',
          choices: categories.map((c) => [c.id, c.name]), withName: true,
        });
        if (!choice || (!choice.typed && !choice.chosen)) return false;
        const r = await Api.categoriesAssignUncategorized({
          categoryId: choice.typed ? null : choice.chosen, newName: choice.typed ? choice.typed.slice(0, NAME_MAX) : null,
        });
        store.toast(text('gui.categories.assigned_uncategorized', { moved: Number(r?.moved) || 0, name: r?.target_name ?? '' }), 'success');
        return true;
      });
    }
  });
}
