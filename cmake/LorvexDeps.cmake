# Every third-party library the tree links, found once here so module folders only name targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(TBB REQUIRED)
find_package(pugixml REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET uchardet)
pkg_check_modules(URIPARSER REQUIRED IMPORTED_TARGET liburiparser)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(POPPLER REQUIRED IMPORTED_TARGET poppler-glib)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo)
# The PDF report writer: cairo's FreeType fonts, HarfBuzz shaping, fontconfig's font search.
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(ZXING REQUIRED IMPORTED_TARGET zxing)
# ristretto255 for the mobile sync code exchange (OpenSSL has no such group).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(HWLOC REQUIRED IMPORTED_TARGET hwloc)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(MIMALLOC IMPORTED_TARGET mimalloc)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The desktop window: GTK 3 and WebKitGTK 4.1 (only gui/ links them).
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
find_package(JPEG REQUIRED)
find_package(GIF REQUIRED)

# What every module links: formatting and threads.
add_library(lorvex_base_libs INTERFACE)
target_link_libraries(lorvex_base_libs INTERFACE fmt::fmt Threads::Threads ${CMAKE_DL_LIBS})

# Google Benchmark is only needed by bench/.
if(LORVEX_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The headers of the pinned llama.cpp release whose shared libraries the local engine loads at run
# time (scripts/setup unpacks them into .deps/llama-src). Structs pass by value between our code
# and those libraries, so the headers must come from exactly that release.
set(lorvex_llama_src_candidates)
if(DEFINED ENV{LORVEX_LLAMA_SRC_DIR})
  list(APPEND lorvex_llama_src_candidates "$ENV{LORVEX_LLAMA_SRC_DIR}")
endif()
if(DEFINED ENV{LORVEX_DEPS_DIR})
  list(APPEND lorvex_llama_src_candidates "$ENV{LORVEX_DEPS_DIR}/llama-src")
endif()
list(APPEND lorvex_llama_src_candidates "${PROJECT_SOURCE_DIR}/.deps/llama-src")
# A git worktree shares the main checkout's .deps folder.
execute_process(COMMAND git -C "${PROJECT_SOURCE_DIR}" rev-parse --path-format=absolute --git-common-dir
                OUTPUT_VARIABLE lorvex_git_common_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE lorvex_git_result)
if(lorvex_git_result EQUAL 0 AND lorvex_git_common_dir)
  get_filename_component(lorvex_main_checkout "${lorvex_git_common_dir}" DIRECTORY)
  list(APPEND lorvex_llama_src_candidates "${lorvex_main_checkout}/.deps/llama-src")
endif()
# The pinned page libraries (pdf.js, docx-preview, JSZip, Mermaid, KaTeX) that scripts/setup
# unpacks into .deps/ui-vendor; the asset table serves them below vendor/. Without them the page
# still works, and the views that need a library say that it is missing.
set(lorvex_ui_vendor_candidates)
foreach(c IN LISTS lorvex_llama_src_candidates)
  get_filename_component(c_parent "${c}" DIRECTORY)
  list(APPEND lorvex_ui_vendor_candidates "${c_parent}/ui-vendor")
endforeach()
set(LORVEX_UI_VENDOR_DIR "")
foreach(c IN LISTS lorvex_ui_vendor_candidates)
  if(EXISTS "${c}/.complete")
    set(LORVEX_UI_VENDOR_DIR "${c}")
    break()
  endif()
endforeach()
# playwright-core for the page's browser tests (scripts/setup unpacks it into .deps/node_modules).
set(LORVEX_NODE_MODULES_DIR "")
foreach(c IN LISTS lorvex_ui_vendor_candidates)
  get_filename_component(c_parent "${c}" DIRECTORY)
  if(EXISTS "${c_parent}/node_modules/playwright-core/package.json")
    set(LORVEX_NODE_MODULES_DIR "${c_parent}/node_modules")
    break()
  endif()
endforeach()
if(NOT LORVEX_UI_VENDOR_DIR)
  message(WARNING "page libraries not found (.deps/ui-vendor): run scripts/setup")
endif()
find_path(LORVEX_LLAMA_INCLUDE_DIR llama.h PATHS ${lorvex_llama_src_candidates}
          PATH_SUFFIXES include NO_DEFAULT_PATH)
find_path(LORVEX_GGML_INCLUDE_DIR ggml-backend.h PATHS ${lorvex_llama_src_candidates}
          PATH_SUFFIXES ggml/include NO_DEFAULT_PATH)
if(NOT LORVEX_LLAMA_INCLUDE_DIR OR NOT LORVEX_GGML_INCLUDE_DIR)
  message(FATAL_ERROR "llama.cpp headers not found: run scripts/setup (it unpacks them into "
                      ".deps/llama-src) or set LORVEX_LLAMA_SRC_DIR")
endif()
add_library(lorvex_llama_headers INTERFACE)
target_include_directories(lorvex_llama_headers SYSTEM INTERFACE ${LORVEX_LLAMA_INCLUDE_DIR}
                                                                 ${LORVEX_GGML_INCLUDE_DIR})
