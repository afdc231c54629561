# lorvex_mupdf_archive(<out-var>)
# Debian's static MuPDF archive carries its built-in fonts (about 60 MB) as writable data. Every
# program that reads PDFs links it, and in the sanitized builds the leak checker scans each
# writable segment of every test process when it exits, and the pages cannot be shared between
# processes. A copy of the archive with the font members' data marked read-only is made once at
# configure time (and again when the system archive changes) and linked instead; no code changes.
function(lorvex_mupdf_archive out_var)
  find_file(LORVEX_MUPDF_SYSTEM_ARCHIVE libmupdf.a
    PATHS /usr/lib /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH REQUIRED)
  set(dir ${CMAKE_BINARY_DIR}/mupdf-readonly-fonts)
  set(out ${dir}/libmupdf.a)
  if(NOT EXISTS ${out} OR ${LORVEX_MUPDF_SYSTEM_ARCHIVE} IS_NEWER_THAN ${out})
    file(REMOVE_RECURSE ${dir})
    file(MAKE_DIRECTORY ${dir}/members)
    execute_process(COMMAND ${CMAKE_AR} t ${LORVEX_MUPDF_SYSTEM_ARCHIVE}
      OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
    string(REPLACE "\n" ";" members "${listing}")
    list(FILTER members INCLUDE REGEX "\\.(ttf|otf|ttc|cff)\\.o$")
    if(members)
      execute_process(COMMAND ${CMAKE_AR} x ${LORVEX_MUPDF_SYSTEM_ARCHIVE} ${members}
        WORKING_DIRECTORY ${dir}/members COMMAND_ERROR_IS_FATAL ANY)
      foreach(m IN LISTS members)
        execute_process(COMMAND ${CMAKE_OBJCOPY}
          --rename-section .data=.rodata,alloc,load,readonly,data,contents ${m}
          WORKING_DIRECTORY ${dir}/members COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()
    file(COPY_FILE ${LORVEX_MUPDF_SYSTEM_ARCHIVE} ${dir}/libmupdf.a.part)
    if(members)
      # `r` replaces each member in place, so the archive keeps its order and its index.
      execute_process(COMMAND ${CMAKE_AR} rs ${dir}/libmupdf.a.part ${members}
        WORKING_DIRECTORY ${dir}/members COMMAND_ERROR_IS_FATAL ANY)
    endif()
    file(REMOVE_RECURSE ${dir}/members)
    file(RENAME ${dir}/libmupdf.a.part ${out})
  endif()
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
