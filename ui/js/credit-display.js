// Credit amounts as the platform sends them (integer units, `creditScale` units to one credit)
// and their display. The last scale read from a session is kept for the page's lifetime; an
// older server sends no scale, which reads as 1.
import { Api } from './api.js';

export const DEFAULT_CREDIT_SCALE = 1;
let remembered;

function scaleOf(value) {
  const n = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  return typeof n === 'number' && Number.isFinite(n) && n >= 1 ? Math.floor(n) : DEFAULT_CREDIT_SCALE;
}

export function creditScaleFromSession(session) {
  return scaleOf(session?.snapshot?.credits?.creditScale);
}
export function rememberCreditScale(session) {
  remembered = creditScaleFromSession(session);
  return remembered;
}
export function currentCreditScale() {
  return remembered ?? DEFAULT_CREDIT_SCALE;
}
export async function ensureCreditScale() {
  if (remembered !== undefined) return remembered;
  try {
    return rememberCreditScale(await Api.collabGetSession());
  } catch {
    return DEFAULT_CREDIT_SCALE;
  }
}

function integerText(units) {
  if (typeof units === 'string' && /^-?\d+$/.test(units.trim())) return units.trim().replace(/^(-?)0+(?=\d)/, '$1');
  if (typeof units === 'number' && Number.isFinite(units)) return String(Math.trunc(units));
  return '0';
}

function trimFraction(s) {
  return s.includes('.') ? s.replace(/0+$/, '').replace(/\.$/, '') : s;
}

export function formatCreditUnits(units, scale = currentCreditScale()) {
  const digits = integerText(units);
  if (digits === '0' || digits === '-0') return '0';
  const s = scaleOf(scale);
  if (s === 1) return digits;
  const negative = digits.startsWith('-');
  const abs = BigInt(negative ? digits.slice(1) : digits);
  const sign = negative ? '-' : '';
  const power = Math.round(Math.log10(s));
  if (s >= 10 && s <= 10000 && 10 ** power === s) {
    const big = BigInt(s);
    const whole = abs / big;
    const fraction = abs % big;
    if (power > 2) {
      const hundredths = (abs * 100n + big / 2n) / big;  // rounded half up
      if (hundredths > 0n) {
        const text = `${hundredths / 100n}.${String(hundredths % 100n).padStart(2, '0')}`;
        return sign + trimFraction(text);
      }
    }
    return sign + trimFraction(`${whole}.${String(fraction).padStart(power, '0')}`);
  }
  const value = Number(abs) / s;
  let text = trimFraction(value.toFixed(2));
  if (text === '0') text = trimFraction(value.toFixed(4));
  return text === '0' ? '0' : sign + text;
}
