// The editing view: a ProseMirror view over the wiki schema with history, the keyboard shortcuts
// of the shortcut table, Markdown input rules, table editing, find and review decorations, and
// the operations the page calls (9 groups: content, blocks and marks, formulas, tables, images,
// selection and clipboard, find and replace, AI snapshots and results, review).
//
// Invariants: the document is only ever changed through transactions (so every change is one
// undo step); onChange publishes the serialised Markdown 250 ms after the last change, only when
// it differs from what was published and is safe to store; nothing is fetched from outside.
import { EditorState, NodeSelection, Plugin, PluginKey, Selection, TextSelection } from '@milkdown/kit/prose/state';
import { EditorView, Decoration, DecorationSet } from '@milkdown/kit/prose/view';
import { Fragment, Slice } from '@milkdown/kit/prose/model';
import { history, undo, redo } from '@milkdown/kit/prose/history';
import { keymap } from '@milkdown/kit/prose/keymap';
import { baseKeymap, chainCommands, exitCode, setBlockType, toggleMark, wrapIn, lift } from '@milkdown/kit/prose/commands';
import { wrappingInputRule, textblockTypeInputRule, inputRules, InputRule } from '@milkdown/kit/prose/inputrules';
import { liftListItem, sinkListItem, splitListItem, wrapInList } from '@milkdown/kit/prose/schema-list';
import { tableEditing, goToNextCell, addColumnAfter, addColumnBefore, deleteColumn, TableMap } from '@milkdown/kit/prose/tables';
import { dropCursor } from '@milkdown/kit/prose/dropcursor';
import { gapCursor } from '@milkdown/kit/prose/gapcursor';
import { wikiSchema } from './schema.js';
import { parseWikiMarkdown, deferredNodes, readDeferred } from './md-parse.js';
import { serializeWikiDocument, serializeFragment } from './md-serialize.js';
import { LargeTableStore, LARGE_TABLE_CELLS } from './table-store.js';
import { LargeTables } from './large-table-view.js';
import { assertWikiMarkdownSafe, normalizeLineEndings, splitTableDocument, assertWithinLimits } from './dialect.js';
import { assetIndex } from './assets.js';
import { editorNodeViews } from './views.js';
import { validateFormula } from './formula.js';
import { aiSnapshot, applyAiResult, cellBlock } from './ai.js';
import { reviewBlocks, reviewDecorations, reviewTableFindings } from './review.js';
import { searchMatches } from './search.js';

const schema = wikiSchema;
// A long body opens with its first part read; the rest is read in the background in slices of
// about 12 ms, so the editor is usable at once.
const DEFER = { firstBytes: 65536, partBytes: 49152 };
const HYDRATE_SLICE_MS = 12;
const searchKey = new PluginKey('wiki-search');
const reviewKey = new PluginKey('wiki-review');
const previewKey = new PluginKey('wiki-table-preview');
const widthKey = new PluginKey('wiki-column-widths');

// --- Commands by name ----------------------------------------------------------------------------

function blockCommand(name) {
  const n = schema.nodes;
  switch (name) {
    case 'paragraph': return setBlockType(n.paragraph);
    case 'h1': case 'h2': case 'h3': return setBlockType(n.heading, { level: Number(name[1]) });
    case 'quote': return (state, dispatch) => wrapIn(n.blockquote)(state, dispatch) || lift(state, dispatch);
    case 'code-block': return setBlockType(n.code_block, { language: 'text' });
    case 'bullet-list': return wrapInList(n.bullet_list);
    case 'ordered-list': return wrapInList(n.ordered_list);
    case 'task-list': return (state, dispatch) => {
      if (!wrapInList(n.bullet_list)(state, dispatch && ((tr) => {
        const item = findParent(tr.selection.$from, 'list_item');
        if (item) tr.setNodeMarkup(item.pos, null, { checked: false });
        dispatch(tr);
      }))) {
        const item = findParent(state.selection.$from, 'list_item');
        if (!item) return false;
        if (dispatch) dispatch(state.tr.setNodeMarkup(item.pos, null, { checked: item.node.attrs.checked === null ? false : null }));
      }
      return true;
    };
    case 'bold': return toggleMark(schema.marks.strong);
    case 'italic': return toggleMark(schema.marks.em);
    case 'inline-code': return toggleMark(schema.marks.code);
    case 'strike': return toggleMark(schema.marks.strike);
    case 'undo': return undo;
    case 'redo': return redo;
    default: return null;
  }
}

function findParent($pos, typeName) {
  for (let d = $pos.depth; d > 0; d--) {
    const node = $pos.node(d);
    if (node.type.name === typeName) return { node, pos: $pos.before(d), depth: d };
  }
  return null;
}

// Space at the very start of a task item's paragraph toggles its box.
function toggleTask(state, dispatch) {
  const { $from, empty } = state.selection;
  if (!empty || $from.parentOffset !== 0) return false;
  const item = findParent($from, 'list_item');
  if (!item || item.node.attrs.checked === null || $from.depth !== item.depth + 1) return false;
  if (dispatch) dispatch(state.tr.setNodeMarkup(item.pos, null, { checked: !item.node.attrs.checked }));
  return true;
}

function insertHardBreak(state, dispatch) {
  if (dispatch) dispatch(state.tr.replaceSelectionWith(schema.nodes.hard_break.create()).scrollIntoView());
  return true;
}

function shortcutKeymap(host) {
  const n = schema.nodes;
  return {
    'Mod-b': toggleMark(schema.marks.strong),
    'Mod-i': toggleMark(schema.marks.em),
    'Mod-e': toggleMark(schema.marks.code),
    'Mod-k': () => { host.requestLink?.(); return true; },
    'Mod-Alt-1': setBlockType(n.heading, { level: 1 }),
    'Mod-Alt-2': setBlockType(n.heading, { level: 2 }),
    'Mod-Alt-3': setBlockType(n.heading, { level: 3 }),
    'Mod-Alt-0': setBlockType(n.paragraph),
    'Mod-z': undo,
    'Mod-y': redo,
    'Shift-Mod-z': redo,
    Tab: chainCommands(goToNextCell(1), sinkListItem(n.list_item)),
    'Shift-Tab': chainCommands(goToNextCell(-1), liftListItem(n.list_item)),
    Enter: splitListItem(n.list_item),
    'Shift-Enter': chainCommands(exitCode, insertHardBreak),
    Space: toggleTask,
  };
}

function markInputRule(regexp, markType, attrs) {
  return new InputRule(regexp, (state, match, start, end) => {
    const text = match[2];
    if (!text) return null;
    const tr = state.tr.replaceWith(start, end, schema.text(text, [markType.create(attrs)]));
    return tr.removeStoredMark(markType);
  });
}

function markdownInputRules() {
  const n = schema.nodes;
  return inputRules({
    rules: [
      textblockTypeInputRule(/^(#{1,6})\s$/, n.heading, (m) => ({ level: m[1].length })),
      wrappingInputRule(/^\s*>\s$/, n.blockquote),
      wrappingInputRule(/^\s*([-+*])\s$/, n.bullet_list, (m) => ({ bullet: m[1] })),
      wrappingInputRule(/^(\d+)\.\s$/, n.ordered_list, (m) => ({ order: Number(m[1]) }), (m, node) => node.childCount + node.attrs.order === Number(m[1])),
      textblockTypeInputRule(/^```([\w-]*)\s$/, n.code_block, (m) => ({ language: m[1] })),
      markInputRule(/(\*\*)([^*]+)\*\*$/, schema.marks.strong, { markup: '**' }),
      markInputRule(/(?<![*\w])(\*)([^*\s][^*]*)\*$/, schema.marks.em, { markup: '*' }),
      markInputRule(/(`)([^`]+)`$/, schema.marks.code),
    ],
  });
}

// --- Plugins that hold view state --------------------------------------------------------------

function searchPlugin() {
  return new Plugin({
    key: searchKey,
    state: {
      init: () => ({ matches: [], index: -1, decorations: DecorationSet.empty }),
      apply(tr, value) {
        const meta = tr.getMeta(searchKey);
        if (meta) {
          const decos = meta.matches.map((m, i) => Decoration.inline(m.from, m.to, { class: i === meta.index ? 'wiki-find-hit wiki-find-current' : 'wiki-find-hit' }));
          return { matches: meta.matches, index: meta.index, decorations: DecorationSet.create(tr.doc, decos) };
        }
        if (!tr.docChanged) return value;
        return { ...value, decorations: value.decorations.map(tr.mapping, tr.doc), matches: value.matches.map((m) => ({ from: tr.mapping.map(m.from), to: tr.mapping.map(m.to) })) };
      },
    },
    props: { decorations: (state) => searchKey.getState(state).decorations },
  });
}

function reviewPlugin(host) {
  return new Plugin({
    key: reviewKey,
    state: {
      init: () => DecorationSet.empty,
      apply(tr, value) {
        const meta = tr.getMeta(reviewKey);
        if (meta) return DecorationSet.create(tr.doc, meta);
        return tr.docChanged ? value.map(tr.mapping, tr.doc) : value;
      },
    },
    props: {
      decorations: (state) => reviewKey.getState(state),
      handleClick(view, pos, event) {
        const mark = event.target.closest?.('[data-review-index]');
        if (mark) host.onReviewSelect?.(Number(mark.dataset.reviewIndex), mark);
        return false;
      },
    },
  });
}

// The live preview table drawn while the table picker hovers (a widget at the selection).
function tablePreviewPlugin() {
  return new Plugin({
    key: previewKey,
    state: {
      init: () => null,
      apply(tr, value) {
        const meta = tr.getMeta(previewKey);
        if (meta !== undefined) return meta;
        return value;
      },
    },
    props: {
      decorations(state) {
        const p = previewKey.getState(state);
        if (!p?.active) return null;
        const pos = state.selection.$from.after(1 <= state.selection.$from.depth ? 1 : 0) ?? state.selection.to;
        const widget = Decoration.widget(Math.min(pos, state.doc.content.size), () => {
          const table = document.createElement('table');
          table.className = 'wiki-table-preview';
          for (let r = 0; r < p.rows; r++) {
            const tr = document.createElement('tr');
            for (let c = 0; c < p.cols; c++) tr.append(document.createElement(r === 0 ? 'th' : 'td'));
            table.append(tr);
          }
          return table;
        }, { side: 1, key: `preview-${p.rows}x${p.cols}` });
        return DecorationSet.create(state.doc, [widget]);
      },
    },
  });
}

export const wikiTablePreviewPluginKey = previewKey;
export const wikiTablePreviewEmptyState = null;
export const wikiTablePreviewPlugin = tablePreviewPlugin;

// Column widths are view state: node decorations on the cells of the first row.
function widthPlugin() {
  return new Plugin({
    key: widthKey,
    state: {
      init: () => ({}),
      apply(tr, value) { return tr.getMeta(widthKey) ?? value; },
    },
    props: {
      decorations(state) {
        const map = widthKey.getState(state);
        if (!map || !Object.keys(map).length) return null;
        const decos = [];
        let ordinal = 0;
        state.doc.descendants((node, pos) => {
          if (node.type.name !== 'table') return node.isBlock;
          const key = tableKey(node, ordinal++);
          const widths = map[key];
          if (Array.isArray(widths)) {
            const first = node.firstChild;
            let cellPos = pos + 2;
            first?.forEach((cell, _, i) => {
              if (Number.isFinite(widths[i])) decos.push(Decoration.node(cellPos, cellPos + cell.nodeSize, { style: `width: ${widths[i]}px; min-width: ${widths[i]}px` }));
              cellPos += cell.nodeSize;
            });
          }
          return false;
        });
        return DecorationSet.create(state.doc, decos);
      },
    },
  });
}

// "ordinal#header text" (header cells joined by "|", white space collapsed, cut to 80), the key
// the page also builds from rendered tables.
export function tableKey(table, ordinal) {
  const cells = [];
  table.firstChild?.forEach((cell) => cells.push(cell.textContent));
  return `${ordinal}#${cells.join('|').replace(/\s+/g, ' ').trim().slice(0, 80)}`;
}

// --- The editor --------------------------------------------------------------------------------

export async function createWikiEditor(root, markdown, onChange, assets, options = {}) {
  const text = normalizeLineEndings(markdown);
  assertWikiMarkdownSafe(text);
  if (options.tableOnly && !splitTableDocument(text)) throw new Error('WIKI_TABLE_DOCUMENT_EXPECTED');
  const assetMap = assetIndex(assets);
  const store = new LargeTableStore();
  const largeTables = new LargeTables(store, {
    labels: options.largeTableLabels ?? {},
    onNotice: options.onLargeTableNotice ?? null,
    onDelete: options.onDeleteLargeTable ?? null,
    onReviewSelect: (index, cell) => options.onReviewSelect?.(index, cell),
  });
  const host = {
    requestLink: () => options.insertExternalLink?.({ view }).then?.((md) => { if (md) api.insertMarkdownAtCursor(md); }),
    onReviewSelect: (index, mark) => options.onReviewSelect?.(index, mark),
  };
  const makeState = (body) => EditorState.create({
    schema,
    doc: parseWikiMarkdown(body, store, schema, { defer: DEFER }),
    plugins: [
      markdownInputRules(),
      keymap(shortcutKeymap(host)),
      keymap(baseKeymap),
      history(),
      dropCursor(),
      gapCursor(),
      tableEditing(),
      searchPlugin(),
      reviewPlugin(host),
      tablePreviewPlugin(),
      widthPlugin(),
    ],
  });
  let published = null;
  let timer = null;
  let lastDoc = null;
  const serialize = (doc) => serializeWikiDocument(doc, store);
  const publish = () => {
    timer = null;
    const doc = view.state.doc;
    if (doc === lastDoc) return;
    lastDoc = doc;
    let next;
    try {
      next = serialize(doc);
      assertWikiMarkdownSafe(next);
    } catch {
      return; // an unsafe serialisation keeps the previous value
    }
    if (next !== published) {
      published = next;
      onChange?.(next);
    }
  };
  const view = new EditorView(root, {
    state: makeState(text),
    nodeViews: editorNodeViews({ assets: assetMap, labels: options.labels ?? {}, largeTables }),
    attributes: { class: 'wiki-editor-surface ProseMirror-wiki', spellcheck: 'false' },
    dispatchTransaction(tr) {
      const before = view.state;
      const next = before.apply(tr);
      if (tr.docChanged && options.tableOnly && !tableOnlyValid(next.doc)) return;
      view.updateState(next);
      if (tr.docChanged) {
        if (timer) clearTimeout(timer);
        timer = setTimeout(publish, 250);
      }
      if (options.onNodeSelection && (tr.selectionSet || tr.docChanged)) {
        const sel = next.selection;
        options.onNodeSelection({ nodeSelection: sel instanceof NodeSelection ? sel.node : null, pos: sel.from });
      }
    },
    handleDOMEvents: {
      dblclick(v, event) {
        const formula = event.target.closest?.('[data-formula]');
        if (formula) options.onFormulaOpen?.(formula);
        return false;
      },
    },
    clipboardTextSerializer: (slice) => serializeFragment(slice.content, schema, store),
    clipboardTextParser: (textValue, $context) => {
      const doc = parseWikiMarkdown(textValue, store);
      return new Slice(doc.content, 1, 1).content.childCount === 1 && doc.firstChild?.isTextblock
        ? new Slice(doc.content, 1, 1)
        : Slice.maxOpen(doc.content);
    },
  });
  published = serialize(view.state.doc);
  lastDoc = view.state.doc;

  // Reads deferred parts until the time budget is spent (all of them without a budget).
  let destroyed = false;
  function hydrate(budgetMs = Infinity) {
    const list = deferredNodes(view.state.doc);
    if (!list.length) return false;
    const start = performance.now();
    const tr = view.state.tr;
    for (const { node, pos } of list) {
      const at = tr.mapping.map(pos);
      tr.replaceWith(at, at + node.nodeSize, readDeferred(node, store));
      if (performance.now() - start >= budgetMs) break;
    }
    tr.setMeta('addToHistory', false).setMeta('wiki-hydrate', true);
    view.dispatch(tr);
    return deferredNodes(view.state.doc).length > 0;
  }
  let resolveLoaded;
  const loaded = new Promise((resolve) => { resolveLoaded = resolve; });
  const pump = () => {
    if (destroyed) return resolveLoaded(false);
    if (hydrate(HYDRATE_SLICE_MS)) setTimeout(pump, 0);
    else resolveLoaded(true);
  };
  if (deferredNodes(view.state.doc).length) setTimeout(pump, 0);
  else resolveLoaded(true);
  const whole = () => { while (hydrate()) { /* read every part */ } };

  function tableOnlyValid(doc) {
    let tables = 0;
    let other = false;
    doc.forEach((node) => {
      if (node.type.name === 'large_table') tables++;
      else if (!['html_block', 'raw_block', 'heading', 'paragraph'].includes(node.type.name)) other = true;
    });
    return tables === 1 && !other;
  }

  const dispatch = (tr) => view.dispatch(tr);
  const state = () => view.state;

  // Parsed Markdown as a slice for insertion: inline content of a single paragraph stays inline.
  const sliceOf = (md) => {
    const doc = parseWikiMarkdown(String(md ?? ''), store);
    if (doc.childCount === 1 && doc.firstChild.type.name === 'paragraph') return new Slice(doc.firstChild.content, 0, 0);
    return new Slice(doc.content, 0, 0);
  };

  const api = {
    store,
    loaded,
    readAll: whole,
    getMarkdown: () => serialize(view.state.doc),
    setMarkdown(next) {
      const body = normalizeLineEndings(next);
      assertWikiMarkdownSafe(body);
      const doc = parseWikiMarkdown(body, store, schema, { defer: DEFER });
      view.updateState(EditorState.create({ schema, doc, plugins: view.state.plugins }));
      if (deferredNodes(doc).length) setTimeout(pump, 0);
      if (timer) clearTimeout(timer);
      timer = setTimeout(publish, 250);
    },
    flushMarkdown() {
      if (timer) clearTimeout(timer);
      publish();
    },
    insertMarkdownAtCursor(md) {
      const text = String(md ?? '');
      if (!text.trim()) return false;
      assertWikiMarkdownSafe(text);
      const slice = sliceOf(text);
      if (!slice.content.size) return false;
      dispatch(state().tr.replaceSelection(slice).scrollIntoView());
      return true;
    },
    insertText(value) {
      dispatch(state().tr.insertText(String(value ?? '')).scrollIntoView());
      return true;
    },
    async insertFormula(source, mode = 'inline') {
      await validateFormula(source, mode);
      const node = mode === 'display' ? schema.nodes.math_block.create({ source }) : schema.nodes.math_inline.create({ source });
      dispatch(state().tr.replaceSelectionWith(node).scrollIntoView());
      return true;
    },
    formulaPosAtElement(element) {
      try {
        const pos = view.posAtDOM(element, 0);
        const $pos = state().doc.resolve(pos);
        const after = $pos.nodeAfter;
        if (after && /^math_/.test(after.type.name)) return pos;
        const before = $pos.nodeBefore;
        if (before && /^math_/.test(before.type.name)) return pos - before.nodeSize;
        return null;
      } catch {
        return null;
      }
    },
    async replaceFormulaAt(pos, source, mode = 'inline') {
      await validateFormula(source, mode);
      const node = state().doc.nodeAt(pos);
      if (!node || !/^math_/.test(node.type.name)) return false;
      const next = (mode === 'display') === (node.type.name === 'math_block')
        ? node.type.create({ ...node.attrs, source })
        : (mode === 'display' ? schema.nodes.math_block.create({ source }) : schema.nodes.math_inline.create({ source }));
      if (next.type === node.type) dispatch(state().tr.setNodeMarkup(pos, null, { ...node.attrs, source }));
      else dispatch(state().tr.replaceWith(pos, pos + node.nodeSize, next));
      return true;
    },
    execCommand(name) {
      const cmd = blockCommand(name);
      if (!cmd) return false;
      const done = cmd(view.state, dispatch, view);
      if (done) view.focus();
      return !!done;
    },
    // --- tables
    insertTable(rows = 3, cols = 3, labels = {}) {
      const r = Math.max(1, Math.min(1000, Number(rows) || 3));
      const c = Math.max(1, Math.min(60, Number(cols) || 3));
      const n = schema.nodes;
      const header = Array.from({ length: c }, (_, i) => n.table_header.create(null, schema.text(labels.columnName ? labels.columnName(i + 1) : `Column ${i + 1}`)));
      const body = Array.from({ length: r - 1 }, () => n.table_row.create(null, Array.from({ length: c }, () => n.table_cell.create())));
      const table = n.table.create(null, [n.table_row.create(null, header), ...body]);
      if (r * c >= LARGE_TABLE_CELLS) {
        const md = serializeFragment(Fragment.from(table), schema, store);
        const key = store.add(md);
        dispatch(state().tr.replaceSelectionWith(n.large_table.create({ key })).scrollIntoView());
        return true;
      }
      const tr = state().tr.replaceSelectionWith(table);
      dispatch(tr.scrollIntoView());
      return true;
    },
    setTablePreview(preview) {
      dispatch(state().tr.setMeta(previewKey, preview?.active ? { active: true, rows: preview.rows, cols: preview.cols } : null));
    },
    inspectTable(target) {
      const found = tableAt(target);
      if (!found) return null;
      const map = TableMap.get(found.node);
      const minimum = protectedSize(found.node);
      return { rows: map.height, cols: map.width, minRows: minimum.rows, minCols: minimum.cols, tablePos: found.pos };
    },
    resizeTable(pos, rows, cols) {
      const table = state().doc.nodeAt(pos);
      if (!table || table.type.name !== 'table') return false;
      const minimum = protectedSize(table);
      const r = Math.max(minimum.rows, Math.min(1000, rows));
      const c = Math.max(minimum.cols, Math.min(60, cols));
      const n = schema.nodes;
      const oldRows = [];
      table.forEach((row) => oldRows.push(row));
      const out = [];
      for (let i = 0; i < r; i++) {
        const old = oldRows[i];
        const cells = [];
        for (let j = 0; j < c; j++) {
          const cell = old && j < old.childCount ? old.child(j) : null;
          cells.push(cell ?? (i === 0 ? n.table_header.create(null, schema.text(`Column ${j + 1}`)) : n.table_cell.create()));
        }
        out.push(n.table_row.create(null, cells));
      }
      dispatch(state().tr.replaceWith(pos, pos + table.nodeSize, n.table.create(null, out)));
      return true;
    },
    convertTableToLarge(pos) {
      const table = state().doc.nodeAt(pos);
      if (!table || table.type.name !== 'table') return false;
      const md = serializeFragment(Fragment.from(table), schema, store);
      const key = store.add(md);
      dispatch(state().tr.replaceWith(pos, pos + table.nodeSize, schema.nodes.large_table.create({ key })));
      return true;
    },
    convertLargeToTable(pos) {
      const node = state().doc.nodeAt(pos);
      if (!node || node.type.name !== 'large_table') return false;
      if (store.cellCount(node.attrs.key) >= LARGE_TABLE_CELLS) return false;
      const doc = parseWikiMarkdown(`${store.text(node.attrs.key)}\n`, new LargeTableStore());
      const table = doc.firstChild;
      if (table?.type.name !== 'table') return false;
      dispatch(state().tr.replaceWith(pos, pos + node.nodeSize, table));
      return true;
    },
    deleteTable(pos) {
      const node = state().doc.nodeAt(pos);
      if (!node || !['table', 'large_table'].includes(node.type.name)) return false;
      dispatch(state().tr.delete(pos, pos + node.nodeSize));
      return true;
    },
    getTableColumnInfo(target) {
      const found = tableAt(target);
      if (!found) return null;
      let ordinal = 0;
      let key = null;
      state().doc.descendants((node, pos) => {
        if (key !== null) return false;
        if (node.type.name === 'table') {
          if (pos === found.pos) key = tableKey(node, ordinal);
          ordinal++;
          return false;
        }
        return node.isBlock;
      });
      return { key, cols: TableMap.get(found.node).width, tablePos: found.pos };
    },
    setColumnWidths(map) {
      dispatch(state().tr.setMeta(widthKey, map && typeof map === 'object' ? map : {}).setMeta('addToHistory', false));
    },
    setTableColumnAlign(pos, index, align) {
      const table = state().doc.nodeAt(pos);
      if (!table || table.type.name !== 'table') return false;
      const value = ['left', 'center', 'right'].includes(align) ? align : null;
      const tr = state().tr;
      let rowPos = pos + 1;
      table.forEach((row) => {
        let cellPos = rowPos + 1;
        row.forEach((cell, _, i) => {
          if (i === index) tr.setNodeMarkup(cellPos, null, { ...cell.attrs, align: value });
          cellPos += cell.nodeSize;
        });
        rowPos += row.nodeSize;
      });
      dispatch(tr);
      return true;
    },
    insertTableColumn(pos, index, side = 'after') {
      if (!selectCell(pos, 0, index)) return false;
      return (side === 'before' ? addColumnBefore : addColumnAfter)(state(), dispatch);
    },
    deleteTableColumn(pos, index) {
      const table = state().doc.nodeAt(pos);
      if (!table || table.type.name !== 'table' || TableMap.get(table).width <= 1) return false;
      if (!selectCell(pos, 0, index)) return false;
      return deleteColumn(state(), dispatch);
    },
    // --- images
    getImageSize(pos) {
      const node = state().doc.nodeAt(pos);
      if (!node || node.type.name !== 'image') return null;
      return { width: node.attrs.width ?? null, align: node.attrs.align ?? null };
    },
    setImageSize(pos, width, align) {
      const node = state().doc.nodeAt(pos);
      if (!node || node.type.name !== 'image') return false;
      const w = width === null || width === undefined ? null : Math.max(64, Math.min(2400, Math.round(width)));
      const a = ['left', 'center', 'right'].includes(align) ? align : null;
      if (node.attrs.width === w && node.attrs.align === a) return true;
      dispatch(state().tr.setNodeMarkup(pos, null, { ...node.attrs, width: w, align: w === null && a === null ? null : a }));
      return true;
    },
    replaceImage(pos, src, alt) {
      const node = state().doc.nodeAt(pos);
      if (!node || node.type.name !== 'image') return false;
      dispatch(state().tr.setNodeMarkup(pos, null, { ...node.attrs, src, alt: node.attrs.alt || alt || '' }));
      return true;
    },
    deleteNodeAt(pos) {
      const node = state().doc.nodeAt(pos);
      if (!node) return false;
      dispatch(state().tr.delete(pos, pos + node.nodeSize));
      return true;
    },
    addAssets(more) {
      assetIndex(more, assetMap);
      // Images that name the new assets are drawn again.
      const tr = state().tr;
      state().doc.descendants((node, pos) => {
        if (node.type.name === 'image') tr.setNodeMarkup(pos, null, { ...node.attrs });
      });
      tr.setMeta('addToHistory', false);
      if (tr.steps.length) dispatch(tr);
    },
    // --- selection and clipboard
    getSelection() {
      const { from, to } = state().selection;
      return { from, to, node: state().selection instanceof NodeSelection };
    },
    restoreSelection(saved) {
      if (!saved) return false;
      const size = state().doc.content.size;
      const from = Math.min(saved.from, size);
      const to = Math.min(saved.to, size);
      try {
        const sel = saved.node ? NodeSelection.create(state().doc, from) : TextSelection.create(state().doc, from, to);
        dispatch(state().tr.setSelection(sel));
        return true;
      } catch {
        return false;
      }
    },
    setSelectionAtCoords(x, y) {
      const hit = view.posAtCoords({ left: x, top: y });
      if (!hit) return false;
      dispatch(state().tr.setSelection(TextSelection.near(state().doc.resolve(hit.pos))));
      return true;
    },
    getSelectionText() {
      const { from, to } = state().selection;
      return state().doc.textBetween(from, to, '\n', (leaf) => leaf.type.spec.leafText?.(leaf) ?? '');
    },
    copySelection() {
      const slice = state().selection.content();
      return serializeFragment(slice.content, schema, store) || api.getSelectionText();
    },
    deleteSelection() {
      if (state().selection.empty) return false;
      dispatch(state().tr.deleteSelection().scrollIntoView());
      return true;
    },
    pasteText(value) {
      return api.insertMarkdownAtCursor(value);
    },
    selectRange(from, to) {
      const size = state().doc.content.size;
      dispatch(state().tr.setSelection(TextSelection.create(state().doc, Math.max(0, Math.min(from, size)), Math.max(0, Math.min(to, size)))).scrollIntoView());
      view.focus();
      return true;
    },
    replaceSelectionText(value) {
      if (state().selection.empty) return false;
      dispatch(state().tr.insertText(String(value ?? '')).scrollIntoView());
      return true;
    },
    // --- find and replace
    findText(query, occurrence = 0) {
      whole();
      const matches = searchMatches(state().doc, query);
      const index = matches.length ? ((occurrence % matches.length) + matches.length) % matches.length : -1;
      const tr = state().tr.setMeta(searchKey, { matches, index });
      if (index >= 0) tr.setSelection(TextSelection.create(state().doc, matches[index].from, matches[index].to)).scrollIntoView();
      dispatch(tr);
      for (const grid of largeTables.views) grid.find(query);
      return { count: matches.length, index };
    },
    replaceText(query, replacement, all = false) {
      whole();
      const matches = searchMatches(state().doc, query);
      if (!matches.length) return 0;
      const current = searchKey.getState(state());
      const tr = state().tr;
      if (all) {
        for (let i = matches.length - 1; i >= 0; i--) {
          const m = matches[i];
          tr.insertText(String(replacement ?? ''), m.from, m.to);
        }
      } else {
        const pick = matches.find((m) => m.from === state().selection.from && m.to === state().selection.to) ??
          matches[Math.max(0, current.index)] ?? matches[0];
        tr.insertText(String(replacement ?? ''), pick.from, pick.to);
      }
      dispatch(tr.scrollIntoView());
      return all ? matches.length : 1;
    },
    clearSearch() {
      dispatch(state().tr.setMeta(searchKey, { matches: [], index: -1 }));
      for (const grid of largeTables.views) grid.find('');
    },
    // --- AI
    getAISnapshot(scope, opts = {}) { whole(); return aiSnapshot(view, scope, opts, { serialize: (frag) => serializeFragment(frag, schema, store), markdown: () => api.getMarkdown() }); },
    getCellBlock(scope) { return cellBlock(view, scope); },
    applyAIResult(snapshot, resultText, opts = {}) {
      return applyAiResult(view, snapshot, resultText, opts, {
        parse: (md) => parseWikiMarkdown(md, store),
        markdown: () => api.getMarkdown(),
        setMarkdown: (md) => api.setMarkdown(md),
      });
    },
    // --- review
    getReviewBlocks() { whole(); return reviewBlocks(view.state.doc, api.getMarkdown(), store); },
    highlightReviewQuotes(findings) {
      const cells = reviewTableFindings(state().doc, findings, store);
      for (const grid of largeTables.views) grid.review(cells.get(grid.key) ?? []);
      dispatch(state().tr.setMeta(reviewKey, reviewDecorations(state().doc, findings, store)).setMeta('addToHistory', false));
    },
    clearReviewHighlights() {
      for (const grid of largeTables.views) grid.review([]);
      dispatch(state().tr.setMeta(reviewKey, []).setMeta('addToHistory', false));
    },
    checkLimits(previous) { assertWithinLimits(api.getMarkdown(), previous); },
    focus() { view.focus(); },
    get view() { return view; },
    getView: () => view,
    destroy() {
      destroyed = true;
      if (timer) clearTimeout(timer);
      view.destroy();
    },
  };

  function tableAt(target) {
    let pos = null;
    if (typeof target === 'number') pos = target;
    else if (target?.nodeType === 1) {
      try { pos = view.posAtDOM(target, 0); } catch { return null; }
    } else pos = state().selection.from;
    const doc = state().doc;
    const direct = doc.nodeAt(pos);
    if (direct?.type.name === 'table') return { node: direct, pos };
    const $pos = doc.resolve(Math.min(pos, doc.content.size));
    const found = findParent($pos, 'table');
    return found ? { node: found.node, pos: found.pos } : null;
  }

  function selectCell(tablePos, row, col) {
    const table = state().doc.nodeAt(tablePos);
    if (!table || table.type.name !== 'table') return false;
    const map = TableMap.get(table);
    if (col < 0 || col >= map.width) return false;
    const cellPos = tablePos + 1 + map.map[row * map.width + col];
    dispatch(state().tr.setSelection(TextSelection.near(state().doc.resolve(cellPos + 1))));
    return true;
  }

  // The protected floor of a resize: rows and columns that hold text.
  function protectedSize(table) {
    let rows = 1;
    let cols = 1;
    table.forEach((row, _, r) => {
      row.forEach((cell, __, c) => {
        if (cell.textContent.trim() || (r === 0 && cell.textContent.trim())) {
          if (r > 0) rows = Math.max(rows, r + 1);
          cols = Math.max(cols, c + 1);
        }
      });
    });
    return { rows, cols };
  }

  return api;
}

export { Selection };
