# pv_asset_table(<target> DIR <folder> FUNCTION <name> [DEPENDS <files or targets>...] [SOURCES <extra sources>...])
# A static library holding the files of <folder> as the window shell's asset table (tools/pv-assets):
# `const pv::viewer_app::shell::AssetTable& pv::viewer_app::shell::generated::<name>()`.
# The files are listed when the build is configured; a folder another build step fills passes that
# step's outputs as DEPENDS.
function(pv_asset_table target)
  cmake_parse_arguments(ARG "" "DIR;FUNCTION" "DEPENDS;SOURCES" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_table.cpp)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS ${ARG_DIR}/*)
  add_custom_command(
    OUTPUT ${out}
    COMMAND pv-assets ${ARG_DIR} ${out} ${ARG_FUNCTION}
    DEPENDS pv-assets ${inputs} ${ARG_DEPENDS}
    COMMENT "Compressing ${ARG_DIR} into the asset table ${target}"
    VERBATIM)
  add_library(${target} STATIC ${out} ${ARG_SOURCES})
  target_link_libraries(${target} PUBLIC viewer_app_shell)
  pv_target_options(${target})
endfunction()
