// The fixed description of the desktop program that the window is built from: its identity, its
// one window "main", the content-security policy of every page it serves, the provider of the
// page files (embedded at build time), the script injected before the page's own, and the
// command permission table. Nothing in it is read from a file or a setting, and nothing changes
// while the program runs.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lorvex::gui {

struct CommandPermissionTable;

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
  bool resizable = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
};

struct PageFile {
  std::string mime;
  std::string body;
};

// Where the page's files come from: the body and MIME type of the file at a path below the page
// origin ("/" is the start page), or nothing when there is no such file.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual std::optional<PageFile> get(std::string_view path) const = 0;
};

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
};

struct AppContext {
  std::string product_name = "LorVEX";
  std::string version;
  SemanticVersion semantic_version;
  std::string identifier;
  std::string program_name = "lorvex-gui";
  WindowSettings main_window;
  std::string content_security_policy;
  std::string page_folder = "ui";
  std::shared_ptr<const AssetProvider> assets;
  const CommandPermissionTable* permissions = nullptr;
};

// Builds the context (on the caller's thread), keeping the given page files.
AppContext generated_context(std::shared_ptr<const AssetProvider> assets);

// The script injected into the page before its own scripts: the global `__LORVEX__` object with
// `core.invoke(command, args)` (a promise resolved with the result or rejected with the error
// record or text), `event.listen(name, handler)` / `event.unlisten`, and `window` with the
// current window's operations and its close-request hook. It reaches the program through
// `window.webkit.messageHandlers.lorvex.postMessage(text)`, which answers with a JSON text
// {ok, value} or {ok: false, error}; events arrive through `__LORVEX_EMIT__(name, payload)`.
// The text a call of the page is resolved with, which the bridge script reads: {"ok": true,
// "value": ...}; a binary result travels as standard padded Base64 in "bytes" (the webview's reply
// channel and the test runner's binding both carry JSON-like values only), and the bridge hands
// the page an ArrayBuffer.
std::string resolved_envelope_text(const nlohmann::json& value);
// The text a call is rejected with: {"ok": false, "error": ...}.
std::string rejected_envelope_text(const nlohmann::json& error);
std::string_view bridge_script();

// The event the window sends the page when the user asks to close it (the page decides).
inline constexpr std::string_view kCloseRequestedEvent = "lorvex-window://close-requested";
// The window's file drag-and-drop events: {type: "enter" | "over" | "leave" | "drop", paths:
// [absolute local paths], position: {x, y} in physical pixels of the view}; "leave" carries no
// paths. Files reach the page as paths, never as browser drops with their contents.
inline constexpr std::string_view kDragDropEvent = "lorvex-window://drag-drop";

// HTML with &, <, >, " and ' escaped.
std::string escape_html(std::string_view text);

}  // namespace lorvex::gui
