# Puts the compiled script into the page template, where the template marks it.
file(READ "${TEMPLATE}" page)
file(READ "${SCRIPT}" script)
string(FIND "${script}" "</script" closing)
if(NOT closing EQUAL -1)
  message(FATAL_ERROR "${SCRIPT} holds </script and cannot be inlined")
endif()
string(REPLACE "/*ZEPMORL_SCRIPT*/" "${script}" page "${page}")
file(WRITE "${OUTPUT}" "${page}")
