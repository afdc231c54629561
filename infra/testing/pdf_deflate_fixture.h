// Test support: zlib-compressed bytes, as a FlateDecode stream of a hand-made PDF holds them.
#pragma once

#include <zlib.h>

#include <string>

namespace lorvex::parser::pdf {

inline std::string deflate_bytes(const std::string& data, int level = 9) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), level);
  out.resize(size);
  return out;
}

}  // namespace lorvex::parser::pdf
