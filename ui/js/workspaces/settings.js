// The settings workspace. Its commands come with a later part of the program; until then the route
// shows the page's own unavailable state.
import { renderUnavailable } from './unavailable.js';

export async function renderSettings(container) {
  renderUnavailable(container, 'gui.route.settings', 'settings');
}
