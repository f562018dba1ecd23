# SPDX-License-Identifier: Apache-2.0
# Warning set applied to every target of the project (not to consumers).
function(trelm_set_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused
    -Woverloaded-virtual -Wdouble-promotion -Wformat=2
    -Wimplicit-fallthrough)
  if(TRELM_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
