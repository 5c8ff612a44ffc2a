# Whether the web interface's pinned Node packages are installed in WEB_DIR:
# its build runs their tsc and vite, so without them it would fail late with
# "tsc: not found". Included at configure time, and runnable on its own:
#   cmake -DWEB_DIR=<dir> -P web/node_packages.cmake
if(NOT WEB_DIR)
  set(WEB_DIR ${CMAKE_CURRENT_LIST_DIR})
endif()
set(brevant_web_missing "")
foreach(tool tsc vite)
  if(NOT EXISTS ${WEB_DIR}/node_modules/.bin/${tool})
    list(APPEND brevant_web_missing ${tool})
  endif()
endforeach()
if(brevant_web_missing)
  list(JOIN brevant_web_missing ", " brevant_web_missing_text)
  message(FATAL_ERROR
    "The web interface's Node packages are not installed (missing: ${brevant_web_missing_text} in "
    "${WEB_DIR}/node_modules/.bin). Install them with scripts/setup, or with \"npm ci\" in ${WEB_DIR}, "
    "then configure again.")
endif()
