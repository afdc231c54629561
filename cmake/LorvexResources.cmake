# lorvex_copy_resources(<target>)
# Copies the files shipped beside the programs (resources/: the prompt files and the built-in
# skill folders) next to the target's executable after every build, where the programs look for
# them first.
function(lorvex_copy_resources target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_SOURCE_DIR}/resources
            $<TARGET_FILE_DIR:${target}>
    COMMENT "Copying resources beside ${target}"
    VERBATIM)
endfunction()
