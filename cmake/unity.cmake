# Unity builds (BREVANT_UNITY, on in the sanitizer and fuzz trees that CI
# builds): every library and executable compiles its sources in batches, one
# translation unit per batch, so the heavy headers (JSON, HTTP, logging,
# GoogleTest) are parsed and their templates compiled once per batch instead
# of once per file. Compiling is most of CI's time.
#
# Sources in one batch share a translation unit, so two files that define the
# same name in an unnamed namespace (a `logger()` helper, a `kToken` constant)
# clash. Such a file is compiled on its own: list it below (path from the top
# of the tree). A clash shows as "redefinition of ..." in a `unity_<n>_cxx.cxx`
# object of the sanitizer tree; listing the file the error names is enough.
option(BREVANT_UNITY "Compile libraries and executables in batches of sources" OFF)

set(BREVANT_NO_UNITY_SOURCES
  src/archive/cold/cold_archive.cpp
  src/archive/header_repair.cpp
  src/archive/html_tokenizer.cpp
  src/archive/mime_parser.cpp
  src/archive/mime_part_extractor.cpp
  src/archive/text_decoding.cpp
  src/archive/url_host.cpp
  src/core/notifiers/macos_notifier.cpp
  src/desktop/menu.cpp
  src/desktop/shell.cpp
  src/desktop/supervisor.cpp
  src/remote/provider_detection.cpp
  src/storage/mail_list.cpp
  src/storage/message_detail.cpp
  src/storage/writers.cpp
  src/utils/log.cpp
  src/utils/yaml.cpp
  tests/analysis/group_chat/sessions_test.cpp
  tests/archive/removal/removal_test.cpp
  tests/desktop/downloads_test.cpp
  tests/desktop/remote_test.cpp
  tests/desktop/shell_test.cpp
  tests/desktop/supervisor_test.cpp
  tests/storage/groups/mail_group_file_test.cpp
  tests/storage/list/status_test.cpp
  tests/storage/list/whole_set_test.cpp
  tests/support/fake_model_server.cpp
  tests/support/smtp_server.cpp
  tests/support/storage_servers.cpp
  tests/support/update_server.cpp
  tests/support/xml_parse.cpp
)

if(BREVANT_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)

  # Marks the listed sources of every target, after every folder has
  # declared its targets.
  function(brevant_unity_exclude)
    brevant_compiled_targets(${PROJECT_SOURCE_DIR} targets)
    foreach(target IN LISTS targets)
      get_target_property(sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
        cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
        if(relative IN_LIST BREVANT_NO_UNITY_SOURCES)
          set_source_files_properties(${path} TARGET_DIRECTORY ${target}
            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL brevant_unity_exclude)
endif()
