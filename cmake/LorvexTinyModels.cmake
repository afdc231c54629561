# Run by the build (cmake -P, see testing/CMakeLists.txt): writes the tiny random-weight GGUF
# models of the local engine tests, every variant, into OUT with testdata/models/make_gguf_model.py
# (SCRIPT) and the pinned gguf-py (GGUF_PY). The writer is seeded, so these are the files a test
# would write itself. A variant that cannot be written here (no python3-numpy, no gguf-py) is left
# out and the tests write or skip it as before; the build does not fail for it.
cmake_policy(VERSION 3.25)
file(MAKE_DIRECTORY "${OUT}")
foreach(variant IN ITEMS full no-think no-im-end no-eog)
  set(model "${OUT}/${variant}.gguf")
  file(REMOVE "${model}" "${model}.part")
  execute_process(COMMAND /usr/bin/python3 "${SCRIPT}" "${GGUF_PY}" "${model}.part"
                          --variant ${variant}
                  RESULT_VARIABLE written OUTPUT_QUIET ERROR_VARIABLE why)
  if(written EQUAL 0 AND EXISTS "${model}.part")
    file(RENAME "${model}.part" "${model}")
  else()
    file(REMOVE "${model}.part")
    message(STATUS "tiny model ${variant} not written (the tests write it themselves): ${why}")
  endif()
endforeach()
file(TOUCH "${OUT}/.stamp")
