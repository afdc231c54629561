// The document-reader workspace. Its commands come with a later part of the program; until then the route
// shows the page's own unavailable state.
import { renderUnavailable } from './unavailable.js';

export async function renderDocumentReader(container) {
  renderUnavailable(container, 'gui.route.document_reader', 'file');
}
