# Writes OUTPUT, a header with the source tree's version as `git describe` gives it, at every
# build; the file is rewritten only when the text changes, so nothing recompiles needlessly.
# Dirtiness comes from `git status` with optional locks off: `git describe --dirty` would
# refresh (and lock) the index of a tree other people may be committing in.
set(version "unknown")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} --no-optional-locks -C ${SOURCE_DIR} describe --always
                  OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE described_status ERROR_QUIET)
  if(described_status EQUAL 0 AND described)
    set(version "${described}")
    execute_process(COMMAND ${GIT_EXECUTABLE} --no-optional-locks -C ${SOURCE_DIR} status
                            --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE status_status ERROR_QUIET)
    if(NOT status_status EQUAL 0 OR changes)
      string(APPEND version "-dirty")
    endif()
  endif()
endif()
string(REPLACE "\"" "\\\"" version "${version}")
set(text "#pragma once\n\n// Generated at build time from git; do not edit.\nnamespace roedp {\ninline constexpr const char* roedp_version = \"${version}\";\n}  // namespace roedp\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
