// Writes PowerPoint decks with pptxgenjs, a writer independent of the program's own, for the
// slide preview tests: `node make_decks.mjs <folder>` writes <folder>/mixed.pptx and prints a
// JSON summary of what each slide holds, which the tests compare with what the preview reads.
import fs from 'node:fs';
import path from 'node:path';
import PptxGenJS from 'pptxgenjs';

const out = process.argv[2];
if (!out) {
  console.error('usage: node make_decks.mjs <folder>');
  process.exit(2);
}

// A 4 x 2 PNG (RGBA, unfiltered), written by hand so the script needs no image library.
function tinyPng() {
  return 'image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAACCAYAAAB/qH1jAAAAEUlEQVR4nGP4z8Dwn4EBCQMA' +
    'LvQD/WMkpJAAAAAASUVORK5CYII=';
}

const pptx = new PptxGenJS();
pptx.layout = 'LAYOUT_WIDE';
pptx.title = 'Independent deck';

const s1 = pptx.addSlide();
s1.background = { color: 'F1F4F9' };
s1.addText('Quarterly review', { x: 0.5, y: 0.4, w: 8, h: 1, fontSize: 32, bold: true, color: '1F3A5F', fontFace: 'Arial' });
s1.addText([
  { text: 'First point', options: { bullet: true } },
  { text: 'Second point', options: { bullet: true, italic: true } },
], { x: 0.5, y: 1.6, w: 6, h: 2, fontSize: 18, color: '333333' });
s1.addShape(pptx.ShapeType.rect, { x: 9, y: 1, w: 2, h: 1, fill: { color: 'F28C28' } });
s1.addShape(pptx.ShapeType.ellipse, { x: 9, y: 3, w: 2, h: 2, fill: { color: '06B6D4' } });

const s2 = pptx.addSlide();
s2.addText('Regions', { x: 0.5, y: 0.3, w: 8, h: 0.8, fontSize: 28 });
s2.addTable([
  [{ text: 'Region', options: { bold: true, fill: { color: '1F3A5F' }, color: 'FFFFFF' } }, { text: 'Revenue' }],
  ['East', '1,200'],
  ['South', '980'],
], { x: 0.5, y: 1.4, w: 8, colW: [4, 4] });

const s3 = pptx.addSlide();
s3.addText('Revenue by quarter', { x: 0.5, y: 0.3, w: 8, h: 0.8, fontSize: 28 });
s3.addChart(pptx.ChartType.bar, [
  { name: 'Sales', labels: ['Q1', 'Q2', 'Q3'], values: [12, 18.5, 9] },
  { name: 'Costs', labels: ['Q1', 'Q2', 'Q3'], values: [8, 9, 7] },
], { x: 0.5, y: 1.2, w: 8, h: 4.5 });

const s4 = pptx.addSlide();
s4.addChart(pptx.ChartType.pie, [{ name: 'Share', labels: ['A', 'B', 'C'], values: [50, 30, 20] }],
  { x: 1, y: 1, w: 5, h: 5 });
s4.addImage({ data: tinyPng(), x: 7, y: 1, w: 4, h: 2 });

await pptx.writeFile({ fileName: path.join(out, 'mixed.pptx') });
const summary = {
  slides: [
    { texts: ['Quarterly review', 'First point', 'Second point'], background: '#F1F4F9', fills: ['#F28C28', '#06B6D4'] },
    { texts: ['Regions'], table: [['Region', 'Revenue'], ['East', '1,200'], ['South', '980']] },
    { texts: ['Revenue by quarter'], chart: { kind: 'bar', categories: ['Q1', 'Q2', 'Q3'], series: [[12, 18.5, 9], [8, 9, 7]] } },
    { chart: { kind: 'pie', categories: ['A', 'B', 'C'], series: [[50, 30, 20]] }, image: true },
  ],
};
fs.writeFileSync(path.join(out, 'mixed.json'), JSON.stringify(summary));
