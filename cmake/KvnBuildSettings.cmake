# Compiler settings shared by every target of the suite.

# A warning in the suite's own code fails the build. The tree is kept free of
# GCC's warnings; other compilers (clang for the fuzz targets) warn about other
# things, so there it is off unless asked for (-DKVN_WARNINGS_AS_ERRORS=ON/OFF).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_kvn_werror_default ON)
else()
  set(_kvn_werror_default OFF)
endif()
option(KVN_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ${_kvn_werror_default})
set(KVN_WARNING_FLAGS -Wall -Wextra -Wno-unused-parameter)
if(KVN_WARNINGS_AS_ERRORS)
  list(APPEND KVN_WARNING_FLAGS -Werror)
endif()
add_compile_options(${KVN_WARNING_FLAGS})

if(KVN_SANITIZE)
  set(_kvn_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${_kvn_san})
  add_link_options(${_kvn_san})
endif()
# ThreadSanitizer cannot share a program with AddressSanitizer: its own build.
if(KVN_SANITIZE_THREAD)
  if(KVN_SANITIZE)
    message(FATAL_ERROR "KVN_SANITIZE and KVN_SANITIZE_THREAD exclude each other")
  endif()
  set(_kvn_tsan -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${_kvn_tsan})
  # GCC warns that ThreadSanitizer cannot follow atomic_thread_fence, which
  # Boost.Asio's headers use; that is no fault of the code that includes them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(${_kvn_tsan})
endif()

# A precompiled header for wxWidgets, Boost and the standard library, shared by
# every target (the flags are the same across the tree). Off by default: with the
# sanitizers it made each file slower to compile, since every file then parses
# all of wx's GUI headers (measured: 88 s against 32 s for one source file).
option(KVN_USE_PCH "Use the shared precompiled header" OFF)
function(kvn_use_pch target)
  if(KVN_USE_PCH AND TARGET kvn_pch)
    target_precompile_headers(${target} REUSE_FROM kvn_pch)
  endif()
endfunction()

# Values fixed at build time and shared by every deliverable that needs them.
# Files written by one build stay readable by the next only while these stay
# the same, so change them only with a migration.
set(KVN_APPLICATION_KEY "3f9a1c7e5b2d4806a1e9c3b7d5f20486" CACHE STRING
  "Application key sent when connecting to a server (32 lower-case hex digits)")
set(KVN_CONFIG_CIPHER_KEY "{7C1E4A92-3B5D-4F08-9A6C-2E8D71B4F053}" CACHE STRING
  "Key of the whole-file cipher of the configuration file (braced upper-case GUID)")
set(KVN_PASSWORD_PASSPHRASE "qorvandelmistu" CACHE STRING
  "Pass phrase of the mailbox password files (14 lower-case letters)")
configure_file(${CMAKE_CURRENT_LIST_DIR}/templates/kvnbuildsettings.h.in
  ${CMAKE_BINARY_DIR}/generated/kvnbuildsettings.h @ONLY)
add_library(kvn_build_settings INTERFACE)
target_include_directories(kvn_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)

# The colour theme (the object library kvn_theme, dirlink/ui) is linked into
# every deliverable that uses it, so that each holds its own instance (it is
# never exported).
function(kvn_add_theme target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:kvn_theme>)
  # What the objects call (the toolkit's entry metrics).
  target_link_libraries(${target} PRIVATE PkgConfig::KVN_THEME_GTK3)
endfunction()
