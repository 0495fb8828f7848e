# Every dependency comes from Debian 12's packages (scripts/install-deps.sh).

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

find_package(wxWidgets 3.2 REQUIRED COMPONENTS base core net xml)
# wxWidgets' variables as imported targets, one for the base library alone
# (the folder engine and the command-line tools need no display) and one with
# the user-interface libraries.
add_library(kvn_wx_base INTERFACE)
add_library(kvn_wx_gui INTERFACE)
execute_process(COMMAND wx-config --cxxflags OUTPUT_VARIABLE _wx_cxxflags OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND wx-config --libs base,net,xml OUTPUT_VARIABLE _wx_base_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND wx-config --libs base,core,net,xml OUTPUT_VARIABLE _wx_gui_libs OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(_wx_cxxflags UNIX_COMMAND "${_wx_cxxflags}")
separate_arguments(_wx_base_libs UNIX_COMMAND "${_wx_base_libs}")
separate_arguments(_wx_gui_libs UNIX_COMMAND "${_wx_gui_libs}")
target_link_libraries(kvn_wx_base INTERFACE ${_wx_base_libs})
target_link_libraries(kvn_wx_gui INTERFACE ${_wx_gui_libs})

find_package(Boost 1.74 REQUIRED COMPONENTS log log_setup thread system date_time filesystem serialization)
add_library(kvn_boost INTERFACE)
target_link_libraries(kvn_boost INTERFACE Boost::boost Boost::log Boost::log_setup Boost::thread
  Boost::system Boost::date_time Boost::filesystem Boost::serialization)

find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
find_package(OpenSSL REQUIRED)
find_package(JPEG REQUIRED)
find_package(TIFF REQUIRED)
# Unicode character properties and text segmentation (names shown from servers).
find_package(ICU REQUIRED COMPONENTS uc)

if(KVN_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KVN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Compile flags are the same for every target of the tree, so that one
# precompiled header serves them all.
add_compile_options(${_wx_cxxflags})
add_compile_definitions(BOOST_ALL_DYN_LINK BOOST_ALL_NO_LIB BOOST_THREAD_DYN_LINK BOOST_LOG_DYN_LINK
  BOOST_LOG_SETUP_DYN_LINK BOOST_SYSTEM_DYN_LINK BOOST_DATE_TIME_DYN_LINK BOOST_FILESYSTEM_DYN_LINK
  BOOST_SERIALIZATION_DYN_LINK BOOST_ATOMIC_DYN_LINK BOOST_CHRONO_DYN_LINK BOOST_REGEX_DYN_LINK)
include_directories(SYSTEM ${JSONCPP_INCLUDE_DIRS})

# The precompiled header shared across the tree (KVN_USE_PCH).
if(KVN_USE_PCH)
add_library(kvn_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_dummy.cpp)
target_link_libraries(kvn_pch PUBLIC kvn_wx_gui kvn_boost)
target_precompile_headers(kvn_pch PRIVATE
  <string> <vector> <map> <memory> <mutex> <functional> <sstream> <thread> <condition_variable>
  <wx/wx.h> <wx/string.h> <wx/filename.h> <wx/image.h>
  <boost/signals2.hpp> <boost/thread.hpp> <boost/log/trivial.hpp>
  <json/json.h>)
target_link_libraries(kvn_pch PUBLIC PkgConfig::JSONCPP)
endif()
