# Writes the build stamp module from the checkout's commit and that commit's
# time (in local time), touching OUTPUT only when its text changes: a build of
# the same commit again relinks nothing, and a new commit always shows.
# Without git or outside a repository OUTPUT is left empty: the page then
# carries no build-info, which the page treats as a valid build.
#
#   cmake -DSOURCE_DIR=... -DOUTPUT=... [-DGIT=...] -P build_info.cmake

set(text "")
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" log -1 --no-show-signature
      "--format=%H %cd" "--date=format-local:%Y-%m-%d %H:%M"
    RESULT_VARIABLE rc OUTPUT_VARIABLE head ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND head MATCHES "^([0-9a-f]+) ([0-9]+-[0-9]+-[0-9]+ [0-9]+:[0-9]+)$")
    string(SUBSTRING "${CMAKE_MATCH_1}" 0 7 commit)
    set(built_at "${CMAKE_MATCH_2}")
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
