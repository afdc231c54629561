// Build-time tool: renders the page's command client and event names (see
// gui/assets/tool/page_contract.h) and writes or checks the file kept in the source tree.
//
// Usage: page_contract --write FILE   writes FILE when its bytes differ
//        page_contract --check FILE   exits 1, naming the way to refresh it, when FILE differs
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "gui/assets/tool/page_contract.h"

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s --write|--check FILE\n", argv[0]);
    return 2;
  }
  const std::string_view mode = argv[1];
  const std::filesystem::path file = argv[2];
  const std::string fresh = lorvex::gui::page_contract_js();
  const bool current = std::filesystem::exists(file) && read_all(file) == fresh;
  if (mode == "--check") {
    if (current) return 0;
    std::fprintf(stderr,
                 "%s does not match gui/command_list.def and gui/event_list.def.\n"
                 "Refresh it with: cmake --build --preset dev --target page_contract\n",
                 file.string().c_str());
    return 1;
  }
  if (mode != "--write") {
    std::fprintf(stderr, "usage: %s --write|--check FILE\n", argv[0]);
    return 2;
  }
  if (current) return 0;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const std::filesystem::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(fresh.data(), static_cast<std::streamsize>(fresh.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", tmp.string().c_str());
      return 1;
    }
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::fprintf(stderr, "cannot write %s\n", file.string().c_str());
    return 1;
  }
  return 0;
}
