// Prompt history of the chat composer: the user messages of the open session (non-empty, in
// order) followed by the texts the back end accepted since that list was read, consecutive equal
// texts counted once, walked newest first with Arrow Up and back with Arrow Down.
//
// Invariants: the cursor is -1 while the input shows its own draft and 0 for the newest entry;
// the draft is snapshotted when the cursor first leaves it and given back past the newest entry;
// when the message list the history reads is a different array (another session, a reload) the
// cursor, the snapshot and the remembered texts are void.

export function createPromptHistory({ readMessages } = {}) {
  let source = null;
  let remembered = [];
  let cursor = -1;
  let snapshot = '';

  function sync() {
    const list = typeof readMessages === 'function' ? readMessages() : null;
    if (list !== source) {
      source = list;
      remembered = [];
      cursor = -1;
      snapshot = '';
    }
    return Array.isArray(list) ? list : [];
  }

  // Oldest first, consecutive duplicates folded.
  function entries() {
    const out = [];
    const push = (t) => {
      if (typeof t !== 'string' || t.trim() === '') return;
      if (out.length && out[out.length - 1] === t) return;
      out.push(t);
    };
    for (const m of sync()) if (m?.role === 'user') push(m.content);
    for (const t of remembered) push(t);
    return out;
  }

  return {
    // The entry to show for Arrow Up, or null when there is nothing older.
    older(currentText) {
      const list = entries();
      if (cursor + 1 >= list.length) return null;
      if (cursor === -1) snapshot = String(currentText ?? '');
      cursor += 1;
      return list[list.length - 1 - cursor];
    },
    // The entry to show for Arrow Down (past the newest: the saved draft), or null.
    newer() {
      const list = entries();
      if (cursor < 0) return null;
      cursor -= 1;
      if (cursor === -1) return snapshot;
      return list[list.length - 1 - cursor];
    },
    remember(text) {
      sync();
      const t = String(text ?? '');
      if (t.trim() === '') return;
      remembered.push(t);
      cursor = -1;
      snapshot = '';
    },
    // A manual edit, a send or leaving the box: the input is its own draft again.
    reset() {
      sync();
      cursor = -1;
      snapshot = '';
    },
    get cursor() { sync(); return cursor; },
    get size() { return entries().length; },
  };
}
