// A body reader over fixed pieces, for tests and fuzz targets of stream consumers (no test
// framework needed).
#pragma once

#include <algorithm>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "infra/http/body_stream.h"

namespace lorvex::chat::test {

// Reads fixed pieces, one per read (split by the buffer size), then the end of the body.
class PiecesReader final : public http::BodyReader {
 public:
  explicit PiecesReader(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  std::expected<std::size_t, http::BodyReadError> read(std::span<char> buffer) override {
    if (pieces_.empty()) return 0;
    std::string& piece = pieces_.front();
    const std::size_t n = std::min(piece.size(), buffer.size());
    std::copy_n(piece.data(), n, buffer.data());
    piece.erase(0, n);
    if (piece.empty()) pieces_.pop_front();
    return n;
  }

 private:
  std::deque<std::string> pieces_;
};

}  // namespace lorvex::chat::test
