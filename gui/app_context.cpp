// The application context and the page files: see app_context.h.
#include "gui/app_context.h"

#include <nlohmann/json.hpp>

#include "core/helpers/base64.h"
#include "gui/command_permissions.h"
#include "gui/program_info.h"

namespace lorvex::gui {

// Gathers what the window is built from and the text that passes between the program and its page.
// The injected script and the two envelope builders form one protocol: the script posts a command,
// parses the JSON reply, and resolves or throws according to "ok", so a key renamed on one side
// must be renamed on the other. The functions keep no state between calls.
AppContext generated_context(std::shared_ptr<const AssetProvider> assets) {
  AppContext c;
  c.version = std::string(kProgramVersion);
  // Written out by hand, apart from kProgramVersion, so a version change has to touch both.
  c.semantic_version = {0, 1, 1};
  c.identifier = std::string(kAppIdentifier);
  c.content_security_policy = std::string(kContentSecurityPolicy);
  c.assets = std::move(assets);
  // The context holds a plain pointer and doesn't own the table, which must outlive every copy of
  // the context.
  c.permissions = &permission_table();
  return c;
}

// Works in a single pass, so the ampersand of an inserted entity is not escaped again: a<b&c
// becomes a&lt;b&amp;c. Bytes of multi-byte UTF-8 characters match no case and pass through
// unchanged.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

std::string_view bridge_script() {
  // Two adjacent raw literals that join into one script. The seam falls inside the quoted
  // close-requested event name, so nothing may be inserted there. In the script, listen registers
  // a handler only after its command succeeds, so a rejected call leaves none behind. The emit
  // function walks a copy of the handlers, which lets one unlisten during delivery, and an
  // exception from one doesn't stop the rest.
  return R"JS((() => {
  if (window.__LORVEX__) return;
  const post = (message) =>
    window.webkit.messageHandlers.lorvex.postMessage(JSON.stringify(message));
  const fromBase64 = (b64) => {
    const bin = atob(b64);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out.buffer;
  };
  const invoke = async (command, args) => {
    const text = await post({ cmd: command, args: args ?? {} });
    const reply = JSON.parse(text);
    // A command that answers raw bytes resolves with an ArrayBuffer.
    if (reply.ok && typeof reply.bytes === 'string') return fromBase64(reply.bytes);
    if (reply.ok) return reply.value;
    throw reply.error;
  };
  const listeners = new Map();
  let next = 1;
  const unlisten = async (event, id) => {
    const set = listeners.get(event);
    if (!set || !set.delete(id)) return;
    if (set.size === 0) listeners.delete(event);
    await invoke('plugin:event|unlisten', { event, eventId: id });
  };
  const listen = async (event, handler) => {
    const id = next++;
    await invoke('plugin:event|listen', { event, eventId: id });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => unlisten(event, id);
  };
  const op = (name) => (args) => invoke('plugin:window|' + name, args ?? {});
  const current = Object.freeze({
    label: 'main',
    minimize: op('minimize'),
    maximize: op('maximize'),
    unmaximize: op('unmaximize'),
    toggleMaximize: op('toggle_maximize'),
    isMaximized: op('is_maximized'),
    isFullscreen: op('is_fullscreen'),
    setFullscreen: (value) => invoke('plugin:window|set_fullscreen', { value: !!value }),
    setTheme: (value) => invoke('plugin:window|set_theme', { value: value ?? null }),
    startDragging: op('start_dragging'),
    destroy: op('destroy'),
    // The window never closes by itself while a handler is registered: the page decides and
    // calls destroy.
    onCloseRequested: (handler) => listen(')JS"
         R"JS(lorvex-window://close-requested', (event) =>
      handler({ ...event, preventDefault() {} })),
    onResized: (handler) => listen('lorvex-window://resized', handler),
    onDragDropEvent: (handler) => listen('lorvex-window://drag-drop', handler),
  });
  const empty = Object.freeze({});
  Object.defineProperty(window, '__LORVEX__', {
    value: Object.freeze({
      app: empty, core: Object.freeze({ invoke }), dpi: empty,
      event: Object.freeze({ listen, unlisten }), image: empty, menu: empty, mocks: empty,
      path: empty, tray: empty, webview: empty,
      webviewWindow: Object.freeze({ getCurrentWebviewWindow: () => current }),
      window: Object.freeze({ getCurrentWindow: () => current }),
    }),
  });
  Object.defineProperty(window, '__LORVEX_EMIT__', {
    value: (name, payload) => {
      for (const handler of [...(listeners.get(name)?.values() ?? [])]) {
        try { handler({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
  });
})();
)JS";
}

std::string resolved_envelope_text(const nlohmann::json& value) {
  nlohmann::json envelope = {{"ok", true}};
  // Tested first because the JSON library would dump a binary value as an object with an array of
  // numbers. Bytes 1, 2, 3 give {"bytes":"AQID","ok":true} instead, and the script picks its
  // decoding by the presence of a "bytes" string.
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    envelope["bytes"] =
        helpers::base64_encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()),
                               helpers::Base64Alphabet::Standard, true);
  } else {
    envelope["value"] = value;
  }
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default would throw and leave
  // the call without this reply.
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string rejected_envelope_text(const nlohmann::json& error) {
  // The nested braces build an object because each inner list is a pair starting with a string.
  // The script throws the "error" value as parsed, so its shape reaches the page's catch
  // unchanged.
  return nlohmann::json{{"ok", false}, {"error", error}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lorvex::gui
