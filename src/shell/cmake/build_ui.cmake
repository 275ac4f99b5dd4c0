# Builds the interface with npm into OUT_DIR. Installs the npm packages first
# when ui/node_modules is missing (a fresh clone).
if(NOT EXISTS "${UI_DIR}/node_modules")
  message(STATUS "[ui] npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "[ui] npm ci failed (${rc})")
  endif()
endif()
# The interface reports its own crashes to the native side's endpoint, checks
# the same update origin, and carries the palette digest and feedback address.
set(ENV{QUORVANE_CRASH_ENDPOINT} "${CRASH_ENDPOINT}")
set(ENV{QUORVANE_UPDATE_ORIGIN} "${UPDATE_ORIGIN}")
set(ENV{QUORVANE_PALETTE_DIGEST} "${PALETTE_DIGEST}")
set(ENV{QUORVANE_FEEDBACK_ADDRESS} "${FEEDBACK_ADDRESS}")
# TYPECHECK OFF bundles only (a second bundle of sources already checked).
if(TYPECHECK)
  set(build_command "${NPM}" run build --)
else()
  set(build_command "${NPM}" exec --no -- vite build)
endif()
list(JOIN build_command " " shown)
message(STATUS "[ui] ${shown}")
execute_process(
  COMMAND ${build_command} --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "[ui] the interface build failed (${rc})")
endif()
