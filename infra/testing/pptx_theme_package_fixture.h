// Test helper: small PowerPoint-like packages holding a theme part and a slide master, for the
// template theme reader and the deck template store. Header-only (needs zlib); not used by the
// product code.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "infra/testing/office_package_builder.h"

namespace lorvex::parser::pptx::testkit {

// The ten slots with distinct colours, in the clrScheme order of real themes.
inline std::map<std::string, std::string> default_slots() {
  return {{"dk1", "000000"},     {"lt1", "FFFFFF"},     {"dk2", "1F3A5F"},
          {"lt2", "EEECE1"},     {"accent1", "4F81BD"}, {"accent2", "C0504D"},
          {"accent3", "9BBB59"}, {"accent4", "8064A2"}, {"accent5", "4BACC6"},
          {"accent6", "F79646"}};
}

// A theme part; each slot's colour is written as given (an empty text leaves the slot out).
inline std::string theme_xml(
    const std::map<std::string, std::string>& slots,
    std::string_view fonts =
        R"(<a:majorFont><a:latin typeface="Georgia"/><a:ea typeface="SimHei"/>)"
        R"(</a:majorFont><a:minorFont><a:latin typeface="Arial"/></a:minorFont>)") {
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="T">)"
      R"(<a:themeElements><a:clrScheme name="S">)";
  for (const char* slot : {"dk1", "lt1", "dk2", "lt2", "accent1", "accent2", "accent3", "accent4",
                           "accent5", "accent6"}) {
    auto it = slots.find(slot);
    if (it == slots.end() || it->second.empty()) continue;
    xml += std::string("<a:") + slot + ">";
    if (std::string_view(slot) == "dk1") {
      xml += R"(<a:sysClr val="windowText" lastClr=")" + it->second + R"("/>)";
    } else {
      xml += R"(<a:srgbClr val=")" + it->second + R"("/>)";
    }
    xml += std::string("</a:") + slot + ">";
  }
  xml += "</a:clrScheme><a:fontScheme name=\"F\">";
  xml += fonts;
  xml += "</a:fontScheme></a:themeElements></a:theme>";
  return xml;
}

inline std::string master_xml(std::string_view background) {
  return std::string(R"(<p:sldMaster xmlns:p="p" xmlns:a="a"><p:cSld><p:bg>)") +
         std::string(background) + "</p:bg></p:cSld></p:sldMaster>";
}

// A package with the theme, an optional master and a presentation part.
inline std::string theme_package(const std::string& theme,
                                 const std::string& master = master_xml(
                                     R"(<p:bgRef idx="1001"><a:schemeClr val="bg2"/></p:bgRef>)")) {
  office::testkit::PackageBuilder b;
  b.add("[Content_Types].xml", "<Types/>");
  b.add("ppt/presentation.xml", "<p:presentation xmlns:p=\"p\"/>");
  b.add("ppt/theme/theme1.xml", theme);
  if (!master.empty()) b.add("ppt/slideMasters/slideMaster1.xml", master);
  return b.build();
}

}  // namespace lorvex::parser::pptx::testkit
