#!/usr/bin/python3
"""Writes the small Office fixtures of the parser tests into this folder.

Run once with Debian's python3-docx and python3-openpyxl (/usr/bin/python3); the outputs are
committed, so the tests need neither. PowerPoint packages are written by hand with zipfile, since
Debian has no python3-pptx. Every output is deterministic (fixed timestamps), so re-running the
script changes nothing unless the script itself changed.
"""
import datetime
import io
import os
import re
import struct
import zipfile
import zlib

import docx
from docx.enum.style import WD_STYLE_TYPE
from docx.shared import Pt
import openpyxl

HERE = os.path.dirname(os.path.abspath(__file__))
STAMP = (2024, 1, 1, 0, 0, 0)


def png_bytes(width=2, height=2):
    """A valid tiny PNG (grey pixels)."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + b"\x80" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def normalise_zip(data):
    """Rewrites a package with fixed timestamps and stable entry order."""
    src = zipfile.ZipFile(io.BytesIO(data))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            body = src.read(info.filename)
            if info.filename == "docProps/core.xml":
                body = re.sub(rb"<dcterms:(created|modified)[^>]*>[^<]*</dcterms:\1>", b"", body)
            entry = zipfile.ZipInfo(info.filename, STAMP)
            entry.compress_type = zipfile.ZIP_DEFLATED
            dst.writestr(entry, body)
    return out.getvalue()


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def make_docx():
    d = docx.Document()
    d.core_properties.title = ""
    code = d.styles.add_style("Source Code", WD_STYLE_TYPE.PARAGRAPH)
    code.font.name = "Courier New"
    d.add_paragraph("Design Notes", style="Title")
    d.add_heading("Overview", level=1)
    d.add_paragraph("Lorvex keeps every edit as an immutable version.")
    d.add_paragraph("First point", style="List Bullet")
    d.add_paragraph("Second point", style="List Number")
    d.add_heading("Code", level=2)
    d.add_paragraph("def add(a, b):", style="Source Code")
    d.add_paragraph("    return a + b", style="Source Code")
    p = d.add_paragraph()
    run = p.add_run("print(add(1, 2))")
    run.font.name = "Consolas"
    d.add_heading("Table", level=2)
    t = d.add_table(rows=3, cols=3)
    for r, row in enumerate([["Region", "Q1", "Q2"], ["East", "10", "12"], ["West", "7", "9"]]):
        for c, value in enumerate(row):
            t.cell(r, c).text = value
    merged = t.cell(2, 1).merge(t.cell(2, 2))
    merged.text = "n/a"
    d.add_heading("\u4e2d\u6587\u90e8\u5206", level=2)
    d.add_paragraph("\u77e5\u8bc6\u5e93\u7684\u6bcf\u4e00\u6b21\u4fee\u6539\u90fd\u4f1a\u4fdd\u7559\u3002")
    d.add_picture(io.BytesIO(png_bytes()))
    d.paragraphs[-1].runs[0]._r.xpath(".//wp:docPr")[0].set("descr", "Grey square")
    d.add_paragraph("The end.")
    buf = io.BytesIO()
    d.save(buf)
    write("notes.docx", normalise_zip(buf.getvalue()))


def make_xlsx():
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Data"
    ws.append(["Quarterly sales", None, None, None, None])
    ws.append(["Region", "Date", "Units", "Price", "Share"])
    rows = [["East", datetime.date(2024, 3, 15), 12, 2.5, 0.125],
            ["West", datetime.date(2024, 6, 30), 7, 3.75, 0.5],
            ["Hidden", datetime.date(2024, 1, 1), 1, 1, 0.01],
            ["\u5317\u533a", datetime.date(2023, 12, 31), 30, 0.1, 0.375]]
    for r in rows:
        ws.append(r)
    for row in range(3, 7):
        ws.cell(row=row, column=2).number_format = "yyyy-mm-dd"
        ws.cell(row=row, column=5).number_format = "0.0%"
    ws.row_dimensions[5].hidden = True
    ws["F2"] = "Total"
    for row in range(3, 7):
        ws.cell(row=row, column=6).value = "=C%d*D%d" % (row, row)
    merged = wb.create_sheet("Merged")
    merged.append(["Team", "Member"])
    merged.append(["Core", "Ann"])
    merged.append([None, "Bo"])
    merged.append(["Docs", "Cy"])
    merged.merge_cells("A2:A3")
    secret = wb.create_sheet("Secret")
    secret.append(["not shown"])
    secret.sheet_state = "hidden"
    buf = io.BytesIO()
    wb.save(buf)
    data = buf.getvalue()
    # openpyxl writes formulas without cached values; put the values a spreadsheet program would
    # have saved, so the fixture has formulas with cached results.
    src = zipfile.ZipFile(io.BytesIO(data))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            body = src.read(info.filename)
            if info.filename == "xl/worksheets/sheet1.xml":
                body = re.sub(rb'(<c r="F(\d)"[^>]*>)<f>([^<]*)</f>(<v\s*/>|<v></v>)?',
                              lambda m: m.group(1) + b"<f>" + m.group(3) + b"</f><v>" +
                              repr(rows[int(m.group(2)) - 3][2] * rows[int(m.group(2)) - 3][3]).encode() + b"</v>",
                              body)
            entry = zipfile.ZipInfo(info.filename, STAMP)
            entry.compress_type = zipfile.ZIP_DEFLATED
            dst.writestr(entry, body)
    write("sales.xlsx", normalise_zip(out.getvalue()))


def make_pptx():
    ns = ('xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
          'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" '
          'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"')

    def text_shape(paragraphs):
        ps = "".join('<a:p><a:r><a:rPr lang="en-US"/><a:t>%s</a:t></a:r></a:p>' % t for t in paragraphs)
        return '<p:sp><p:nvSpPr><p:cNvPr id="2" name="Text"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/>%s</p:txBody></p:sp>' % ps

    def slide(shapes):
        return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<p:sld %s><p:cSld><p:spTree>'
                '<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>%s'
                '</p:spTree></p:cSld></p:sld>' % (ns, shapes))

    picture = ('<p:pic><p:nvPicPr><p:cNvPr id="3" name="Picture 2" descr="Architecture diagram"/>'
               '<p:cNvPicPr/><p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed="rId2"/></p:blipFill>'
               '<p:spPr/></p:pic>')
    table = ('<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="4" name="Table"/><p:cNvGraphicFramePr/><p:nvPr/>'
             '</p:nvGraphicFramePr><p:xfrm/><a:graphic><a:graphicData><a:tbl>'
             '<a:tr><a:tc><a:txBody><a:p><a:r><a:t>Metric</a:t></a:r></a:p></a:txBody></a:tc>'
             '<a:tc><a:txBody><a:p><a:r><a:t>Value</a:t></a:r></a:p></a:txBody></a:tc></a:tr>'
             '</a:tbl></a:graphicData></a:graphic></p:graphicFrame>')
    parts = {
        "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
        "_rels/.rels": '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>',
        "docProps/core.xml": ('<?xml version="1.0"?><cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
                              'xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Roadmap 2024</dc:title></cp:coreProperties>'),
        "ppt/presentation.xml": '<?xml version="1.0"?><p:presentation %s><p:sldIdLst/></p:presentation>' % ns,
        "ppt/slides/slide10.xml": slide(text_shape(["Next steps", "Ship the importer"])),
        "ppt/slides/slide1.xml": slide(text_shape(["Roadmap", "Import &amp; index", "Grounded answers"])),
        "ppt/slides/slide2.xml": slide(text_shape(["Architecture"]) + picture + table),
        "ppt/slides/_rels/slide2.xml.rels": ('<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                                             '<Relationship Id="rId2" Type="image" Target="../media/image1.png"/></Relationships>'),
        "ppt/slides/slide3.xml": slide(text_shape(["\u77e5\u8bc6\u5e93", "\u5f15\u7528\u4e0e\u5de5\u5177"])),
        "ppt/media/image1.png": png_bytes(),
        "ppt/media/unused.png": png_bytes(1, 1),
    }
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, body in parts.items():
            entry = zipfile.ZipInfo(name, STAMP)
            entry.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(entry, body if isinstance(body, bytes) else body.encode("utf-8"))
    write("roadmap.pptx", out.getvalue())


def make_image():
    write("square.png", png_bytes())


if __name__ == "__main__":
    make_docx()
    make_xlsx()
    make_pptx()
    make_image()
