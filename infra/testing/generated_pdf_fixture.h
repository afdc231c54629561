// Test support: small PDFs written in the test, with a real cross-reference table, for hostile
// shapes that must stay out of the repository as files (content streams that unfold to
// megabytes, trees of thousands of pages).
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "infra/parser/parsed_document.h"
#include "infra/testing/pdf_deflate_fixture.h"

namespace lorvex::parser::pdf {

inline std::string repeated_text(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// A classic file whose objects are numbered from 1 in order (`objects[i]` is the text between
// "obj" and "endobj" of object i + 1); object 1 is the catalog named by the trailer.
inline std::string pdf_file_of_objects(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

inline std::string pdf_stream_object(const std::string& dict_extra, const std::string& data) {
  return "<< /Length " + std::to_string(data.size()) + dict_extra + " >>\nstream\n" + data +
         "\nendstream";
}

// One page (Helvetica as /F1) whose content stream is `content`, compressed `compressions`
// times over with a FlateDecode filter for each.
inline std::string single_page_pdf(const std::string& content, int compressions) {
  std::string data = content;
  std::string filters;
  for (int i = 0; i < compressions; ++i) {
    data = deflate_bytes(data);
    filters += " /FlateDecode";
  }
  const std::string dict = compressions == 0 ? "" : " /Filter [" + filters + " ]";
  return pdf_file_of_objects({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> "
      ">> /Contents 4 0 R >>",
      pdf_stream_object(dict, data),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  });
}

// A flat page tree: one node whose kids are the pages, page i (from 1) drawn by the content
// stream `contents[i - 1]` with Helvetica as /F1.
inline std::string page_tree_pdf(const std::vector<std::string>& contents) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (const std::string& content : contents) {
    const std::size_t page = objects.size() + 1;
    kids += std::to_string(page) + " 0 R ";
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
        "<< /F1 3 0 R >> >> /Contents " +
        std::to_string(page + 1) + " 0 R >>");
    objects.push_back(pdf_stream_object("", content));
  }
  objects[1] =
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>";
  return pdf_file_of_objects(objects);
}

// A flat page tree of `pages` pages, page i (from 1) showing the line "Sheet i of the tree".
inline std::string wide_page_tree_pdf(std::size_t pages) {
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < pages; ++i) {
    contents.push_back("BT /F1 12 Tf 72 700 Td (Sheet " + std::to_string(i + 1) +
                       " of the tree) Tj ET");
  }
  return page_tree_pdf(contents);
}

// Where two parse results differ, in words; empty when they are the same (documents field by
// field, rejections by kind and detail).
inline std::string first_difference(const ParseResult& a, const ParseResult& b) {
  if (a.has_value() != b.has_value()) return "one parse failed, the other did not";
  if (!a) {
    if (a.error().kind != b.error().kind || a.error().detail != b.error().detail) {
      return "rejections differ: " + a.error().detail + " / " + b.error().detail;
    }
    return "";
  }
  if (a->title != b->title) return "titles differ";
  if (a->markdown != b->markdown) return "Markdown differs";
  if (a->warnings != b->warnings) return "warnings differ";
  if (a->pending_ocr != b->pending_ocr) return "pending OCR differs";
  if (a->assets.size() != b->assets.size()) return "asset counts differ";
  if (*a->outline != *b->outline) return "outlines differ";
  if (*a->structure != *b->structure) return "structures differ";
  if (*a->source_location != *b->source_location) return "locations differ";
  return "";
}

}  // namespace lorvex::parser::pdf
