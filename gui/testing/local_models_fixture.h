// Test support of the local model tasks: a file mirror on 127.0.0.1 that serves files by path
// with ranges (so downloads resume), and that can cut a body after some bytes or hold it open
// until released (so a test can cancel a download that is certainly running).
#pragma once

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/sha256.h"
#include "testing/http_server.h"

namespace lorvex::gui {

inline std::string patterned_bytes(std::size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13 + seed) % 26);
  return s;
}

struct MirrorHost {
  std::mutex mutex;
  std::map<std::string, std::string> files;
  std::string cut_path;                  // the body of this path breaks off ...
  std::optional<std::size_t> cut_after;  // ... after this many bytes, once
  std::string hold_path;                 // the body of this path stops after `hold_after` ...
  std::size_t hold_after = 0;
  bool released = false;  // ... until this is set

  void put(const std::string& path, std::string content) {
    std::lock_guard lock(mutex);
    files[path] = std::move(content);
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
  }

  lorvex::testing::HttpHandler handler() {
    return
        [this](const lorvex::testing::RecordedRequest& r, lorvex::testing::HttpResponseWriter& w) {
          std::string body;
          std::optional<std::size_t> cut;
          bool hold = false;
          std::size_t offset = 0;
          bool ranged = false;
          {
            std::lock_guard lock(mutex);
            auto it = files.find(r.target);
            if (it == files.end()) {
              w.reply(404, "missing");
              return;
            }
            body = it->second;
            if (r.target == cut_path && cut_after) cut = std::exchange(cut_after, std::nullopt);
            hold = r.target == hold_path && !released;
            if (auto range = r.header("range"); range && range->starts_with("bytes=")) {
              const std::string_view digits = std::string_view(*range).substr(6);
              std::from_chars(digits.data(), digits.data() + digits.size() - 1, offset);
              ranged = true;
            }
          }
          const std::string sent = ranged ? body.substr(std::min(offset, body.size())) : body;
          w.send_head(ranged ? 206 : 200, {{"ETag", "\"v1\""}}, sent.size());
          if (cut && *cut < sent.size()) {
            w.write(sent.substr(0, *cut));
            w.close_connection();
            return;
          }
          if (hold && hold_after < sent.size()) {
            if (!w.write(sent.substr(0, hold_after))) return;
            for (;;) {
              {
                std::lock_guard lock(mutex);
                if (released) break;
              }
              if (!w.pause(std::chrono::milliseconds(10))) return;
            }
            w.write(sent.substr(hold_after));
            return;
          }
          w.write(sent);
        };
  }
};

}  // namespace lorvex::gui
