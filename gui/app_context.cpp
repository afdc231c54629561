// The application context and the page files: see app_context.h.
#include "gui/app_context.h"

#include "gui/program_info.h"
#include "infra/i18n/catalog.h"
#include "infra/i18n/language.h"

namespace lorvex::gui {

AppContext generated_context() {
  AppContext c;
  c.version = std::string(kProgramVersion);
  c.identifier = std::string(kAppIdentifier);
  c.content_security_policy = std::string(kContentSecurityPolicy);
  return c;
}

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

std::optional<PageFile> page_file(std::string_view path) {
  if (path != "/" && path != "/index.html" && path != "index.html") return std::nullopt;
  const std::string title = escape_html(i18n::message_text("gui.shell.placeholder_title"));
  const std::string text = escape_html(i18n::message_text("gui.shell.placeholder_text"));
  const std::string lang(i18n::current_ui_locale());
  PageFile page;
  page.mime = "text/html; charset=utf-8";
  page.body = "<!doctype html>\n<html lang=\"" + lang +
              "\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
              "</title>\n</head>\n<body style=\"font-family: sans-serif; display: flex; "
              "align-items: center; justify-content: center; height: 100vh; margin: 0;\">\n"
              "<main id=\"placeholder\"><h1>" +
              title + "</h1>\n<p>" + text + "</p></main>\n</body>\n</html>\n";
  return page;
}

std::string_view bridge_script() {
  return R"JS((() => {
  const listeners = new Map();
  let next = 1;
  const invoke = async (command, args) => {
    const text = await window.webkit.messageHandlers.lorvex.postMessage(
        JSON.stringify({ cmd: command, args: args ?? {} }));
    const reply = JSON.parse(text);
    if (reply.ok) return reply.value;
    throw reply.error;
  };
  const listen = async (name, handler) => {
    const id = next++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return () => { listeners.get(name)?.delete(id); };
  };
  Object.defineProperty(window, '__LORVEX__', {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
    }),
  });
  Object.defineProperty(window, '__LORVEX_EMIT__', {
    value: (name, payload) => {
      for (const handler of listeners.get(name)?.values() ?? []) {
        try { handler({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
  });
})();
)JS";
}

}  // namespace lorvex::gui
