# Every part of the suite must be in the build. Folders are added by globs and
# targets guarded by the parts they need, so a part whose folder, sources or
# dependencies went missing would otherwise drop out of the build, and its
# tests with it, without a word: configuring fails instead.

set(KVN_EXPECTED_PARTS
  # The deliverables.
  KVNServices KVNDataSource DirlinkUI Dirlink KVNUI KVNPlugin KVNWIA2Plugin KVNWIA2UIPlugin
  KVNSysTrayIcon
  # The stand-ins for the platform and the server.
  kvnplatform kvncom kvnwiaservc kvnimagecoding velkora velkora_wire torvosim torvosim_core torvosim_launcher torvoctl
  # The outside callers.
  kvnsyncservice kvndirlinkmap kvnguihost kvnpluginhost KavennaApp kvnwiaservice kvnwiaapp)

if(KVN_BUILD_TESTS)
  list(APPEND KVN_EXPECTED_PARTS
    kvntestmain kvntestmain_gui torvofixture
    platform_test platform_gui_test platform_com_test platform_imagecoding_test
    kvnservices_test kvnservices_gui_test resourceservice_test
    velkora_wire_test velkora_client_test velkora_simulator_test
    torvosim_core_test torvosim_client_test torvosim_process_test
    kvndatasource_authenticator_test kvndatasource_jobdatareader_test kvndatasource_kvnconfig_test
    kvndatasource_kvndatasource_test kvndatasource_scannerattribute_test
    kvndatasource_serverapiutil_test kvndatasource_servertaskpool_test
    kvndatasource_torvoscanapicomponent_test kvndatasource_torvoscannercapability_test
    kvndatasource_torvoserver_test kvndatasource_torvoservermailbox_test
    kvndatasource_torvoserversdiscoverer_test
    dirlink_common_test dirlink_ui_test dirlink_ui_gui_test dirlink_ui_engine_test
    dirlink_service_engine_test dirlink_service_helpers_test dirlink_service_host_test
    dirlink_service_prefetch_test
    systemtrayicon_test systemtrayicon_program_test
    kvnui_test kvnui_display_test kvnui_panel_test plugin_test
    wiadriver_test wiadriver_host_test wiaservice_test wiauiextension_test)
endif()

if(KVN_BUILD_BENCH)
  list(APPEND KVN_EXPECTED_PARTS
    velkora_bench kvndatasource_bench kvndatasource_listing_bench dirlink_bench dirlinkui_bench
    kvnui_bench discovery_bench kvnuipanel_bench plugin_bench systemtrayicon_bench
    wiadriver_bench wiadriver_acquisition_bench wiadriver_conversion_bench wiauiextension_bench kvnbenchsupport)
endif()

set(_kvn_missing_parts "")
foreach(_part ${KVN_EXPECTED_PARTS})
  if(NOT TARGET ${_part})
    list(APPEND _kvn_missing_parts ${_part})
  endif()
endforeach()
if(_kvn_missing_parts)
  message(FATAL_ERROR "These parts are missing from the build (a folder, a source or a "
    "dependency they need is missing): ${_kvn_missing_parts}")
endif()
