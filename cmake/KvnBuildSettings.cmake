# Compiler settings shared by every target of the suite.

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(KVN_SANITIZE)
  set(_kvn_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_kvn_san})
  add_link_options(${_kvn_san})
endif()

# One precompiled header for wxWidgets, Boost and the standard library, shared
# by every target that includes them (the flags are the same across the tree).
function(kvn_use_pch target)
  if(TARGET kvn_pch)
    target_precompile_headers(${target} REUSE_FROM kvn_pch)
  endif()
endfunction()

# Marks a library as a deliverable or stand-in: links the settings it needs and
# the precompiled header.
function(kvn_library_defaults target)
  kvn_use_pch(${target})
endfunction()
