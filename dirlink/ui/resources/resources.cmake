# Compiles the image files of images/ into DirlinkUI, by the same mechanism as
# the services library's images (kvnservices/resources/embedresources.cmake).
# makeimages.sh redraws them; the build uses the committed files.

set(DIRLINKUI_EMBEDDED_IMAGES
  dirlink_link.png
  dirlink_linked.png
  dirlink_folder_error.png
  dirlink_server_error.png
  dirlink_warning.png
  about_background.png
)

set(_dlui_res_dir ${CMAKE_CURRENT_LIST_DIR})
set(_dlui_res_script ${CMAKE_SOURCE_DIR}/kvnservices/resources/embedresources.cmake)
list(TRANSFORM DIRLINKUI_EMBEDDED_IMAGES PREPEND ${_dlui_res_dir}/images/ OUTPUT_VARIABLE _dlui_res_files)
string(REPLACE ";" "|" _dlui_res_arg "${_dlui_res_files}")
set(_dlui_res_out ${CMAKE_CURRENT_BINARY_DIR}/generated/dirlinkuiimages.cpp)

add_custom_command(
  OUTPUT ${_dlui_res_out}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${_dlui_res_out} -DINPUTS=${_dlui_res_arg}
          -DFUNCTION=GetDirlinkUIImageTable -P ${_dlui_res_script}
  DEPENDS ${_dlui_res_files} ${_dlui_res_script} ${_dlui_res_dir}/resources.cmake
  COMMENT "Embedding images into DirlinkUI"
  VERBATIM)

set(DIRLINKUI_IMAGE_SOURCES ${_dlui_res_out})
