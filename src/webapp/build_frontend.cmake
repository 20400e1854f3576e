# Builds frontend/dist: installs the packages from the lock file when they are
# missing or stale (the same stamp as scripts/install-deps), then bundles.
#   cmake -DFRONTEND_DIR=… -DNPM=… -P build_frontend.cmake
# Several build directories share one frontend/: a lock keeps their builds
# apart, and the new tree replaces the old one only once it is complete.
cmake_minimum_required(VERSION 3.25)

file(LOCK ${FRONTEND_DIR}/.build.lock GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "frontend build lock: ${lock_result}")
endif()

set(lock ${FRONTEND_DIR}/package-lock.json)
set(stamp ${FRONTEND_DIR}/node_modules/.vantri-lock-stamp)
set(fresh FALSE)
if(EXISTS ${stamp})
  file(READ ${lock} lock_text)
  file(READ ${stamp} stamp_text)
  if(lock_text STREQUAL stamp_text)
    set(fresh TRUE)
  endif()
endif()
if(NOT fresh)
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${FRONTEND_DIR}
                  COMMAND_ERROR_IS_FATAL ANY)
  file(COPY_FILE ${lock} ${stamp})
endif()

set(partial ${FRONTEND_DIR}/dist.partial)
set(old ${FRONTEND_DIR}/dist.old)
file(REMOVE_RECURSE ${partial} ${old})
execute_process(COMMAND ${NPM} run build -- --outDir dist.partial --emptyOutDir
                WORKING_DIRECTORY ${FRONTEND_DIR} COMMAND_ERROR_IS_FATAL ANY)
if(EXISTS ${FRONTEND_DIR}/dist)
  file(RENAME ${FRONTEND_DIR}/dist ${old})
endif()
file(RENAME ${partial} ${FRONTEND_DIR}/dist)
file(REMOVE_RECURSE ${old})
