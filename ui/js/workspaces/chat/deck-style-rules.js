// The rules of the deck-style dialog, apart from its markup: the built-in themes and looks as the
// dialog draws them, which palette a prompt may offer, where the selection starts, the colour of
// the AI-design card's page, the selection the back end is sent, and the queue of prompts that
// wait while one is on screen. Nothing here touches the page or the back end.

export const BUILTIN_DECK_THEMES = Object.freeze([
  Object.freeze({ id: 'business', nameKey: 'gui.chat.deck_template_builtin_business', primary: '#1F3A5F', accent: '#F28C28', surface: '#F1F4F9', text: '#2B2B2B' }),
  Object.freeze({ id: 'tech', nameKey: 'gui.chat.deck_template_builtin_tech', primary: '#0F172A', accent: '#06B6D4', surface: '#F1F5F9', text: '#1E293B' }),
  Object.freeze({ id: 'warm', nameKey: 'gui.chat.deck_template_builtin_warm', primary: '#5B3A29', accent: '#C8963E', surface: '#F7F3EE', text: '#2D2A26' }),
]);

export const DECK_LOOKS = Object.freeze(['classic', 'fresh', 'banner', 'bold', 'cinema']);

export const DEFAULT_DECK_THEME = 'business';

const HEX6 = /^[0-9A-Fa-f]{6}$/;

export function builtinTheme(id) {
  return BUILTIN_DECK_THEMES.find((t) => t.id === id) ?? null;
}

// A look the dialog does not know is drawn as the classic one.
export function deckLookOf(look) {
  return DECK_LOOKS.includes(look) ? look : 'classic';
}

// The prompt's own palette, with a leading # on each colour, or null unless primary, accent and
// text are each exactly six hexadecimal digits.
export function validPalette(palette) {
  if (!palette || typeof palette !== 'object') return null;
  const out = {};
  for (const key of ['primary', 'accent', 'text']) {
    const v = palette[key];
    if (typeof v !== 'string' || !HEX6.test(v)) return null;
    out[key] = `#${v.toUpperCase()}`;
  }
  return out;
}

// The suggested theme when it is a built-in one, else null.
export function suggestedThemeOf(prompt) {
  return builtinTheme(prompt?.suggestedTheme)?.id ?? null;
}

export function templatesOf(prompt) {
  return (Array.isArray(prompt?.templates) ? prompt.templates : [])
    .filter((t) => t && typeof t.id === 'string' && t.id !== '')
    .map((t) => ({ id: t.id, name: String(t.name ?? ''), isActive: !!t.isActive }));
}

// Where the selection starts: the suggested theme; without a suggestion the active custom
// template; else the default theme.
export function initialSelection(prompt) {
  const suggested = suggestedThemeOf(prompt);
  if (suggested) return { kind: 'builtin', name: suggested };
  const active = templatesOf(prompt).find((t) => t.isActive);
  if (active) return { kind: 'template', templateId: active.id };
  return { kind: 'builtin', name: DEFAULT_DECK_THEME };
}

// `hex` (#RRGGBB) mixed into white: `share` of the colour, the rest white.
export function mixWithWhite(hex, share) {
  const m = /^#([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})$/.exec(hex ?? '');
  if (!m) return '#FFFFFF';
  const channel = (h) => Math.round(255 + (parseInt(h, 16) - 255) * share).toString(16).padStart(2, '0');
  return `#${channel(m[1])}${channel(m[2])}${channel(m[3])}`.toUpperCase();
}

// The page of the AI-design card: white for the banner look, the primary colour for the cinema
// look, otherwise white with 6% of the primary.
export function freePreviewColour(look, primary) {
  const l = deckLookOf(look);
  if (l === 'banner') return '#FFFFFF';
  if (l === 'cinema') return primary;
  return mixWithWhite(primary, 0.06);
}

// The selection `chat_deck_template_select` is sent: one key per field, set-as-default never on
// for the AI design.
export function selectionPayload(selection, setAsDefault) {
  const kind = selection?.kind === 'template' || selection?.kind === 'free' ? selection.kind : 'builtin';
  return {
    kind,
    name: kind === 'builtin' ? (builtinTheme(selection?.name)?.id ?? DEFAULT_DECK_THEME) : null,
    templateId: kind === 'template' ? String(selection?.templateId ?? '') : null,
    setAsDefault: kind === 'free' ? false : !!setAsDefault,
  };
}

// The template list after an upload: the saved template replaces the one with its id or name,
// else joins at the end.
export function mergeTemplate(templates, saved) {
  const entry = { id: saved.id, name: String(saved.name ?? ''), isActive: !!saved.isActive };
  const list = [...templates];
  const at = list.findIndex((t) => t.id === entry.id || t.name === entry.name);
  if (at >= 0) list[at] = entry;
  else list.push(entry);
  return list;
}

export function sameSelection(a, b) {
  if (!a || !b || a.kind !== b.kind) return false;
  if (a.kind === 'builtin') return a.name === b.name;
  if (a.kind === 'template') return a.templateId === b.templateId;
  return true;
}

// The prompts of the one dialog: the one on screen and those waiting, in arrival order. A prompt
// whose request is already on screen or waiting is refused.
export class DeckPromptQueue {
  constructor() {
    this.current = null;
    this.waiting = [];
  }

  has(requestId) {
    return this.current?.requestId === requestId || this.waiting.some((p) => p.requestId === requestId);
  }

  // Takes a prompt: 'show' when it goes on screen now, 'queued' when it waits, 'ignored' when its
  // request is already known (or it has none).
  offer(prompt) {
    const id = prompt?.requestId;
    if (typeof id !== 'string' || id === '' || this.has(id)) return 'ignored';
    if (this.current) {
      this.waiting.push(prompt);
      return 'queued';
    }
    this.current = prompt;
    return 'show';
  }

  // Ends the prompt on screen; the next waiting one (or null) takes its place.
  advance() {
    this.current = this.waiting.shift() ?? null;
    return this.current;
  }

  // Removes a prompt wherever it is; tells whether it was the one on screen.
  remove(requestId) {
    if (this.current?.requestId === requestId) return true;
    this.waiting = this.waiting.filter((p) => p.requestId !== requestId);
    return false;
  }

  // Every prompt, the one on screen first; the queue is left empty.
  drain() {
    const all = [this.current, ...this.waiting].filter((p) => p);
    this.current = null;
    this.waiting = [];
    return all;
  }
}
