# fw_embed_assets(<target> NAME <file stem> SYMBOL <ns::name> MOUNTS <folder> <key prefix> ...)
# Builds a static library holding the embedded asset table of the given
# folders; the table is regenerated whenever a file in them changes.
function(fw_embed_assets target)
  cmake_parse_arguments(A "" "NAME;SYMBOL" "MOUNTS" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_gen)
  set(args)
  set(deps)
  list(LENGTH A_MOUNTS count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET A_MOUNTS ${i} folder)
    list(GET A_MOUNTS ${j} prefix)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${folder}/*)
    list(APPEND deps ${files})
    list(APPEND args --mount ${folder} ${prefix})
  endforeach()
  add_custom_command(
    OUTPUT ${out_dir}/${A_NAME}.cpp ${out_dir}/${A_NAME}.hpp ${out_dir}/${A_NAME}.bin
    COMMAND fw_asset_gen --out-dir ${out_dir} --name ${A_NAME} --symbol ${A_SYMBOL} ${args}
    DEPENDS fw_asset_gen ${deps}
    COMMENT "Embedding assets for ${target}"
    VERBATIM)
  set_source_files_properties(${out_dir}/${A_NAME}.cpp PROPERTIES OBJECT_DEPENDS ${out_dir}/${A_NAME}.bin)
  add_library(${target} STATIC ${out_dir}/${A_NAME}.cpp ${out_dir}/${A_NAME}.hpp)
  target_include_directories(${target} PUBLIC ${out_dir})
  target_link_libraries(${target} PUBLIC desktop_framework)
endfunction()
