// The fixed description of the desktop program that the window is built from: its identity, its
// one window "main", the content-security policy of every page it serves, and the page files.
// Nothing in it is read from a file or a setting, and nothing changes while the program runs.
//
// The web interface itself comes with a later version: until then the page table holds one
// page, index.html, which says so in the current display language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::gui {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self'; connect-src "
    "'self'; img-src 'self' data: https:; media-src 'self' blob: https:; style-src 'self' "
    "'unsafe-inline'; form-action 'none'; base-uri 'self'; object-src 'none'; frame-ancestors "
    "'none'";

inline constexpr std::string_view kPageScheme = "lorvex";
inline constexpr std::string_view kPageOrigin = "lorvex://localhost";

struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "LorVEX";
  int width = 1200;
  int height = 800;
  int min_width = 960;
  int min_height = 640;
  bool decorations = false;
};

struct PageFile {
  std::string mime;
  std::string body;
};

struct AppContext {
  std::string product_name = "LorVEX";
  std::string version;
  std::string identifier;
  WindowSettings main_window;
  std::string content_security_policy;
};

// Builds the context (on the caller's thread).
AppContext generated_context();

// The page file served for a path below the page origin ("/" and "/index.html" are the start
// page), or nothing.
std::optional<PageFile> page_file(std::string_view path);

// The script injected into the page before its own scripts: the global `__LORVEX__` object with
// `core.invoke(command, args)` (a promise resolved with the result or rejected with the error
// record or text) and `event.listen(name, handler)` / unlisten.
std::string_view bridge_script();

// HTML with &, <, >, " and ' escaped.
std::string escape_html(std::string_view text);

}  // namespace lorvex::gui
