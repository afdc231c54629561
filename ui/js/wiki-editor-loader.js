// Loads the document editor library (vendor/wiki-editor.bundle.js) on first use. A failed load is
// forgotten so that the next use tries again.
let pending = null;

export function loadWikiEditor() {
  if (!pending) {
    pending = import('../vendor/wiki-editor.bundle.js').catch((error) => {
      pending = null;
      throw error;
    });
  }
  return pending;
}
