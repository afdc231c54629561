// The document's own images: assets arrive as data URLs and are found by file name (a bare name,
// a path ending in it, or "asset://name"; query and fragment ignored). Nothing else is ever
// loaded: an image that names no asset is drawn as its alt text.
export function assetIndex(assets, into = new Map()) {
  for (const asset of Array.isArray(assets) ? assets : []) {
    if (asset?.name && typeof asset.data_url === 'string' && asset.data_url.startsWith('data:')) into.set(asset.name, asset.data_url);
  }
  return into;
}

export function resolveAsset(src, assets) {
  const raw = String(src ?? '');
  if (raw.startsWith('data:image/')) return raw;
  const target = raw.replace(/^asset:\/\//, '').replace(/[?#].*$/, '');
  let name = target;
  try { name = decodeURIComponent(target); } catch { /* keep as written */ }
  const last = name.split('/').pop();
  return assets.get(name) ?? assets.get(last) ?? null;
}

export const VIDEO_EXTENSION = /\.(mp4|webm|mov|m4v|ogv)(?:[?#].*)?$/i;
