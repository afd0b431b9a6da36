# Installs the web client's npm packages from the committed lock file when node_modules is missing or older than
# the lock file, then touches STAMP. Invoked by the build with -DWEB_UI_DIR= -DNPM= -DSTAMP=.
set(installed "${WEB_UI_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${WEB_UI_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${WEB_UI_DIR}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${WEB_UI_DIR}")
  endif()
endif()
file(TOUCH "${STAMP}")
