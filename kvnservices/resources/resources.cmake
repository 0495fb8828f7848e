# Compiles the image files of images/ into KVNServices. The files are turned
# into a generated C++ source at build time; changing an image, or this list,
# regenerates it. ImageMagick is not needed: makeimages.sh only redraws them.

set(KVN_EMBEDDED_IMAGES
  torvo_scan_app.png
  discovery_search.png
  help.png
  i_add.png
  i_chevron_down_16.png
  i_chevron_down_16_over.png
  i_chevron_right_16.png
  i_chevron_right_16_over.png
  i_remove.png
  icon_search.png
  loader_16x16.gif
  saveas.png
  saveas_disabled.png
  saveas_over.png
  delete.png
  delete_disabled.png
  delete_over.png
  refresh.png
  refresh_disabled.png
  refresh_over.png
  kvn_add_torvo.png
  kvn_add_torvo_over.png
  kvn_remove_torvo.png
  kvn_remove_torvo_over.png
  kvn_remove_torvo_disabled.png
)

set(_kvn_res_dir ${CMAKE_CURRENT_LIST_DIR})
list(TRANSFORM KVN_EMBEDDED_IMAGES PREPEND ${_kvn_res_dir}/images/ OUTPUT_VARIABLE _kvn_res_files)
string(REPLACE ";" "|" _kvn_res_arg "${_kvn_res_files}")
set(_kvn_res_out ${CMAKE_CURRENT_BINARY_DIR}/generated/embeddedresources.cpp)

add_custom_command(
  OUTPUT ${_kvn_res_out}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${_kvn_res_out} -DINPUTS=${_kvn_res_arg}
          -P ${_kvn_res_dir}/embedresources.cmake
  DEPENDS ${_kvn_res_files} ${_kvn_res_dir}/embedresources.cmake ${_kvn_res_dir}/resources.cmake
  COMMENT "Embedding images into KVNServices"
  VERBATIM)

target_sources(KVNServices PRIVATE ${_kvn_res_out})
