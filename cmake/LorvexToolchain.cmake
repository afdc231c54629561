# Compiler, linker and sanitizer settings shared by every target.
# ccache is told the project root is its base directory and not to hash the working folder, and
# every path the compiler writes into an object is mapped to a relative one: a clone in another
# folder then hits the objects an earlier clone of the same sources put in the cache.
find_program(LORVEX_CCACHE ccache)
if(LORVEX_CCACHE AND NOT LORVEX_NO_CCACHE)
  set(lorvex_launcher env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=include_file_ctime,include_file_mtime ${LORVEX_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${lorvex_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${lorvex_launcher})
endif()
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)

find_program(LORVEX_MOLD mold)
if(LORVEX_MOLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 warns on valid code inside libstdc++ with these.
  add_compile_options(-Wno-maybe-uninitialized -Wno-stringop-overflow -Wno-array-bounds -Wno-restrict)
endif()

if(LORVEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' metadata (global registrations, check sites) holds about two million
  # addresses per test program; in a position-independent executable every process applies them
  # as relocations at start, which was half the cost of running one test case. Sanitized
  # programs are therefore linked at a fixed address; the release build stays position
  # independent.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
  add_compile_definitions(LORVEX_SANITIZED=1)
endif()

if(CMAKE_BUILD_TYPE STREQUAL "Release")
  # Hot kernels rely on the auto-vectoriser; x86-64-v2 is the floor of any machine we run on.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    add_compile_options(-march=x86-64-v2 -mtune=generic)
  endif()
endif()

if(LORVEX_BUILD_FUZZ)
  # Every library linked into a fuzz target carries coverage and sanitizer instrumentation; only
  # the fuzz executables themselves link the libFuzzer main (see lorvex_fuzz).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
