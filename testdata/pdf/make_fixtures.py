#!/usr/bin/env python3
"""Writes the small PDF fixtures of the PDF tests into this folder.

Every file is produced by the tiny writer below (objects, a cross-reference table and a trailer),
except that the JPEG page images come from pdftoppm (poppler-utils) rendering one of our own
pages, and the two encrypted files from qpdf. Run it again after changing a fixture:

    python3 testdata/pdf/make_fixtures.py
"""
import os
import subprocess
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def stream(dict_text: bytes, data: bytes, flate: bool = False) -> bytes:
    if flate:
        data = zlib.compress(data)
        dict_text = dict_text + b" /Filter /FlateDecode"
    return b"<< " + dict_text + b" /Length %d >>\nstream\n" % len(data) + data + b"\nendstream"


def write_pdf(objects, root=1, info=None, broken_xref=False, header=b"%PDF-1.4"):
    """objects: list of bodies; object i+1 holds objects[i]."""
    out = bytearray(header + b"\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
    xref_at = len(out)
    out += b"xref\n0 %d\n" % (len(objects) + 1)
    out += b"0000000000 65535 f \n"
    for off in offsets:
        if broken_xref:
            off = off * 3 + 1234  # every offset points somewhere wrong
        out += b"%010d 00000 n \n" % off
    trailer = b"<< /Size %d /Root %d 0 R" % (len(objects) + 1, root)
    if info:
        trailer += b" /Info %d 0 R" % info
    out += b"trailer\n" + trailer + b" >>\nstartxref\n%d\n%%%%EOF\n" % (
        xref_at + (9999 if broken_xref else 0))
    return bytes(out)


def text_pdf(pages, title=b"Quarterly Report", broken_xref=False):
    """Pages of Helvetica text; each page is a list of lines."""
    objs = [None, None, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    kids = []
    for lines in pages:
        ops = b"BT /F1 12 Tf 72 720 Td "
        for n, line in enumerate(lines):
            if n:
                ops += b"0 -16 Td "
            ops += b"(" + line + b") Tj "
        ops += b"ET"
        objs.append(stream(b"", ops, flate=True))
        content = len(objs)
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R >>"
                    % content)
        kids.append(len(objs))
    objs[0] = b"<< /Type /Catalog /Pages 2 0 R >>"
    objs[1] = (b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) +
               b"] /Count %d /Resources << /Font << /F1 3 0 R >> >> >>" % len(kids))
    objs.append(b"<< /Title (" + title + b") /Producer (lorvex fixtures) >>")
    return write_pdf(objs, info=len(objs), broken_xref=broken_xref)


def to_unicode_cmap(chars):
    lines = [b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap",
             b"/CMapName /Adobe-Identity-UCS def /CMapType 2 def",
             b"1 begincodespacerange <0000> <FFFF> endcodespacerange",
             b"%d beginbfchar" % len(chars)]
    for ch in chars:
        code = b"%04X" % ord(ch)
        lines.append(b"<" + code + b"> <" + code + b">")
    lines += [b"endbfchar", b"endcmap CMapName currentdict /CMap defineresource pop end end"]
    return b"\n".join(lines)


def cjk_pdf(text, base_font, ordering, encoding):
    """One page of non-embedded CID text (two-byte UCS-2 codes) with a ToUnicode map."""
    hex_text = "".join("%04X" % ord(c) for c in text).encode()
    content = b"BT /F1 28 Tf 72 700 Td <" + hex_text + b"> Tj ET"
    objs = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
        b" /Resources << /Font << /F1 5 0 R >> >> >>",
        stream(b"", content, flate=True),
        b"<< /Type /Font /Subtype /Type0 /BaseFont /" + base_font + b" /Encoding /" + encoding +
        b" /DescendantFonts [6 0 R] /ToUnicode 8 0 R >>",
        b"<< /Type /Font /Subtype /CIDFontType0 /BaseFont /" + base_font +
        b" /CIDSystemInfo << /Registry (Adobe) /Ordering (" + ordering + b") /Supplement 2 >>"
        b" /FontDescriptor 7 0 R /DW 1000 >>",
        b"<< /Type /FontDescriptor /FontName /" + base_font + b" /Flags 6"
        b" /FontBBox [0 -200 1000 900] /ItalicAngle 0 /Ascent 880 /Descent -120"
        b" /CapHeight 880 /StemV 93 >>",
        stream(b"", to_unicode_cmap(sorted(set(text))), flate=True),
    ]
    return write_pdf(objs)


def jpeg_of(pdf_bytes, resolution):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.pdf")
        with open(src, "wb") as f:
            f.write(pdf_bytes)
        subprocess.run(["pdftoppm", "-jpeg", "-r", str(resolution), "-singlefile", src,
                        os.path.join(tmp, "out")], check=True)
        with open(os.path.join(tmp, "out.jpg"), "rb") as f:
            return f.read()


def jpeg_size(data):
    i = 2
    while i < len(data):
        marker = data[i + 1]
        length = int.from_bytes(data[i + 2:i + 4], "big")
        if marker in (0xC0, 0xC1, 0xC2):
            return int.from_bytes(data[i + 7:i + 9], "big"), int.from_bytes(data[i + 5:i + 7], "big")
        i += 2 + length
    raise ValueError("no frame header")


def scanned_pdf(jpegs):
    """One page per JPEG, the image drawn over the whole page; no text at all."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None]
    kids = []
    for data in jpegs:
        w, h = jpeg_size(data)
        objs.append(stream(b"/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace "
                           b"/DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode" % (w, h), data))
        image = len(objs)
        objs.append(stream(b"", b"q 612 0 0 792 0 0 cm /Im0 Do Q"))
        content = len(objs)
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %d 0 R"
                    b" /Resources << /XObject << /Im0 %d 0 R >> >> >>" % (content, image))
        kids.append(len(objs))
    objs[1] = (b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) +
               b"] /Count %d >>" % len(kids))
    return write_pdf(objs)


def gray_rotated_pdf():
    """A 4x3 gray image, Flate samples, on a page turned by 90 degrees."""
    samples = bytes([0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110])
    objs = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Rotate 90 /Contents 4 0 R"
        b" /Resources << /XObject << /Im0 5 0 R >> >> >>",
        stream(b"", b"q 400 0 0 300 0 0 cm /Im0 Do Q"),
        stream(b"/Type /XObject /Subtype /Image /Width 4 /Height 3 /ColorSpace /DeviceGray"
               b" /BitsPerComponent 8", samples, flate=True),
    ]
    return write_pdf(objs)


def render_sizes_pdf():
    """Pages whose boxes and rotation exercise the pixel-size rules."""
    boxes = [
        b"/MediaBox [0 0 612 792] /Rotate 270",
        b"/MediaBox [0 0 3000 1]",
        b"/MediaBox [0 0 612 792] /CropBox [700 800 900 1000]",
        b"/MediaBox [0 0 100 100]",
        b"/MediaBox [0 0 595.2756 841.8898]",
    ]
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None]
    kids = []
    for box in boxes:
        objs.append(stream(b"", b""))
        content = len(objs)
        objs.append(b"<< /Type /Page /Parent 2 0 R " + box + b" /Contents %d 0 R >>" % content)
        kids.append(len(objs))
    objs[1] = (b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) +
               b"] /Count %d >>" % len(kids))
    return write_pdf(objs)


def annotations_pdf():
    """Blank pages with one square annotation each: a black appearance state "On" and a white
    "Off"; page 1 selects "On" with /AS, page 2 has no /AS, page 3's annotation is hidden."""
    on = stream(b"/Type /XObject /Subtype /Form /BBox [0 0 100 100]", b"0 g 0 0 100 100 re f")
    off = stream(b"/Type /XObject /Subtype /Form /BBox [0 0 100 100]", b"1 g 0 0 100 100 re f")
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", None, on, off]
    kids = []
    for extra in (b"/AS /On", b"", b"/AS /On /F 2"):
        objs.append(b"<< /Type /Annot /Subtype /Square /Rect [100 100 300 300] " + extra +
                    b" /AP << /N << /On 3 0 R /Off 4 0 R >> >> >>")
        annot = len(objs)
        objs.append(stream(b"", b""))
        content = len(objs)
        objs.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 400] /Contents %d 0 R"
                    b" /Annots [%d 0 R] >>" % (content, annot))
        kids.append(len(objs))
    objs[1] = (b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) +
               b"] /Count %d >>" % len(kids))
    return write_pdf(objs)


def no_pages_pdf():
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [] /Count 0 >>"]
    return write_pdf(objs, header=b"%PDF-1.7")


def save(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def main():
    two_pages = text_pdf([[b"Hello World", b"Second line of page one"],
                          [b"Page two has text too", b"and a closing line"]])
    save("text_two_pages.pdf", two_pages)
    save("text_three_pages.pdf", text_pdf([[b"First page"], [b"Second page"], [b"Third page"]]))
    save("broken_xref.pdf", text_pdf([[b"Objects intact"], [b"but the offsets lie"]],
                                     broken_xref=True))
    save("cjk_gb1.pdf", cjk_pdf("中文文本测试", b"STSong-Light", b"GB1", b"UniGB-UCS2-H"))
    save("cjk_japan1.pdf", cjk_pdf("日本語の文章", b"KozMinPro-Regular", b"Japan1",
                                   b"UniJIS-UCS2-H"))
    page_one = jpeg_of(text_pdf([[b"Scanned page one"]]), 20)
    page_two = jpeg_of(text_pdf([[b"Scanned page two"]]), 30)
    save("scanned_jpeg.pdf", scanned_pdf([page_one, page_two]))
    save("scanned_gray_rotated.pdf", gray_rotated_pdf())
    save("render_sizes.pdf", render_sizes_pdf())
    save("annotations.pdf", annotations_pdf())
    save("no_pages.pdf", no_pages_pdf())
    src = os.path.join(HERE, "text_two_pages.pdf")
    subprocess.run(["qpdf", "--object-streams=disable", "--encrypt", "secret", "owner", "128",
                    "--use-aes=y", "--", src, os.path.join(HERE, "encrypted_password.pdf")],
                   check=True)
    subprocess.run(["qpdf", "--object-streams=disable", "--encrypt", "", "owner", "128",
                    "--use-aes=y", "--", src, os.path.join(HERE, "encrypted_empty_user.pdf")],
                   check=True)


if __name__ == "__main__":
    main()
