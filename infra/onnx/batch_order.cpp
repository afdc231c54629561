// Sorting positions by key.
#include "infra/onnx/batch_order.h"

#include <algorithm>
#include <numeric>

namespace lorvex::onnx {

// Sorts the positions 0 to n-1 by the keys they point at, leaving the keys in place: 5, 2, 9 gives
// 1, 0, 2. No keys give an empty order.
std::vector<std::size_t> order_by_length(std::span<const std::uint64_t> keys) {
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

std::vector<std::size_t> order_by_length_stable(std::span<const std::uint64_t> keys) {
  std::vector<std::size_t> order(keys.size());
  // Starting from ascending positions is what makes ties ascend: 7, 3, 7 gives 1, 0, 2.
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

}  // namespace lorvex::onnx
