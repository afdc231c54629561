// Code blocks of rendered Markdown: a bar with the language label, a copy button and, when the
// caller names its text, a line-wrap toggle. The texts come from the caller (the page's
// catalogue: `copyCode`, `codeCopied`, `codeCopyFailed`, `plainText`, `wrapCode`, or the older
// `copy`, `copied`, `copyFailed`); the fallbacks are English.
const LANGUAGE_LABELS = {
  js: 'JavaScript', javascript: 'JavaScript', ts: 'TypeScript', typescript: 'TypeScript', py: 'Python', python: 'Python',
  sh: 'Shell', bash: 'Bash', shell: 'Shell', json: 'JSON', yaml: 'YAML', yml: 'YAML', toml: 'TOML', html: 'HTML',
  css: 'CSS', sql: 'SQL', c: 'C', cpp: 'C++', 'c++': 'C++', java: 'Java', go: 'Go', rust: 'Rust', rs: 'Rust',
  markdown: 'Markdown', md: 'Markdown', xml: 'XML', diff: 'Diff', mermaid: 'Mermaid', math: 'TeX', tex: 'TeX',
};

export function getMarkdownLanguageLabel(language, plainText = 'Plain text') {
  const key = String(language ?? '').trim().toLowerCase();
  if (!key) return plainText;
  return LANGUAGE_LABELS[key] ?? key;
}

// A guess for untagged code: only the clear cases, else '' (plain text).
export function detectMarkdownLanguage(code) {
  const text = String(code ?? '').trim();
  if (!text) return '';
  if (/^[{[]/.test(text)) {
    try { JSON.parse(text); return 'json'; } catch { /* not JSON */ }
  }
  if (/^#!.*\b(ba|z)?sh\b/.test(text) || /^\$ \w+/m.test(text)) return 'bash';
  if (/^\s*(def |import \w+$|from \w+ import |class \w+\(?.*\)?:\s*$)/m.test(text)) return 'python';
  if (/^\s*(SELECT|INSERT|UPDATE|DELETE|CREATE TABLE)\b/im.test(text)) return 'sql';
  if (/^\s*#include\s*[<"]/m.test(text)) return 'cpp';
  if (/\b(function|const|let)\s+\w+|=>/.test(text)) return 'javascript';
  if (/^\s*<([a-z]+)[\s>][\s\S]*<\/\1>\s*$/i.test(text)) return 'html';
  return '';
}

export function enhanceMarkdownCodeBlocks(container, labels = {}) {
  const texts = {
    copy: labels.copyCode ?? labels.copy ?? 'Copy',
    copied: labels.codeCopied ?? labels.copied ?? 'Copied',
    copyFailed: labels.codeCopyFailed ?? labels.copyFailed ?? 'Copy failed',
    plainText: labels.plainText ?? 'Plain text',
    wrap: labels.wrapCode ?? null,
  };
  const blocks = [...(container?.querySelectorAll?.('pre:not([data-code-enhanced])') ?? [])]
    .filter((pre) => !pre.closest('.wiki-mermaid, .mermaid-card, [data-formula]'));
  for (const pre of blocks) {
    pre.dataset.codeEnhanced = '1';
    const doc = pre.ownerDocument;
    const code = pre.querySelector('code')?.textContent ?? pre.textContent;
    const language = pre.dataset.language || detectMarkdownLanguage(code);
    const bar = doc.createElement('div');
    bar.className = 'code-block-bar';
    const label = doc.createElement('span');
    label.className = 'code-block-lang';
    label.textContent = getMarkdownLanguageLabel(language, texts.plainText);
    const button = doc.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-ghost btn-xs code-block-copy';
    button.textContent = texts.copy;
    button.addEventListener('click', async () => {
      try {
        await globalThis.navigator.clipboard.writeText(code);
        button.textContent = texts.copied;
      } catch {
        button.textContent = texts.copyFailed;
      }
      setTimeout(() => { button.textContent = texts.copy; }, 1500);
    });
    bar.append(label);
    if (texts.wrap) {
      const wrap = doc.createElement('button');
      wrap.type = 'button';
      wrap.className = 'btn btn-ghost btn-xs code-block-wrap';
      wrap.textContent = texts.wrap;
      wrap.setAttribute('aria-pressed', 'false');
      wrap.addEventListener('click', () => {
        const on = pre.classList.toggle('is-wrapped');
        wrap.setAttribute('aria-pressed', String(on));
      });
      bar.append(wrap);
    }
    bar.append(button);
    pre.before(bar);
  }
  return blocks.length;
}
