# The web front end's build: `pv_web_build()` adds the target `pv_web`, which builds the SPA from
# web/ into ${CMAKE_BINARY_DIR}/web-dist (index.html at its root), and sets PV_WEB_DIST_DIR in the
# caller's scope to that folder. npm installs from web/package-lock.json only when node_modules is
# missing or older than the lock file. The conductor origin built into the front end is the same
# setting as the native side's built-in address (PV_BUILTIN_CONDUCTOR_URL).

function(pv_web_build)
  find_program(PV_NODE_EXECUTABLE node)
  find_program(PV_NPM_EXECUTABLE npm)
  if(NOT PV_NODE_EXECUTABLE OR NOT PV_NPM_EXECUTABLE)
    message(FATAL_ERROR "The web front end needs Node.js 20 or newer with npm (scripts/setup checks for it), "
                        "or configure with -DPV_WEB=OFF to embed the placeholder page")
  endif()
  execute_process(COMMAND "${PV_NODE_EXECUTABLE}" -p "process.versions.node.split('.')[0]"
                  OUTPUT_VARIABLE node_major OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(node_major LESS 20)
    message(FATAL_ERROR "The web front end needs Node.js 20 or newer; found major version ${node_major}")
  endif()

  set(web_dir "${PROJECT_SOURCE_DIR}/web")
  set(dist_dir "${CMAKE_BINARY_DIR}/web-dist")
  set(origin "https://conductor.pellwick.invalid")
  if(DEFINED PV_BUILTIN_CONDUCTOR_URL AND NOT PV_BUILTIN_CONDUCTOR_URL STREQUAL "")
    set(origin "${PV_BUILTIN_CONDUCTOR_URL}")
  endif()

  file(GLOB_RECURSE web_sources CONFIGURE_DEPENDS
    "${web_dir}/src/*"
    "${web_dir}/static/*")
  set(web_config
    "${web_dir}/package.json"
    "${web_dir}/package-lock.json"
    "${web_dir}/svelte.config.js"
    "${web_dir}/vite.config.ts"
    "${web_dir}/tsconfig.json"
    "${web_dir}/scripts/build-dist.sh"
    "${web_dir}/scripts/ensure-deps.sh")

  add_custom_command(
    OUTPUT "${dist_dir}/index.html"
    COMMAND "${web_dir}/scripts/build-dist.sh" "${dist_dir}" "${origin}"
    DEPENDS ${web_sources} ${web_config}
    WORKING_DIRECTORY "${web_dir}"
    COMMENT "Building the web front end into ${dist_dir}"
    USES_TERMINAL
    VERBATIM)
  add_custom_target(pv_web DEPENDS "${dist_dir}/index.html")

  set(PV_WEB_DIST_DIR "${dist_dir}" PARENT_SCOPE)
endfunction()
