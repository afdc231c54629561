// Style sheets of page parts that load on first use: each is linked once into the page's head.
const SHEETS = {
  reader: '../css/reader.css', renderers: '../css/renderers.css', chat: '../css/chat.css', settings: '../css/settings.css',
  providers: '../css/providers.css', gpuProbe: '../css/gpu-probe.css', storage: '../css/storage.css',
};

export function ensureStyleSheet(name) {
  const id = `sheet-${name}`;
  if (!SHEETS[name] || document.getElementById(id)) return;
  const link = document.createElement('link');
  link.id = id;
  link.rel = 'stylesheet';
  link.href = new URL(SHEETS[name], import.meta.url).href;
  document.head.append(link);
}
