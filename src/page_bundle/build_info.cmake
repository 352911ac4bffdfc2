# Writes the build stamp module from the checkout's commit and the local time,
# touching OUTPUT only when its text changes so that builds stay incremental.
# Without git or outside a repository OUTPUT is left empty: the page then
# carries no build-info, which the page treats as a valid build.
#
#   cmake -DSOURCE_DIR=... -DOUTPUT=... [-DGIT=...] -P build_info.cmake

set(text "")
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --verify -q HEAD
    RESULT_VARIABLE rc OUTPUT_VARIABLE commit ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${commit}" 0 7 commit)
    string(TIMESTAMP built_at "%Y-%m-%d %H:%M")
    set(text "export const BUILD = { commit: \"${commit}\", builtAt: \"${built_at}\" };\n")
  endif()
endif()

set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT EXISTS "${OUTPUT}" OR NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
