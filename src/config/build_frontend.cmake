# Runs the front-end build into OUT_DIR, then touches STAMP.
# cmake -DNPM=... -DFRONTEND_DIR=... -DOUT_DIR=... -DSTAMP=... -P build_frontend.cmake
if(NOT NPM OR NOT EXISTS "${NPM}")
  message(FATAL_ERROR "Building the front end needs Node.js and npm, which were not found. "
                      "Install them (scripts/bootstrap does) and configure again.")
endif()
if(NOT EXISTS "${FRONTEND_DIR}/node_modules")
  message(FATAL_ERROR "The front end's packages are missing (${FRONTEND_DIR}/node_modules). "
                      "Run scripts/bootstrap, or: npm --prefix frontend ci")
endif()
file(REMOVE_RECURSE "${OUT_DIR}")
# Its own Vite cache beside the output: builds of other build folders may run meanwhile.
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env "TESSARAN_VITE_CACHE_DIR=${OUT_DIR}-vite-cache"
          "${NPM}" --prefix "${FRONTEND_DIR}" run build -- --outDir "${OUT_DIR}" --emptyOutDir
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The front-end build failed (npm exited with ${result}).")
endif()
if(NOT EXISTS "${OUT_DIR}/index.html")
  message(FATAL_ERROR "The front-end build produced no index.html in ${OUT_DIR}.")
endif()
file(TOUCH "${STAMP}")
