// The page test host: the real page and the real back end for browser tests, without a window.
//
// It serves the asset table on 127.0.0.1 exactly as the window serves it (the page origin: every
// response carries the content security policy; brotli bodies when the browser accepts them) and,
// on a second port the page cannot reach (another origin, so its policy refuses it), a control
// channel for the test runner:
//   POST /invoke   {cmd, args, window?}  a call of the page: the permission table, then the real
//                                        dispatcher (or the shell's window and event operations)
//   POST /dialog   {answer: [paths] | null}  the answer of the next native file dialog
//   POST /hold     {cmd}   hold the reply of the next call of cmd (it has run) until /release
//   POST /release  {cmd}
//   GET  /held     {waiting, released}: counts of held replies
//   GET  /events?after=N  events emitted since index N (waits up to 10 s for one)
//   POST /emit     {name, payload}  emit an event from the back end
//   GET  /bridge.js  the script the window injects before the page's own
//   GET  /record   the window operations the page asked for, the dialogs it opened
// It prints "READY <page port> <control port> <app home>" and runs until its standard input
// closes (the runner ended) or POST /quit.
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "gui/app_context.h"
#include "gui/assets/page_assets.h"
#include "gui/command_permissions.h"
#include "gui/testing/headless_driver.h"
#include "testing/http_server.h"

namespace {

using json = nlohmann::json;
using lorvex::testing::HeaderList;
using lorvex::testing::HttpResponseWriter;
using lorvex::testing::HttpServer;
using lorvex::testing::RecordedRequest;

struct HostState {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> holds;  // command -> replies still to hold
  std::map<std::string, bool> released;
  int waiting = 0;
  int released_count = 0;
  json window_ops = json::array();
  std::atomic<bool> quit{false};
};

json parse_body(const RecordedRequest& request) {
  json body = json::parse(request.body, nullptr, false);
  return body.is_discarded() ? json::object() : body;
}

void reply_json(HttpResponseWriter& out, const json& value, int status = 200) {
  out.reply(status, value.dump(-1, ' ', false, json::error_handler_t::replace),
            {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}});
}

void serve_page(const RecordedRequest& request, HttpResponseWriter& out) {
  const std::string csp(lorvex::gui::kContentSecurityPolicy);
  auto asset = lorvex::gui::find_page_asset(request.target);
  if (request.method != "GET" || !asset) {
    out.reply(404, "not found", {{"Content-Security-Policy", csp}});
    return;
  }
  HeaderList headers{{"Content-Type", std::string(asset->mime)},
                     {"Content-Security-Policy", csp},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Cache-Control", "no-store"}};
  const auto accept = request.header("Accept-Encoding").value_or("");
  if (accept.find("br") != std::string::npos) {
    headers.emplace_back("Content-Encoding", "br");
    out.reply(200, asset->brotli, headers);
    return;
  }
  auto body = lorvex::gui::decompress_page_asset(*asset);
  if (!body) {
    out.reply(500, body.error());
    return;
  }
  out.reply(200, *body, headers);
}

json window_operation(HostState& host, const std::string& name, const json& args) {
  std::lock_guard lock(host.mutex);
  host.window_ops.push_back(json{{"op", name}, {"args", args}});
  if (name == "plugin:window|is_maximized" || name == "plugin:window|is_fullscreen") {
    return json(false);
  }
  return json(nullptr);
}

void invoke(HostState& host, lorvex::gui::testing::HeadlessDriver& driver, const json& body,
            HttpResponseWriter& out) {
  const std::string cmd = body.value("cmd", "");
  const json args =
      body.contains("args") && body["args"].is_object() ? body["args"] : json::object();
  const std::string window = body.value("window", "main");
  std::string envelope;
  if (cmd.starts_with("plugin:")) {
    if (!lorvex::gui::permission_table().check(cmd, window, window, true)) {
      envelope =
          lorvex::gui::rejected_envelope_text(json("Command " + cmd + " not allowed by ACL"));
    } else {
      envelope = lorvex::gui::resolved_envelope_text(window_operation(host, cmd, args));
    }
  } else {
    auto result = driver.call(cmd, args, window);
    envelope = result.ok ? lorvex::gui::resolved_envelope_text(result.value)
                         : lorvex::gui::rejected_envelope_text(result.value);
  }
  {
    std::unique_lock lock(host.mutex);
    auto it = host.holds.find(cmd);
    if (it != host.holds.end() && it->second > 0) {
      --it->second;
      ++host.waiting;
      host.changed.notify_all();
      host.changed.wait(lock, [&] { return host.released[cmd] || host.quit.load(); });
      host.released[cmd] = false;
      --host.waiting;
      ++host.released_count;
      host.changed.notify_all();
    }
  }
  out.reply(200, envelope, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}});
}

}  // namespace

int main() {
  lorvex::gui::testing::HeadlessDriver driver;
  HostState host;
  HttpServer page(serve_page);
  HttpServer control([&](const RecordedRequest& request, HttpResponseWriter& out) {
    const std::string& t = request.target;
    if (t == "/invoke") {
      invoke(host, driver, parse_body(request), out);
    } else if (t == "/dialog") {
      const json body = parse_body(request);
      lorvex::gui::DialogAnswer answer;
      if (body.contains("answer") && body["answer"].is_array()) {
        answer = body["answer"].get<std::vector<std::string>>();
      }
      driver.shell().queue_dialog_answer(answer);
      reply_json(out, json(true));
    } else if (t == "/hold" || t == "/release") {
      const std::string cmd = parse_body(request).value("cmd", "");
      std::lock_guard lock(host.mutex);
      if (t == "/hold") {
        ++host.holds[cmd];
      } else {
        host.released[cmd] = true;
      }
      host.changed.notify_all();
      reply_json(out, json(true));
    } else if (t == "/held") {
      std::lock_guard lock(host.mutex);
      reply_json(out, json{{"waiting", host.waiting}, {"released", host.released_count}});
    } else if (t.starts_with("/events")) {
      std::size_t after = 0;
      if (auto at = t.find("after="); at != std::string::npos) {
        std::from_chars(t.data() + at + 6, t.data() + t.size(), after);
      }
      json list = json::array();
      for (int i = 0; i < 100 && !host.quit.load(); ++i) {
        const auto events = driver.events();
        for (std::size_t n = after; n < events.size(); ++n) {
          list.push_back(
              json{{"index", n + 1}, {"name", events[n].name}, {"payload", events[n].payload}});
        }
        if (!list.empty()) break;
        std::unique_lock lock(host.mutex);
        host.changed.wait_for(lock, std::chrono::milliseconds(100));
      }
      reply_json(out, list);
    } else if (t == "/emit") {
      const json body = parse_body(request);
      driver.state().emit(body.value("name", ""),
                          body.contains("payload") ? body["payload"] : json());
      reply_json(out, json(true));
    } else if (t == "/bridge.js") {
      out.reply(200, lorvex::gui::bridge_script(), {{"Content-Type", "text/javascript"}});
    } else if (t == "/record") {
      json dialogs = json::array();
      for (const auto& d : driver.shell().dialog_requests()) {
        dialogs.push_back(json{{"kind", static_cast<int>(d.kind)}, {"title", d.title}});
      }
      std::lock_guard lock(host.mutex);
      reply_json(out, json{{"window", host.window_ops}, {"dialogs", dialogs}});
    } else if (t == "/quit") {
      host.quit = true;
      host.changed.notify_all();
      reply_json(out, json(true));
    } else {
      out.reply(404, "not found");
    }
  });
  std::printf("READY %u %u %s\n", static_cast<unsigned>(page.port()),
              static_cast<unsigned>(control.port()), driver.home().c_str());
  std::fflush(stdout);
  // Ends when the runner closes our input (it ended or died) or asks us to quit.
  std::thread stdin_watch([&] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    host.quit = true;
    host.changed.notify_all();
  });
  stdin_watch.detach();
  {
    std::unique_lock lock(host.mutex);
    host.changed.wait(lock, [&] { return host.quit.load(); });
  }
  std::fflush(nullptr);
  // The driver and servers go down in order: servers first (their handlers may hold calls).
  return 0;
}
