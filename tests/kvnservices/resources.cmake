# The tests of the embedded images. They make bitmaps, so they need a display.
if(TARGET KVNServices AND NOT TARGET resourceservice_test)
  kvn_add_test(NAME resourceservice_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/resourceservice_test.cpp
    LIBS KVNServices
    GUI)
endif()
