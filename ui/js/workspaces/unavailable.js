// The state a workspace shows while the commands it needs are not part of this build: a page
// header and an explanation, never a broken page.
import { text } from '../i18n.js';
import { emptyState, localizedPageHeader } from '../ui.js';

export function renderUnavailable(container, titleKey, iconName = 'info') {
  container.innerHTML = localizedPageHeader(titleKey) +
    emptyState(text('gui.ux.shell.workspace_unavailable_title'), text('gui.ux.shell.workspace_unavailable_desc'), '', iconName);
}
