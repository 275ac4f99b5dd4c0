# Prints one handbook: Markdown -> one HTML page (Node) -> PDF (headless Chromium).
# Chromium gets a fresh profile folder of its own for each run.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
execute_process(
  COMMAND "${NODE}" "${UI_DIR}/scripts/handbook.mjs" "${HELP_DIR}" "${LANG}" "${VERSION}" "${WORK_DIR}/handbook.html"
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "rendering the ${LANG} handbook failed (${rc})")
endif()
execute_process(
  COMMAND "${CHROMIUM}" --headless --no-sandbox --disable-gpu --no-first-run
          "--user-data-dir=${WORK_DIR}/profile" --no-pdf-header-footer
          "--print-to-pdf=${WORK_DIR}/handbook.pdf" "file://${WORK_DIR}/handbook.html"
  RESULT_VARIABLE rc
  OUTPUT_QUIET ERROR_QUIET
  TIMEOUT 300)
if(NOT rc EQUAL 0 OR NOT EXISTS "${WORK_DIR}/handbook.pdf")
  message(FATAL_ERROR "printing the ${LANG} handbook failed (${rc})")
endif()
file(RENAME "${WORK_DIR}/handbook.pdf" "${OUTPUT}")
file(REMOVE_RECURSE "${WORK_DIR}/profile")
