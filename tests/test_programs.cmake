# The test programs of one tests/<area> folder.
#
# A test file's compile was mostly the test framework's and the standard library's templates,
# made again for every file, and every file was linked on its own. The files of one unit that
# run alike (socket tests in a network namespace of their own or not, in the ThreadSanitizer
# set or not) are therefore compiled together, up to KAVRO_TEST_FILES_PER_PROGRAM at a time,
# into one program. Its source is made here: first every header the files include, then each
# file inside a namespace of its own, so that the files' own names (fixtures, helpers,
# constants, anonymous namespaces) stay apart as in a program of their own. ctest still runs
# every test in a process of its own, under the same name.
#
# A file stays a program of its own when it is alone in its group, or when what it declares
# must reach the whole program: a global test environment, C functions or operator new (an
# allocator that counts), or definitions in a namespace of the library. Two files with a suite of one name
# go to different programs (a suite has one fixture class in a program).
set(KAVRO_TEST_FILES_PER_PROGRAM 16)

# The threaded tests, which the ThreadSanitizer pass runs (ctest -L tsan): their threads meet
# on shared state, and that tree builds only their programs (target kavro_tsan_tests). An
# entry is a test file, by its area and name, and where only some of its tests are threaded,
# their GoogleTest filter after "=". Every test an entry names carries the label tsan.
set(KAVRO_THREADED_TESTS
    client_async_receiver_test
    client_eq_client_test
    client_eq_services_test=ParseHostnameAndPort.PatternsAreSafeToUseFromManyThreads
    client_eq_vask_fec_test=VaskEngineServer.*:VaskEngineServerProperties.*:VaskFrontEnd.*
    client_eq_vask_lifecycle_test
    client_eq_vask_monitors_test=VaskLinkCallback.*:VaskRefresh.*
    client_errors_test=ErrorTable.ConcurrentMissesDoNotDisturbEachOther
    client_resolver_monitors_test
    client_resolver_options_test
    client_resolver_prefix_test
    client_resolver_subscriptions_test
    client_sync_client_test=SyncClientHandOver.*:SyncClientLifecycle.*
    client_sync_client_zmq_test
    client_zmq_async_client_test
    client_zmq_sync_client_test=ZmqSyncClient.*
    python_stream_test=StreamEventBuffer.*
    rpc_resolver_directory_test
    rpc_resolver_options_directory_test
    rpc_rpc_transport_test=RpcConnect.*:RpcCall.*:RpcReconnect.*:RpcCredential.*:RpcCredentialDeathTest.*
    vask_almlib_alarms_test
    vask_almlib_cas_net_test
    vask_almlib_query_test=AlarmQueries.ACountWaitsForTheAlarmTable
    vask_almlib_watch_test=WatchServer.ADeferredScheduleOfAWatchedPropertyIsCheckedByTheNextPass
    vask_client_attach_net_test
    vask_client_coerce_net_test
    vask_client_contbl_test=ConTbl.GrowthUnderALockFreeReader:ConTbl.BlockMapsResizedBesideARewriteOfTheirFrontEnd
    vask_client_engine_transports_net_test
    vask_client_filters_net_test
    vask_client_fork_net_test
    vask_client_filters_test=FilterDeliveries.AFilterRemovedBesideABusyTableLeavesNoLinkThatNamesIt
    vask_client_globals_net_test
    vask_client_link_utils_test=LinkUtils.*
    vask_client_listings_net_test
    vask_client_long_input_net_test
    vask_client_lookup_beside_net_test
    vask_client_lwd_net_test
    vask_client_mca_net_test
    vask_client_network_net_test
    vask_client_notify_test
    vask_client_own_close_test
    vask_client_reacquire_ens_net_test
    vask_client_recovery_net_test
    vask_client_recovery_test=Recovery.AFlushOfTheRelinkRecordsBeside*:Recovery.AnAttachsRelinkLookUpBesideFlushes*
    vask_client_recv_lookup_net_test
    vask_client_recv_net_test
    vask_client_recv_test=GroupReception.AnotherSendersFloodLeavesALinksKeptFirstDelivery:GroupReception.AKeptDeliveryIsTakenInThoughTheTablesAreBusyWhenItsLinkLearnsItsId
    vask_client_restart_net_test
    vask_client_stop_net_test
    vask_client_subscribe_net_test
    vask_client_sync_beside_restarts_net_test
    vask_client_sync_net_test
    vask_client_sync_shared_net_test
    vask_client_sync_threads_net_test
    vask_client_triggers_net_test
    vask_client_watchdog_net_test
    vask_client_wildcards_net_test
    vask_srveng_attach_test=Tables.AClosedConnectionWaitsForThePassToTakeItsClientOut
    vask_srveng_beside_cycle_net_test
    vask_srveng_client_places_net_test
    vask_srveng_connection_churn_net_test
    vask_srveng_contract_test
    vask_srveng_contract_counts_net_test
    vask_srveng_engine_net_test
    vask_srveng_gcast_net_test
    vask_srveng_hostile_client_net_test
    vask_srveng_hostile_net_test
    vask_srveng_intake_blocks_net_test
    vask_srveng_intake_net_test
    vask_srveng_marshal_test
    vask_srveng_module_locks_test
    vask_srveng_module_locks_net_test
    vask_srveng_module_words_net_test
    vask_srveng_modules_stop_test
    vask_srveng_outputs_net_test
    vask_srveng_property_threads_test
    vask_srveng_own_thread_net_test
    vask_srveng_schedule_property_net_test
    vask_srveng_scheduler_net_test
    vask_srveng_send_net_test
    vask_srveng_sends_beside_stop_net_test
    vask_srveng_services_net_test
    vask_srveng_stop_beside_left_runs_test
    vask_srveng_stop_test
    vask_srvquery_access_test=StockAdministration.ADevicesListsAreListedBesideItsRemoval
    vask_srvquery_admin_net_test
    vask_srvquery_alarms_net_test
    vask_srvquery_alarms_test=AlarmStock.AFilterWrittenAwayIsNotFreedUnderAnAlarmBeingSet:AlarmStock.TheWatchTableWrittenBesideAnAlarmBeingSet
    vask_srvquery_devices_test=DeviceAttributesBesideAModuleThread.*
    vask_srvquery_device_names_net_test
    vask_srvquery_histmeta_net_test
    vask_srvquery_history_net_test
    vask_srvquery_net_test
    vask_srvquery_props_net_test
    vask_test_fec_net_test
    vask_test_server_net_test
    vask_hstlib_cycle_test
    vask_hstlib_locate_test
    vask_hstlib_ltsfiles_test=LongTermFiles.*
    vask_hstlib_manifests_test=HistoryManifests.ToleranceTextsOfThreadsStayApart
    vask_hstlib_planted_test=PlantedFiles.AFifoInPlaceOfAFileHoldsNoCallUp:PlantedFiles.AFifoInPlaceOfTheHomeManifestHoldsNoRewriteUp:PlantedFiles.AFifoInPlaceOfTheModulesManifestHoldsNoIndexLookUp
    vask_hstlib_points_test
    vask_hstlib_read_sts_test=RingRead.APreloadWaitsForTheTableMutex
    vask_hstlib_read_threads_test
    vask_hstlib_scavenger_test
    vask_tcycler_net_test
    vask_console_output_test=ConsoleSendLock.*
    vask_errlist_test=CompletionTextThreads.*
    vask_syslib_formats_test=FormatNameThreads.*
    vask_syslib_tasks_cycle_test
    vask_syslib_tasks_queue_net_test
    vask_syslib_tasks_stream_net_test
    vask_syslib_threads_test=ModuleMutexes.*:RuntimeDir.SocketErrorsReachTheLogOncePerSecond:RuntimeDir.UnprivilegedPriorityMakesAStartFail:Semaphores.*:SharedThreadJoin.*:SystemCycle.*:SystemMutexes.*:ThreadStarts.*
    vask_struct_registry_threads_test
    vask_syslib_time_test=RuntimeDir.TimevalOfTheDataStampPerThread
    vask_srvdbase_access_net_test
    vask_srvdbase_access_test=Access.AccessRacesAppendsAgainstChecks
    vask_srvdbase_callers_test=CallerThreads.*:CountsBesideAPass.*
    vask_srvdbase_devices_test=DeviceRemovalLock.*:DeviceTextThreads.*
    vask_srvdbase_discovery_net_test
    vask_srvdbase_failover_monitor_net_test
    vask_srvdbase_failover_net_test
    vask_srvdbase_globals_test=GlobalsRegistration.AGlobalTakesTheSystemStampInForceWhileTheCycleSetsIt
    vask_srvdbase_listings_system_test=VersionString.*
    vask_srvdbase_regions_test=Regions.FileNamesAreOwnedByEachThread
    vask_srvdbase_regions_net_test
    vask_srvdbase_registration_net_test
    vask_srvdbase_removal_test
    vask_srvdbase_threads_test
    vask_srvdbase_users_test=Followers.ConcurrentCallersLoseNoName
    vask_toolkit_archive_net_test
    vask_toolkit_history_log_test
    vask_toolkit_members_net_test
    vask_toolkit_queries_net_test
    vask_toolkit_text_threads_test
    vask_clnip_lists_test=ClientLists.TheListIsFreedWhileReceiveThreadsRemoveTheirSockets:ClosingFlagDescriptor.ASetAndAClearAtOnceLeaveTheDescriptorAsTheFlag
    vask_clnip_reassembly_test
    vask_clnip_sockets_net_test
    vask_dblib_cache_test=CacheFiles.ARefillFromTheSameFileLeavesTheServerEntryAsItIs:CacheFiles.TheTablesAreFreeWhileTheFilesAreRead
    vask_dblib_ens_net_test
    vask_dblib_addrtbl_test=AddressTables.ACallersCopyOfAFrontEndIsNeverHalfRewritten
    vask_iplib_bucket_net_test
    vask_iplib_forked_locks_test
    vask_iplib_nets_test=Networks.ConcurrentNetsReloadUnderCheck
    vask_iplib_udp_net_test
    vask_srvip_consoles_net_test
    vask_srvip_globals_net_test
    vask_srvip_intake_net_test
    vask_srvip_socket_watch_net_test)
add_custom_target(kavro_tsan_tests)

# Client test files whose programs start the client core as they load (the client library's
# EqCall, SyncClient and resolver objects start the resolver's threads and a vask client): the
# others go to programs of their own kind, which neither pay for that start nor see its threads.
set(KAVRO_CLIENT_CORE_TEST_FILES
    client_eq_auth_test client_eq_client_test client_eq_ens_settings_test client_eq_vask_calls_test
    client_eq_vask_fec_test client_eq_vask_monitors_test client_eq_vask_names_test
    client_resolver_monitors_test client_resolver_options_test client_resolver_prefix_test
    client_resolver_subscriptions_test client_sync_client_connections_test
    client_sync_client_info_test client_sync_client_options_test client_sync_client_test
    client_sync_client_zmq_test)

# What the file declares: its suites, and whether it must be a program of its own.
function(kavro_test_file_facts src out_suites out_alone)
  file(STRINGS ${src} lines REGEX
       "^[ \t]*(TYPED_TEST_P|TYPED_TEST|TEST_F|TEST_P|TEST)[ \t]*\\(|^namespace [A-Za-z_:]+ *\\{|extern \"C\"|AddGlobalTestEnvironment|operator (new|delete)")
  set(suites)
  set(alone FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]*(TYPED_TEST_P|TYPED_TEST|TEST_F|TEST_P|TEST)[ \t]*\\([ \t]*([A-Za-z0-9_]+)")
      list(APPEND suites ${CMAKE_MATCH_2})
    else()
      set(alone TRUE)
    endif()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out_suites} "${suites}" PARENT_SCOPE)
  set(${out_alone} ${alone} PARENT_SCOPE)
endfunction()

# The source of a program of several test files (see above).
function(kavro_write_test_program_source target output)
  set(includes)
  set(body)
  set(n 0)
  # The files and their own neighbours are named by their path from the made source, in the
  # build tree: a build tree inside the checkout then makes the same source in every clone,
  # and ccache finds its compiles from a clone in another folder.
  get_filename_component(output_dir ${output} DIRECTORY)
  foreach(src IN LISTS ARGN)
    get_filename_component(src_dir ${src} DIRECTORY)
    file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        set(header ${CMAKE_MATCH_1})
        if(EXISTS ${src_dir}/${header})
          file(RELATIVE_PATH header_path ${output_dir} ${src_dir}/${header})
          set(line "#include \"${header_path}\"")
        endif()
      endif()
      list(FIND includes "${line}" seen)
      if(seen EQUAL -1)
        list(APPEND includes "${line}")
      endif()
    endforeach()
    math(EXPR n "${n} + 1")
    file(RELATIVE_PATH src_path ${output_dir} ${src})
    string(APPEND body "namespace kavro_test_file_${n} {\n#include \"${src_path}\"\n} // namespace kavro_test_file_${n}\n")
    # A file's edits may change its includes: the source is made again then.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  endforeach()
  list(JOIN includes "\n" include_lines)
  file(GENERATE OUTPUT ${output} CONTENT
       "// Made by tests/test_programs.cmake: the test files of ${target}, each in a namespace of its own.\n${include_lines}\n${body}")
endfunction()

# The program of one or more test files of an area, registered with ctest.
function(kavro_add_test_program dir target)
  cmake_parse_arguments(PARSE_ARGV 2 arg "NET;TSAN" "" "SOURCES;LIBRARIES")
  list(LENGTH arg_SOURCES count)
  if(count EQUAL 1)
    add_executable(${target} ${arg_SOURCES})
  else()
    set(program_source ${CMAKE_CURRENT_BINARY_DIR}/programs/${target}.cpp)
    kavro_write_test_program_source(${target} ${program_source} ${arg_SOURCES})
    add_executable(${target} ${program_source})
  endif()
  foreach(src IN LISTS arg_SOURCES)
    get_filename_component(name ${src} NAME_WE)
    set_property(GLOBAL PROPERTY KAVRO_TEST_PROGRAM_OF_${dir}_${name} ${target})
  endforeach()
  if(arg_TSAN)
    add_dependencies(kavro_tsan_tests ${target})
  endif()
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} GTest::gtest kavro_test_main GTest::gmock)
  kavro_test_program(${target})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${${dir}_include_dirs})
  if(arg_NET)
    set_target_properties(${target} PROPERTIES
      CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/vask/netns-run.sh)
    # The peers that the area's socket tests talk to.
    if(${dir}_net_peers)
      target_link_libraries(${target} PRIVATE ${${dir}_net_peers})
      target_include_directories(${target} PRIVATE ${${dir}_net_peer_includes})
      add_dependencies(${target} ${${dir}_net_peer_programs})
    endif()
    gtest_discover_tests(${target} TEST_PREFIX "${dir}." DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77 LABELS netns)
    set(labels netns)
  else()
    if(kavro IN_LIST arg_LIBRARIES)
      kavro_with_vask_client_env(${target})
    endif()
    gtest_discover_tests(${target} TEST_PREFIX "${dir}." DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 120)
    set(labels)
  endif()
  if(arg_TSAN)
    kavro_label_threaded_program(${target} ${dir} SOURCES ${arg_SOURCES} LABELS ${labels})
  endif()
  if(KAVRO_SANITIZE AND dir STREQUAL "vask")
    # The vask tests' own code (plain C calls, checked buffers) is checked for addresses only;
    # the library they test keeps every check. Its undefined-behaviour and scope checks made
    # these compiles about twice as long.
    target_compile_options(${target} PRIVATE
      -fno-sanitize=undefined,float-cast-overflow -fno-sanitize-address-use-after-scope)
  endif()
endfunction()

# The program that holds the test file <dir>_<name> (its ctest name prefix and file name).
function(kavro_test_program_of file_target out)
  get_property(target GLOBAL PROPERTY KAVRO_TEST_PROGRAM_OF_${file_target})
  if(NOT target)
    message(FATAL_ERROR "no test program holds ${file_target}")
  endif()
  set(${out} ${target} PARENT_SCOPE)
endfunction()

# A test file's entry in KAVRO_THREADED_TESTS: "*" for the whole file, the GoogleTest filter of
# its threaded tests, or nothing when it has none.
function(kavro_threaded_entry file_target out)
  set(found)
  foreach(entry IN LISTS KAVRO_THREADED_TESTS)
    if(entry STREQUAL file_target)
      set(found "*")
    elseif(entry MATCHES "^${file_target}=(.+)$")
      set(found ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Gives the threaded tests of a program (a GoogleTest filter of them) the label tsan beside
# its other labels, once ctest has listed the program's tests. gtest_discover_tests gives
# every test of a program the same properties, hence a script of its own.
function(kavro_label_threaded_tests target prefix filter)
  set(labels ${ARGN} tsan)
  string(REPLACE "." "\\\\." pattern "${filter}")
  string(REPLACE "*" ".*" pattern "${pattern}")
  string(REPLACE ":" "|" pattern "${pattern}")
  string(REPLACE "." "\\\\." prefix_pattern "${prefix}")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_threaded.cmake)
  file(WRITE ${script}
       "foreach(test IN LISTS ${target}_TESTS)\n"
       "  if(test MATCHES \"^${prefix_pattern}([^.]*/)?(${pattern})(/[^/]*)?\$\")\n"
       "    set_tests_properties(\${test} PROPERTIES LABELS \"${labels}\")\n"
       "  endif()\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# Labels the threaded tests of a program of test files of an area (see above); LABELS are the
# labels every test of the program carries besides.
function(kavro_label_threaded_program target dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SOURCES;LABELS")
  set(filters)
  foreach(src IN LISTS arg_SOURCES)
    get_filename_component(name ${src} NAME_WE)
    kavro_threaded_entry(${dir}_${name} filter)
    if(filter STREQUAL "*")
      # A whole file: its suites, so that the other files of the program keep out.
      kavro_test_file_facts(${src} filter alone)
      list(TRANSFORM filter APPEND ".*")
    endif()
    list(APPEND filters ${filter})
  endforeach()
  if(filters)
    list(JOIN filters ":" filter)
    kavro_label_threaded_tests(${target} "${dir}." "${filter}" ${arg_LABELS})
  endif()
endfunction()

# The flags of a test file's program: NET for socket tests, TSAN for the ThreadSanitizer set.
function(kavro_test_file_flags dir name out)
  set(flags)
  if(name MATCHES "_net_test$")
    list(APPEND flags NET)
  endif()
  kavro_threaded_entry(${dir}_${name} entry)
  if(entry)
    list(APPEND flags TSAN)
  endif()
  set(${out} "${flags}" PARENT_SCOPE)
endfunction()

# The unit of a test file: its folder below tests/<dir>, "peers" for a file at the top.
function(kavro_test_file_unit dir src out)
  file(RELATIVE_PATH path ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${src})
  if(path MATCHES "^([^/]+)/")
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  else()
    set(${out} peers PARENT_SCOPE)
  endif()
endfunction()

# Every tests/<dir>/*_test.cpp and tests/<dir>/<unit>/*_test.cpp, in programs as said above,
# named after the area, the unit and the kind: vask_engine_net_tsan_tests, client_tests_2. In
# the vask area the unit is the file's folder (engine, client, history ...), and the units
# with a single file of a kind share the programs of "units" (vask_units_net_tests); the other
# areas are one unit each. The programs of an area read the headers of ${dir}_include_dirs.
function(kavro_add_test_dir dir)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*/*_test.cpp)
  set(unit_kinds)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    kavro_test_file_unit(${dir} ${src} unit)
    kavro_test_file_flags(${dir} ${name} flags)
    list(JOIN flags "_" flag_text)
    list(APPEND unit_kinds "${unit}_${flag_text}")
  endforeach()
  set(groups)
  foreach(src IN LISTS test_sources)
    get_filename_component(name ${src} NAME_WE)
    kavro_test_file_facts(${src} suites alone)
    kavro_test_file_flags(${dir} ${name} flags)
    set(kind ${flags})
    if(${dir}_${name} IN_LIST KAVRO_CLIENT_CORE_TEST_FILES)
      list(PREPEND kind core)
    endif()
    if(alone)
      kavro_add_test_program(${dir} ${dir}_${name} ${flags} SOURCES ${src} LIBRARIES ${ARGN})
      continue()
    endif()
    if(dir STREQUAL "vask")
      kavro_test_file_unit(${dir} ${src} unit)
      list(JOIN flags "_" flag_text)
      set(same ${unit_kinds})
      list(FILTER same INCLUDE REGEX "^${unit}_${flag_text}$")
      list(LENGTH same files_of_unit_kind)
      if(files_of_unit_kind EQUAL 1)
        set(unit units)
      endif()
      list(PREPEND kind ${unit})
    endif()
    list(APPEND kind tests)
    list(JOIN kind "_" kind)
    string(TOLOWER ${kind} kind)
    # The first program of the kind with room and no suite of this file's names.
    set(chunk 1)
    while(TRUE)
      set(group ${kind}_${chunk})
      list(LENGTH group_${group}_sources size)
      set(clash FALSE)
      foreach(suite IN LISTS suites)
        if(suite IN_LIST group_${group}_suites)
          set(clash TRUE)
        endif()
      endforeach()
      if(size LESS KAVRO_TEST_FILES_PER_PROGRAM AND NOT clash)
        break()
      endif()
      math(EXPR chunk "${chunk} + 1")
    endwhile()
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(group_${group}_flags ${flags})
      set(group_${group}_kind ${kind})
    endif()
    list(APPEND group_${group}_sources ${src})
    list(APPEND group_${group}_suites ${suites})
  endforeach()
  foreach(group IN LISTS groups)
    list(LENGTH group_${group}_sources size)
    if(size EQUAL 1)
      get_filename_component(name ${group_${group}_sources} NAME_WE)
      set(target ${dir}_${name})
    elseif(group MATCHES "_1$" AND NOT DEFINED group_${group_${group}_kind}_2_sources)
      set(target ${dir}_${group_${group}_kind})
    else()
      set(target ${dir}_${group})
    endif()
    kavro_add_test_program(${dir} ${target} ${group_${group}_flags}
                           SOURCES ${group_${group}_sources} LIBRARIES ${ARGN})
  endforeach()
endfunction()
