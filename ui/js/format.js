// The page's plain formatting helpers: HTML escaping of text and the one wording of byte sizes.
// No DOM and no other module, so they run in node tests as they run in the page.

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// The text (null and undefined are empty) with the five characters that markup gives meaning
// escaped, safe inside element content and quoted attribute values.
export function escapeText(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

const BYTE_UNITS = ['KB', 'MB', 'GB', 'TB'];

// A byte count in base 1024: whole bytes below 1 KB ("512 B"), otherwise one decimal with the
// largest unit that keeps the number at 1 or more ("1.5 KB", "3.0 MB", "5.0 GB"). Anything
// that is not a finite non-negative number counts as 0.
export function formatBytes(bytes) {
  const n = Number(bytes);
  const size = Number.isFinite(n) && n > 0 ? n : 0;
  if (size < 1024) return `${Math.round(size)} B`;
  let value = size / 1024;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value.toFixed(1)} ${BYTE_UNITS[unit]}`;
}
