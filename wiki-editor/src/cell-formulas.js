// Cell formulas of large tables: references of one or two capital letters and a row number (the
// header is row 1), "$" for absolute parts, ranges with ":", + - * /, the comparisons
// = <> < > <= >=, and SUM, AVERAGE, COUNT, MIN, MAX, ABS, ROUND, IF, SUMIF and COUNTIF. Arithmetic
// is exact decimal (BigInt with a scale), so 0.1 + 0.2 is 0.3. Failures carry a code and show as
// "#VALUE!", "#REF!", "#DIV/0!" or "#NUM!".
const MAX_DIGITS = 60;
const DIV_SCALE = 20;
const MAX_FORMULAS = 5000;

export function columnName(index) {
  if (index < 26) return String.fromCharCode(65 + index);
  return String.fromCharCode(64 + Math.floor(index / 26)) + String.fromCharCode(65 + (index % 26));
}

function columnIndex(letters) {
  return letters.length === 1 ? letters.charCodeAt(0) - 65 : (letters.charCodeAt(0) - 64) * 26 + (letters.charCodeAt(1) - 65);
}

export class FormulaError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

const DISPLAY = { div: '#DIV/0!', ref: '#REF!', self: '#REF!', circular: '#REF!', overflow: '#NUM!', limit: '#NUM!' };
export function errorDisplay(code) { return DISPLAY[code] ?? '#VALUE!'; }

// --- Exact decimals: { n: BigInt, s: scale } meaning n / 10^s ---------------------------------

function dec(text) {
  const m = /^\s*([+-])?(\d*)(?:\.(\d*))?\s*$/.exec(String(text ?? ''));
  if (!m || (!m[2] && !m[3])) return null;
  const frac = m[3] ?? '';
  const digits = (m[2] || '0') + frac;
  if (digits.replace(/^0+/, '').length > MAX_DIGITS) throw new FormulaError('overflow');
  const n = BigInt(digits) * (m[1] === '-' ? -1n : 1n);
  return norm({ n, s: frac.length });
}

function norm(d) {
  let { n, s } = d;
  while (s > 0 && n % 10n === 0n) { n /= 10n; s -= 1; }
  if (n.toString().replace('-', '').length > MAX_DIGITS) throw new FormulaError('overflow');
  return { n, s };
}

function align(a, b) {
  const s = Math.max(a.s, b.s);
  return [a.n * 10n ** BigInt(s - a.s), b.n * 10n ** BigInt(s - b.s), s];
}

const add = (a, b) => { const [x, y, s] = align(a, b); return norm({ n: x + y, s }); };
const sub = (a, b) => { const [x, y, s] = align(a, b); return norm({ n: x - y, s }); };
const mul = (a, b) => norm({ n: a.n * b.n, s: a.s + b.s });
function div(a, b) {
  if (b.n === 0n) throw new FormulaError('div');
  const [x, y] = align(a, b);
  const scaled = x * 10n ** BigInt(DIV_SCALE);
  let q = scaled / y;
  const r = scaled % y;
  if (r * 2n >= (y < 0n ? -y : y) && r !== 0n) q += (x < 0n) !== (y < 0n) ? -1n : 1n;
  return norm({ n: q, s: DIV_SCALE });
}
const cmp = (a, b) => { const [x, y] = align(a, b); return x < y ? -1 : x > y ? 1 : 0; };
const ZERO = { n: 0n, s: 0 };
const ONE = { n: 1n, s: 0 };

function round(a, digits) {
  const d = Number(digits.n / 10n ** BigInt(digits.s));
  if (d >= a.s) return a;
  const factor = 10n ** BigInt(a.s - d);
  let q = a.n / factor;
  const r = a.n % factor;
  if ((r < 0n ? -r : r) * 2n >= factor) q += a.n < 0n ? -1n : 1n;
  return norm({ n: q, s: Math.max(0, d) });
}

export function decimalText(d) {
  const neg = d.n < 0n;
  let digits = (neg ? -d.n : d.n).toString();
  if (d.s > 0) {
    digits = digits.padStart(d.s + 1, '0');
    digits = `${digits.slice(0, -d.s)}.${digits.slice(-d.s)}`;
  }
  return (neg ? '-' : '') + digits;
}

// --- Parsing ---------------------------------------------------------------------------------

const TOKEN = /\s*(\$?[A-Z]{1,2}\$?[1-9]\d{0,5}(?::\$?[A-Z]{1,2}\$?[1-9]\d{0,5})?|[A-Z]+(?=\()|\d+(?:\.\d+)?|\.\d+|<=|>=|<>|[-+*/(),=<>])/y;

function tokenize(text) {
  const tokens = [];
  TOKEN.lastIndex = 0;
  let pos = 0;
  while (pos < text.length) {
    if (/\s/.test(text[pos])) { pos++; continue; }
    TOKEN.lastIndex = pos;
    const m = TOKEN.exec(text);
    if (!m) throw new FormulaError('syntax');
    tokens.push(m[1]);
    pos = TOKEN.lastIndex;
  }
  return tokens;
}

function parseRef(text) {
  const m = /^\$?([A-Z]{1,2})\$?([1-9]\d{0,5})$/.exec(text);
  if (!m) throw new FormulaError('ref');
  return { col: columnIndex(m[1]), row: Number(m[2]) };
}

function parse(text) {
  const tokens = tokenize(text);
  let i = 0;
  const peek = () => tokens[i];
  const take = (t) => {
    if (tokens[i] !== t) throw new FormulaError('syntax');
    i++;
  };
  const comparison = () => {
    let left = additive();
    while (['=', '<>', '<', '>', '<=', '>='].includes(peek())) {
      const op = tokens[i++];
      left = { op, left, right: additive() };
    }
    return left;
  };
  const additive = () => {
    let left = term();
    while (peek() === '+' || peek() === '-') {
      const op = tokens[i++];
      left = { op, left, right: term() };
    }
    return left;
  };
  const term = () => {
    let left = unary();
    while (peek() === '*' || peek() === '/') {
      const op = tokens[i++];
      left = { op, left, right: unary() };
    }
    return left;
  };
  const unary = () => {
    if (peek() === '-') { i++; return { op: 'neg', arg: unary() }; }
    if (peek() === '+') { i++; return unary(); }
    return primary();
  };
  const primary = () => {
    const t = tokens[i++];
    if (t === undefined) throw new FormulaError('syntax');
    if (t === '(') { const e = comparison(); take(')'); return e; }
    if (/^[\d.]/.test(t)) return { num: dec(t) };
    if (/^[A-Z]+$/.test(t) && peek() === '(') {
      i++;
      const args = [];
      if (peek() !== ')') {
        for (;;) {
          if (['<', '>', '<=', '>=', '=', '<>'].includes(peek())) {
            const op = tokens[i++];
            args.push({ criterion: op, arg: additive() });
          } else {
            args.push(comparison());
          }
          if (peek() === ',') { i++; continue; }
          break;
        }
      }
      take(')');
      return { fn: t, args };
    }
    if (t.includes(':')) {
      const [a, b] = t.split(':');
      return { range: [parseRef(a), parseRef(b)] };
    }
    if (/^\$?[A-Z]/.test(t)) return { ref: parseRef(t) };
    throw new FormulaError('syntax');
  };
  const expr = comparison();
  if (i !== tokens.length) throw new FormulaError('syntax');
  return expr;
}

// --- Evaluation ------------------------------------------------------------------------------

// Every formula of the table: a map from reference to the text shown in its cell.
export function evaluateSheet(model, onError = null) {
  const out = new Map();
  const formulas = model?.formulas;
  if (!formulas?.size) return out;
  if (formulas.size > MAX_FORMULAS) {
    for (const ref of formulas.keys()) out.set(ref, errorDisplay('limit'));
    onError?.('limit');
    return out;
  }
  const cache = new Map();
  const visiting = new Set();
  const rows = model.rows;
  const cellValue = (ref) => {
    const key = `${columnName(ref.col)}${ref.row}`;
    if (formulas.has(key)) return formulaValue(key);
    if (ref.row === 1) return model.header[ref.col] === undefined ? (() => { throw new FormulaError('ref'); })() : model.header[ref.col];
    const row = rows[ref.row - 2];
    if (!row || ref.col >= model.header.length) throw new FormulaError('ref');
    return row[ref.col] ?? '';
  };
  const number = (v) => {
    if (typeof v === 'object' && v !== null && 'n' in v) return v;
    if (typeof v === 'boolean') return v ? ONE : ZERO;
    const text = String(v ?? '').trim();
    if (text === '') return ZERO;
    if (/%$/.test(text)) {
      const d = dec(text.slice(0, -1));
      if (!d) throw new FormulaError('percent');
      return div(d, { n: 100n, s: 0 });
    }
    const d = dec(text.replace(/,/g, ''));
    if (!d) throw new FormulaError('value');
    return d;
  };
  const numericOrNull = (v) => {
    try { return String(v ?? '').trim() === '' ? null : number(v); } catch { return null; }
  };
  const rangeValues = (range) => {
    const [a, b] = range;
    const r0 = Math.min(a.row, b.row); const r1 = Math.max(a.row, b.row);
    const c0 = Math.min(a.col, b.col); const c1 = Math.max(a.col, b.col);
    if ((r1 - r0 + 1) * (c1 - c0 + 1) > 100000) throw new FormulaError('limit');
    const values = [];
    for (let r = r0; r <= r1; r++) for (let c = c0; c <= c1; c++) values.push(cellValue({ row: r, col: c }));
    return values;
  };
  const flat = (args) => args.flatMap((a) => (a.range ? rangeValues(a.range) : [evaluate(a)]));
  const matches = (value, criterion) => {
    const target = criterion.criterion ? evaluate(criterion.arg) : evaluate(criterion);
    const op = criterion.criterion ?? '=';
    const v = numericOrNull(value);
    const t = numericOrNull(target);
    if (v === null || t === null) return op === '=' ? String(value).trim() === String(target).trim() : op === '<>' ? String(value).trim() !== String(target).trim() : false;
    const c = cmp(v, t);
    return { '=': c === 0, '<>': c !== 0, '<': c < 0, '>': c > 0, '<=': c <= 0, '>=': c >= 0 }[op];
  };
  const call = (fn, args) => {
    switch (fn) {
      case 'SUM': return flat(args).map(numericOrNull).filter(Boolean).reduce(add, ZERO);
      case 'AVERAGE': {
        const nums = flat(args).map(numericOrNull).filter(Boolean);
        if (!nums.length) throw new FormulaError('div');
        return div(nums.reduce(add, ZERO), { n: BigInt(nums.length), s: 0 });
      }
      case 'COUNT': return { n: BigInt(flat(args).map(numericOrNull).filter(Boolean).length), s: 0 };
      case 'MIN': case 'MAX': {
        const nums = flat(args).map(numericOrNull).filter(Boolean);
        if (!nums.length) return ZERO;
        return nums.reduce((a, b) => ((cmp(a, b) < 0) === (fn === 'MIN') ? a : b));
      }
      case 'ABS': if (args.length !== 1) throw new FormulaError('syntax'); { const v = number(evaluate(args[0])); return v.n < 0n ? { n: -v.n, s: v.s } : v; }
      case 'ROUND': if (args.length !== 2) throw new FormulaError('syntax'); return round(number(evaluate(args[0])), number(evaluate(args[1])));
      case 'IF': {
        if (args.length < 2 || args.length > 3) throw new FormulaError('syntax');
        const c = evaluate(args[0]);
        const truthy = typeof c === 'boolean' ? c : cmp(number(c), ZERO) !== 0;
        return truthy ? evaluate(args[1]) : (args[2] ? evaluate(args[2]) : false);
      }
      case 'SUMIF': case 'COUNTIF': {
        if (fn === 'COUNTIF' && args.length !== 2) throw new FormulaError('syntax');
        if (fn === 'SUMIF' && (args.length < 2 || args.length > 3)) throw new FormulaError('syntax');
        if (!args[0].range) throw new FormulaError('value');
        const values = rangeValues(args[0].range);
        const sums = args[2]?.range ? rangeValues(args[2].range) : values;
        let total = ZERO;
        let count = 0;
        values.forEach((v, k) => {
          if (!matches(v, args[1])) return;
          count++;
          const n = numericOrNull(sums[k]);
          if (n) total = add(total, n);
        });
        return fn === 'COUNTIF' ? { n: BigInt(count), s: 0 } : total;
      }
      default: throw new FormulaError('syntax');
    }
  };
  const evaluate = (e) => {
    if (e.num) return e.num;
    if (e.ref) return cellValue(e.ref);
    if (e.range) throw new FormulaError('value');
    if (e.fn) return call(e.fn, e.args);
    if (e.op === 'neg') { const v = number(evaluate(e.arg)); return { n: -v.n, s: v.s }; }
    const l = evaluate(e.left);
    const r = evaluate(e.right);
    switch (e.op) {
      case '+': return add(number(l), number(r));
      case '-': return sub(number(l), number(r));
      case '*': return mul(number(l), number(r));
      case '/': return div(number(l), number(r));
      default: {
        const a = numericOrNull(l);
        const b = numericOrNull(r);
        const c = a && b ? cmp(a, b) : String(l).localeCompare(String(r));
        return { '=': c === 0, '<>': c !== 0, '<': c < 0, '>': c > 0, '<=': c <= 0, '>=': c >= 0 }[e.op];
      }
    }
  };
  const formulaValue = (key) => {
    if (cache.has(key)) {
      const v = cache.get(key);
      if (v instanceof FormulaError) throw v;
      return v;
    }
    if (visiting.has(key)) throw new FormulaError('circular');
    visiting.add(key);
    try {
      const source = formulas.get(key);
      const tree = parse(source);
      if (refersTo(tree, key)) throw new FormulaError('self');
      const v = evaluate(tree);
      cache.set(key, v);
      return v;
    } catch (error) {
      const e = error instanceof FormulaError ? error : new FormulaError('value');
      cache.set(key, e);
      throw e;
    } finally {
      visiting.delete(key);
    }
  };
  for (const key of formulas.keys()) {
    try {
      const v = formulaValue(key);
      out.set(key, typeof v === 'boolean' ? (v ? 'TRUE' : 'FALSE') : typeof v === 'object' ? decimalText(v) : String(v));
    } catch (error) {
      out.set(key, errorDisplay(error.code));
      onError?.(error.code);
    }
  }
  return out;
}

function refersTo(tree, key) {
  if (!tree || typeof tree !== 'object') return false;
  if (tree.ref) return `${columnName(tree.ref.col)}${tree.ref.row}` === key;
  return Object.values(tree).some((v) => (Array.isArray(v) ? v.some((x) => refersTo(x, key)) : typeof v === 'object' && refersTo(v, key)));
}
