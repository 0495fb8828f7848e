# The simulated-server fixture (torvofixture.h): a static library for the
# test programs that talk to a server. Link it next to kvntestmain.
if(TARGET torvosim_core)
  add_library(torvofixture STATIC ${CMAKE_CURRENT_LIST_DIR}/torvofixture.cpp)
  target_include_directories(torvofixture PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(torvofixture PUBLIC kvntestenv GTest::gtest torvosim_core torvosim_launcher PkgConfig::JSONCPP)
  if(TARGET torvosim)
    target_compile_definitions(torvofixture PRIVATE TORVOSIM_PROGRAM="$<TARGET_FILE:torvosim>")
    # Tests that use the fixture need the program built.
    add_dependencies(torvofixture torvosim)
  endif()
endif()
