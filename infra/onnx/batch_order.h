// Length ordering of embedding and rerank batches: a permutation of item positions sorted by an
// unsigned key (the text's character count), so that batches padded to their longest member
// waste little. Only the 8-byte positions move, never the texts.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lorvex::onnx {

// Keys ascending; equal keys in no defined order (in-place unstable sort).
std::vector<std::size_t> order_by_length(std::span<const std::uint64_t> keys);
// Keys ascending; equal keys keep their ascending position order.
std::vector<std::size_t> order_by_length_stable(std::span<const std::uint64_t> keys);

}  // namespace lorvex::onnx
