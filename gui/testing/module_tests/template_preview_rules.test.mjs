// The template preview's placeholder rules: which names a body uses (once each, in order of first
// use, spaces inside the braces ignored) and which label a chip shows.
import test from 'node:test';
import assert from 'node:assert/strict';
import { placeholderLabel, placeholderNames } from '../../../ui/js/workspaces/template-dialog.js';

test('placeholder names of a body', () => {
  const cases = [
    ['', []],
    ['no fields here', []],
    ['# {{name}}\n\n{{ flag }} and {{name}} again', ['name', 'flag']],
    ['{{a}}{{b}}{{a}}', ['a', 'b']],
    ['{{}} and {{ }} and {single} are not fields', []],
    ['{{出发港}} 与 {{ship name}}', ['出发港', 'ship name']],
  ];
  for (const [body, names] of cases) assert.deepEqual(placeholderNames(body), names, body);
});

test('chip labels come from the detail fields', () => {
  const fields = [{ placeholder: 'name', label: 'Ship name' }, { placeholder: '{{port}}', label: 'Port' }, { placeholder: 'empty', label: '' }];
  assert.equal(placeholderLabel('name', fields), 'Ship name');
  assert.equal(placeholderLabel('port', fields), 'Port');
  assert.equal(placeholderLabel('empty', fields), null);
  assert.equal(placeholderLabel('flag', fields), null);
  assert.equal(placeholderLabel('name', undefined), null);
});
