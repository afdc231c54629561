// Interface zoom in fixed steps, stored in local storage (lorvex.ui.zoom; 100% removes the key),
// applied as the root element's CSS zoom, with Ctrl/Cmd + "=", "-" and "0" and a short indicator.

export const ZOOM_LEVELS = ['80%', '90%', '100%', '110%', '125%', '150%'];
export const DEFAULT_ZOOM = '100%';
const KEY = 'lorvex.ui.zoom';
const listeners = new Set();
let hudTimer = 0;

export function getZoomPreference() {
  try {
    const z = localStorage.getItem(KEY);
    return ZOOM_LEVELS.includes(z) ? z : DEFAULT_ZOOM;
  } catch {
    return DEFAULT_ZOOM;
  }
}

export function subscribeZoom(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function displayZoomHud(level = getZoomPreference()) {
  let hud = document.getElementById('zoom-hud');
  if (!hud) {
    hud = document.createElement('div');
    hud.id = 'zoom-hud';
    hud.className = 'zoom-hud';
    hud.setAttribute('aria-live', 'polite');
    document.body.appendChild(hud);
  }
  hud.textContent = level;
  hud.classList.add('is-visible');
  clearTimeout(hudTimer);
  hudTimer = setTimeout(() => hud.classList.remove('is-visible'), 700);
}

export function setZoomPreference(level, showHud = true) {
  const z = ZOOM_LEVELS.includes(level) ? level : DEFAULT_ZOOM;
  try {
    if (z === DEFAULT_ZOOM) localStorage.removeItem(KEY);
    else localStorage.setItem(KEY, z);
  } catch { /* ignored */ }
  document.documentElement.style.zoom = z === DEFAULT_ZOOM ? '' : z;
  if (showHud) displayZoomHud(z);
  for (const l of [...listeners]) {
    try { l(z); } catch { /* ignored */ }
  }
  return z;
}

function currentLevel() {
  let stored = null;
  try { stored = localStorage.getItem(KEY); } catch { /* ignored */ }
  if (stored === null) return DEFAULT_ZOOM;
  return ZOOM_LEVELS.includes(stored) ? stored : null;
}

function step(delta) {
  const cur = currentLevel();
  if (cur === null) return setZoomPreference(delta > 0 ? '110%' : '90%');
  const i = ZOOM_LEVELS.indexOf(cur) + delta;
  if (i < 0 || i >= ZOOM_LEVELS.length) {
    displayZoomHud(cur);
    return cur;
  }
  return setZoomPreference(ZOOM_LEVELS[i]);
}

export const zoomIn = () => step(1);
export const zoomOut = () => step(-1);
export const resetZoom = () => setZoomPreference(DEFAULT_ZOOM);

let keysInstalled = false;
export function initializeZoom() {
  setZoomPreference(getZoomPreference(), false);
  if (keysInstalled) return;
  keysInstalled = true;
  document.addEventListener('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey) return;
    if (e.key === '=' || e.key === '+') { e.preventDefault(); zoomIn(); }
    else if (e.key === '-' || e.key === '_') { e.preventDefault(); zoomOut(); }
    else if (e.key === '0') { e.preventDefault(); resetZoom(); }
  });
}
