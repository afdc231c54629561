// The llama.cpp binding against the real libraries of the pinned release (LORVEX_LLAMA_LIB_DIR)
// and with fakes at its seams: the folder search, the one-time load and its remembered failure,
// symbol binding, the CUDA runtime preload and the log hook.
#include "infra/llama/llama_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "infra/engine/engine_dirs.h"
#include "infra/llama/gpu_devices.h"
#include "infra/testing/llama_fixture.h"
#include "testing/fresh_process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

// The libraries' own allocations that live until exit (back-end registries, thread pools) are
// theirs, not ours; everything this program allocates is still checked.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libllama\nleak:libggml\n";
}

namespace lorvex::llama {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

fs::path real_library_dir() {
  const char* dir = std::getenv("LORVEX_LLAMA_LIB_DIR");
  return dir == nullptr ? fs::path() : fs::path(dir);
}

class RealLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (real_library_dir().empty() || !has_llama_libraries(real_library_dir())) {
      GTEST_SKIP() << "LORVEX_LLAMA_LIB_DIR does not name the llama.cpp libraries";
    }
  }
};

TEST_F(RealLibrary, BindsEverySymbolLoadsTheCpuBackEndAndAnswersTheSameRecordAgain) {
  auto first = llama_library();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  const LlamaLibrary& lib = **first;
  EXPECT_EQ(lib.libraries.size(), 3u);
  // ggml_backend_load_all_from_path found the CPU variant: at least one device, the CPU.
  ASSERT_GE(lib.dev_count(), 1u);
  bool cpu = false;
  for (std::size_t i = 0; i < lib.dev_count(); ++i) {
    cpu |= lib.dev_type(lib.dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_CPU;
  }
  EXPECT_TRUE(cpu);
  // No GPU on this machine: the GPU list is empty, and a second call answers the same record.
  EXPECT_TRUE(list_llama_gpus(lib).empty());
  auto second = llama_library();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  // The parameter blocks are the release's (passed by value through the shims).
  EXPECT_EQ(sizeof(llama_model_params), 80u);
  EXPECT_EQ(sizeof(llama_context_params), 160u);
  const llama_context_params defaults = lib.shims.context_default_params();
  EXPECT_GT(defaults.n_ctx, 0u);
}

TEST(LlamaLibrarySearch, FolderRulesAndTheCompleteFolderTest) {
  TempDir dir;
  // A relative variable is ignored; an absolute one is taken without testing it.
  {
    lorvex::testing::ScopedEnv lib_dir("LORVEX_LLAMA_LIB_DIR", "relative/lib");
    const auto relative = find_llama_library_dir();
    EXPECT_TRUE(!relative || *relative != fs::path("relative/lib"));
    lib_dir.set((dir.path() / "nowhere").string());
    EXPECT_EQ(find_llama_library_dir(), dir.path() / "nowhere");
    EXPECT_EQ(llama_backend_dirs(dir.path() / "nowhere"),
              std::vector<fs::path>{dir.path() / "nowhere"});
    // An absolute folder without the libraries: Missing, naming libggml-base.so.
    auto missing = llama_library();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "llama.cpp library missing: libggml-base.so");
  }

  // All three must be regular files: a folder or a link in place of one does not count.
  for (std::string_view name : engine::kLlamaCoreLibraries) dir.write(std::string(name), "x");
  EXPECT_TRUE(has_llama_libraries(dir.path()));
  fs::remove(dir / std::string(engine::kLlamaCoreLibraries[1]));
  fs::create_directory(dir / std::string(engine::kLlamaCoreLibraries[1]));
  EXPECT_FALSE(has_llama_libraries(dir.path()));
  fs::remove(dir / std::string(engine::kLlamaCoreLibraries[1]));
  fs::create_symlink(dir / std::string(engine::kLlamaCoreLibraries[0]),
                     dir / std::string(engine::kLlamaCoreLibraries[1]));
  EXPECT_FALSE(has_llama_libraries(dir.path()));
}

TEST_F(RealLibrary, FolderThatAppearsAfterMissingIsFoundOnTheNextCall) {
  EXPECT_IN_FRESH_PROCESS([] {
    TempDir dir;
    const fs::path real = real_library_dir();
    const lorvex::testing::ScopedEnv lib_dir("LORVEX_LLAMA_LIB_DIR", dir.path().string());
    auto missing = llama_library();
    if (missing || missing.error().kind != LlamaLoadErrorKind::Missing)
      return std::string("not missing");
    for (std::string_view name : engine::kLlamaCoreLibraries) {
      fs::copy_file(real / name, dir / std::string(name));
    }
    for (const auto& entry : fs::directory_iterator(real)) {
      if (entry.path().filename().string().starts_with("libggml-cpu")) {
        fs::copy_file(entry.path(), dir / entry.path().filename().string());
      }
    }
    auto loaded = llama_library();
    if (!loaded) return "load failed: " + loaded.error().text();
    return std::string();
  });
}

TEST_F(RealLibrary, FailedLoadIsRememberedWithoutOpeningAnyFileAgain) {
  EXPECT_IN_FRESH_PROCESS([] {
    // Three copies of libggml-base.so: they open, but llama.cpp's symbols are missing.
    TempDir dir;
    for (std::string_view name : engine::kLlamaCoreLibraries) {
      fs::copy_file(real_library_dir() / engine::kLlamaCoreLibraries[0], dir / std::string(name));
    }
    const lorvex::testing::ScopedEnvs env(
        {{"LORVEX_LLAMA_LIB_DIR", dir.path().string()}, {"CUDA_CACHE_MAXSIZE", std::nullopt}});
    auto failed = llama_library();
    if (failed ||
        failed.error().text() !=
            "llama.cpp could not be loaded: missing symbol ggml_backend_load_all_from_path") {
      return std::string("first answer: ") + (failed ? "loaded" : failed.error().text());
    }
    const char* cache = std::getenv("CUDA_CACHE_MAXSIZE");
    if (cache == nullptr || std::string(cache) != "1073741824") return std::string("cache size");
    // Garbage in place of the files: a new load would fail differently; the answer stays.
    for (std::string_view name : engine::kLlamaCoreLibraries) {
      std::ofstream(dir / std::string(name), std::ios::trunc) << "not a library";
    }
    auto again = llama_library();
    if (again || again.error() != failed.error()) return std::string("second answer differs");
    return std::string();
  });
}

TEST(LlamaLibrarySearch, CudaCacheSizeAlreadySetStays) {
  EXPECT_IN_FRESH_PROCESS([] {
    TempDir dir;
    for (std::string_view name : engine::kLlamaCoreLibraries) dir.write(std::string(name), "x");
    const lorvex::testing::ScopedEnvs env(
        {{"LORVEX_LLAMA_LIB_DIR", dir.path().string()}, {"CUDA_CACHE_MAXSIZE", "42"}});
    auto failed = llama_library();  // the files do not open
    if (failed || failed.error().kind != LlamaLoadErrorKind::LoadFailed) return std::string("kind");
    if (!failed.error().detail.starts_with("dlopen failed: ")) return failed.error().detail;
    return std::string(std::getenv("CUDA_CACHE_MAXSIZE")) == "42" ? std::string() : "changed";
  });
}

TEST(LlamaSymbols, BindingOrderAndTheFirstMissingSymbol) {
  std::vector<std::string> asked;
  std::set<std::string> absent{"llama_memory_clear", "ggml_backend_dev_memory"};
  int dummy = 0;
  auto lookup = [&](const char* name) -> void* {
    asked.emplace_back(name);
    return absent.count(name) != 0 ? nullptr : &dummy;
  };
  auto bound = bind_llama_symbols(lookup);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().text(),
            "llama.cpp could not be loaded: missing symbol llama_memory_clear");
  EXPECT_EQ(asked.front(), "ggml_backend_load_all_from_path");
  EXPECT_EQ(asked.back(), "llama_memory_clear");
  EXPECT_EQ(asked.size(), 19u);

  absent.clear();
  asked.clear();
  ASSERT_TRUE(bind_llama_symbols(lookup).has_value());
  EXPECT_EQ(asked.size(), 30u);
  // The shim sub-table keeps its six entry points together, in binding order.
  const std::vector<std::string> shims(asked.begin() + 3, asked.begin() + 9);
  EXPECT_EQ(shims,
            (std::vector<std::string>{"llama_model_default_params", "llama_context_default_params",
                                      "llama_model_load_from_file", "llama_init_from_model",
                                      "llama_batch_get_one", "llama_decode"}));
  EXPECT_EQ(offsetof(LlamaShimTable, decode), 5 * sizeof(void*));
}

TEST(CudaRuntimePreload, IncompleteSetsAreReportedAndSkipped) {
  TempDir dir;
  std::vector<fs::path> opened;
  int token = 0;
  auto opener = [&](const fs::path& p) -> void* {
    opened.push_back(p.filename());
    return &token;
  };
  std::vector<void*> handles;
  dir.write("libcudart.so.12", "x");
  dir.write("libcublas.so.12", "x");
  // Without the CUDA back end nothing is preloaded.
  EXPECT_EQ(preload_cuda_runtime(dir.path(), opener, handles), "");
  EXPECT_TRUE(opened.empty());
  dir.write("libggml-cuda.so", "x");
  EXPECT_EQ(preload_cuda_runtime(dir.path(), opener, handles),
            "Lorvex: CUDA 12 运行库不完整（已加载 2/3），CUDA 后端将被跳过\n");
  EXPECT_EQ(opened, (std::vector<fs::path>{"libcudart.so.12", "libcublas.so.12"}));
  EXPECT_EQ(handles.size(), 2u);
  // A complete set says nothing; a file that fails to open only lowers the count.
  dir.write("libcublasLt.so.12", "x");
  for (auto name : {"libcudart.so.13", "libcublasLt.so.13", "libcublas.so.13"})
    dir.write(name, "x");
  opened.clear();
  handles.clear();
  auto failing13 = [&](const fs::path& p) -> void* {
    opened.push_back(p.filename());
    return p.filename() == "libcublas.so.13" ? nullptr : &token;
  };
  EXPECT_EQ(preload_cuda_runtime(dir.path(), failing13, handles),
            "Lorvex: CUDA 13 运行库不完整（已加载 2/3），CUDA 后端将被跳过\n");
  EXPECT_EQ(opened.size(), 6u);
  EXPECT_EQ(handles.size(), 5u);
}

TEST(LlamaLogHook, OnlyErrorsWithTrailingWhiteSpaceRemoved) {
  EXPECT_EQ(llama_log_line(GGML_LOG_LEVEL_ERROR, "failed to load\n"),
            "Lorvex: llama.cpp: failed to load\n");
  EXPECT_EQ(llama_log_line(GGML_LOG_LEVEL_ERROR, "bad \xff byte \t\n"),
            "Lorvex: llama.cpp: bad \xEF\xBF\xBD byte\n");
  EXPECT_FALSE(llama_log_line(GGML_LOG_LEVEL_WARN, "warning").has_value());
  EXPECT_FALSE(llama_log_line(GGML_LOG_LEVEL_INFO, "info").has_value());
  EXPECT_FALSE(llama_log_line(GGML_LOG_LEVEL_ERROR, nullptr).has_value());
}

}  // namespace
}  // namespace lorvex::llama
