// The page's command client and event names: see page_contract.h.
#include "gui/assets/tool/page_contract.h"

#include <cctype>

#include "gui/command_table.h"
#include "gui/events.h"

namespace lorvex::gui {
namespace {

constexpr std::size_t kLineLimit = 100;

std::string js_type(const ArgSpec& a) {
  switch (a.type) {
    case ArgType::text:
      return "string";
    case ArgType::boolean:
      return "boolean";
    case ArgType::integer:
    case ArgType::number:
      return "number";
    case ArgType::text_list:
      return "string[]";
    case ArgType::json:
      return "any";
  }
  return "any";
}

// `/** docs_view({ documentId: string, versionNo?: number }) */`
std::string doc_comment(const CommandSpec& c) {
  std::string out = "/** " + std::string(c.name) + "(";
  if (!c.args().empty()) {
    out += "{ ";
    bool first = true;
    for (const ArgSpec& a : c.args()) {
      if (!first) out += ", ";
      first = false;
      out += std::string(a.key) + (a.optional ? "?: " : ": ") + js_type(a);
    }
    out += " }";
  }
  out += ")";
  if (c.sync) out += ", answered synchronously";
  if (!c.built()) out += "; not built yet";
  return out + " */";
}

// `documentId: args?.documentId` / `versionNo: args?.versionNo ?? null`
std::string key_value(const ArgSpec& a) {
  std::string out = std::string(a.key) + ": args?." + std::string(a.key);
  if (a.optional) out += " ?? null";
  return out;
}

void append_method(std::string& out, const CommandSpec& c) {
  const std::string indent = "    ";
  out += indent + doc_comment(c) + "\n";
  const std::string head = indent + command_method_name(c.name) + ": (" +
                           (c.args().empty() ? "" : "args") + ") => invoke('" +
                           std::string(c.name) + "', {";
  if (c.args().empty()) {
    out += head + "}),\n";
    return;
  }
  std::string one_line = head + " ";
  bool first = true;
  for (const ArgSpec& a : c.args()) {
    if (!first) one_line += ", ";
    first = false;
    one_line += key_value(a);
  }
  one_line += " }),";
  if (one_line.size() <= kLineLimit) {
    out += one_line + "\n";
    return;
  }
  out += head + "\n";
  for (const ArgSpec& a : c.args()) out += indent + "  " + key_value(a) + ",\n";
  out += indent + "}),\n";
}

}  // namespace

std::string command_method_name(std::string_view command) {
  std::string out;
  bool upper = false;
  for (char ch : command) {
    if (ch == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch);
    upper = false;
  }
  return out;
}

std::string event_page_key(std::string_view event_id) {
  std::string out(event_id);
  if (!out.empty()) out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  return out;
}

std::string page_contract_js() {
  std::string out;
  out +=
      "// Generated from gui/command_list.def and gui/event_list.def by the build tool\n"
      "// gui/assets/tool/page_contract_main.cpp: do not edit. After changing either list, run\n"
      "// `cmake --build --preset dev --target page_contract`; the build and the tests refuse a\n"
      "// stale copy.\n"
      "\n"
      "// The back end's events by their page key.\n"
      "export const LorvexEvents = Object.freeze({\n";
  for (const AppEventName& e : kAppEvents) {
    out += "  " + event_page_key(e.id) + ": '" + std::string(e.name) + "',\n";
  }
  out +=
      "});\n"
      "\n"
      "// One method per desktop command, named after it in camelCase. Each takes one object with\n"
      "// the command's keys and hands `invoke(command, args)` exactly those keys, an optional "
      "one\n"
      "// that was left out as null; other keys are not sent.\n"
      "export function commandMethods(invoke) {\n"
      "  return {\n";
  bool first = true;
  CommandFamily family{};
  for (const CommandSpec& c : command_table()) {
    if (first || c.family != family) {
      if (!first) out += "\n";
      out += "    // " + std::string(command_family_name(c.family)) + "\n";
      family = c.family;
      first = false;
    }
    append_method(out, c);
  }
  out +=
      "  };\n"
      "}\n";
  return out;
}

}  // namespace lorvex::gui
