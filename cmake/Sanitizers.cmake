# QUILLSTEM_SANITIZE=address  -> AddressSanitizer + UndefinedBehaviorSanitizer
# QUILLSTEM_SANITIZE=thread   -> ThreadSanitizer
# Applied to every target of the tree (core, libquillstem, the extension
# module, tests, examples), so that one build directory holds one kind.
set(QUILLSTEM_SANITIZE "" CACHE STRING "Sanitizer build: address, thread or empty")
set_property(CACHE QUILLSTEM_SANITIZE PROPERTY STRINGS "" address thread)

if(QUILLSTEM_SANITIZE STREQUAL "address")
  set(_qs_san -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(QUILLSTEM_SANITIZE STREQUAL "thread")
  set(_qs_san -fsanitize=thread)
elseif(NOT QUILLSTEM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUILLSTEM_SANITIZE must be address, thread or empty, not '${QUILLSTEM_SANITIZE}'")
endif()

if(_qs_san)
  add_compile_options(${_qs_san} -fno-omit-frame-pointer -g)
  add_link_options(${_qs_san})
endif()
