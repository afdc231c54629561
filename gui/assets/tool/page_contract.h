// The page's side of the command and event lists: ui/js/generated/commands.js, the module that
// gives the page one method per desktop command and the names of the back end's events
// (`LorvexEvents`), rendered from the command table (gui/command_list.def) and the event list
// (gui/event_list.def).
//
// The file is kept in the source tree, so the page (plain ES modules, no build step) and its
// module tests read it as they read every other page file; the build (page_contract_main.cpp,
// run before the page is packed) and the tests refuse a copy that differs from a fresh
// rendering. `cmake --build --preset dev --target page_contract` writes a fresh one.
#pragma once

#include <string>
#include <string_view>

namespace lorvex::gui {

// Where the file lives, relative to the repository root.
inline constexpr std::string_view kPageContractPath = "ui/js/generated/commands.js";

// The whole module text.
std::string page_contract_js();

// The method name of a command: its snake_case name in camelCase ("docs_view" -> "docsView").
std::string command_method_name(std::string_view command);

// The page's key of an event: its id with a lower-case first letter ("ChatDone" -> "chatDone").
std::string event_page_key(std::string_view event_id);

}  // namespace lorvex::gui
