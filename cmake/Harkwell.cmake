# Product code names the encoding of every text it builds from bytes (QStringLiteral, u""_s,
# QString::fromUtf8, QLatin1String): an implicit const char* -> QString guesses. Tests are free of it.
function(harkwell_strict_strings target)
  target_compile_definitions(${target} PRIVATE QT_NO_CAST_FROM_ASCII)
endfunction()

# The Qt, QCoro and standard headers nearly every source includes, parsed once a build rather than
# once a source: they are most of what a source of ours makes the compiler read. g++ takes a
# precompiled header only where every definition it was made with is made alike, so the libraries
# share one made with harkwell_platform's (every library links it, and all are strict about strings),
# and the test programs and fixtures one made with the definitions every test target has
# (harkwell_test_definitions). -Winvalid-pch (cmake/FastBuild.cmake) says where one is passed over.
set(HARKWELL_COMMON_HEADERS
    <QByteArray> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash> <QList> <QMap> <QMutex> <QObject>
    <QPointer> <QSet> <QString> <QStringList> <QUrl> <QWidget> <qcoro/qcorotask.h>
    <algorithm> <atomic> <chrono> <expected> <functional> <memory> <mutex> <optional> <vector>)
set(HARKWELL_TEST_HEADERS ${HARKWELL_COMMON_HEADERS}
    <QApplication> <QJsonArray> <QJsonDocument> <QJsonObject> <QProcess> <QSignalSpy> <QTemporaryDir>
    <QTest> <QThreadPool> <QTimer>)

function(harkwell_library_headers target)
  if(NOT HARKWELL_PCH)
    return()
  endif()
  if(target STREQUAL "harkwell_platform")
    target_precompile_headers(${target} PRIVATE ${HARKWELL_COMMON_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM harkwell_platform)
  endif()
endfunction()

# Qt Test defines the folders of each test target for QFINDTESTDATA, which no test of ours uses:
# as a definition that differs from folder to folder, it took a set of the headers of its own for
# every test folder, each some 200 MB and the better part of two minutes to make under the
# sanitizers. Called once Qt6::Test is found.
function(harkwell_test_definitions)
  get_target_property(definitions Qt6::Test INTERFACE_COMPILE_DEFINITIONS)
  list(FILTER definitions EXCLUDE REGEX "^QT_TESTCASE_(BUILD|SOURCE)DIR=")
  set_target_properties(Qt6::Test PROPERTIES INTERFACE_COMPILE_DEFINITIONS "${definitions}")
endfunction()

# For a test program or a test library: the set made by a target of nothing else, since a
# definition of the maker's own would keep the set from every other source.
function(harkwell_test_headers target)
  if(NOT HARKWELL_PCH)
    return()
  endif()
  set(maker harkwell_test_headers)
  if(NOT TARGET ${maker})
    set(empty ${CMAKE_BINARY_DIR}/harkwell_headers.cpp)
    if(NOT EXISTS ${empty})
      file(WRITE ${empty} "// The precompiled headers' own target compiles nothing else.\n")
    endif()
    add_library(${maker} OBJECT ${empty})
    target_link_libraries(${maker} PRIVATE harkwell_platform Qt6::Test)
    # It declares no Qt object: moc would only scan the empty source and add a source to compile.
    set_target_properties(${maker} PROPERTIES AUTOMOC OFF)
    target_precompile_headers(${maker} PRIVATE ${HARKWELL_TEST_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${maker})
  # A test's source includes its own moc output, which leaves moc's file of the target empty, or with
  # a fixture header's, which includes what it needs: loading the set, hundreds of megabytes with the
  # sanitizers, took seconds for a file of nothing.
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
                              PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# harkwell_library(<name> LIBS <deps...> [EXCLUDE <subfolders...>]): one static library of every
# source in the calling folder (subfolders included, but for those excluded, which build a target
# of their own), so a new file needs no edit here.
function(harkwell_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER sources INCLUDE REGEX "\\.cpp$|\\.h$")
  foreach(folder IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${folder}/")
  endforeach()
  set(compiled ${sources})
  list(FILTER compiled INCLUDE REGEX "\\.cpp$")
  if(compiled)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    harkwell_strict_strings(${name})
    harkwell_library_headers(${name})
  else()
    # A folder whose subsystem has no code yet still links as a layer.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# harkwell_test_library(<name> SOURCES <files...> LIBS <deps...>): a fixture several test programs
# share, compiled once rather than once for each of them.
function(harkwell_test_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS} harkwell_test_support Qt6::Test)
  harkwell_test_headers(${name})
endfunction()

# harkwell_test(<name> SOURCES <files...> LIBS <deps...> [LABELS <labels...>] [XVFB]):
# one Qt Test program registered with CTest. Every test runs with a private HOME and no display
# unless it asks for a virtual X server.
function(harkwell_test name)
  cmake_parse_arguments(ARG "XVFB;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} harkwell_test_support Qt6::Test)
  harkwell_test_headers(${name})
  # Nothing of the caller's desktop reaches a test: a platform, display, Wayland socket or session
  # bus of the machine's (or a QT_QPA_PLATFORM=offscreen exported on a headless CI) would change
  # what Qt and the backends pick. A test that needs a bus starts its own.
  set(environment WAYLAND_DISPLAY=unset: DBUS_SESSION_BUS_ADDRESS=unset: XDG_SESSION_TYPE=unset:
                  XDG_CURRENT_DESKTOP=unset: QT_QPA_PLATFORMTHEME=unset: QT_STYLE_OVERRIDE=unset:)
  if(ARG_XVFB)
    set(command xvfb-run -a -s "-screen 0 1280x800x24 -noreset" $<TARGET_FILE:${name}>)
    list(APPEND environment QT_QPA_PLATFORM=set:xcb)  # xvfb-run sets DISPLAY
  else()
    set(command ${name})
    list(APPEND environment QT_QPA_PLATFORM=set:offscreen DISPLAY=unset:)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # A program given longer than Qt Test's five minutes gives its watchdog nearly as long: a single
  # function's minutes under load pass five, and the watchdog that Qt 6.4 does not wake between two
  # functions following closely counts from an earlier one's start.
  if(ARG_TIMEOUT GREATER 300)
    math(EXPR watchdog "(${ARG_TIMEOUT} - 60) * 1000")
    list(APPEND environment QTEST_FUNCTION_TIMEOUT=set:${watchdog})
  endif()
  # A program that deals in local times and dates runs again in a zone half an hour off the hour,
  # where a time taken in the wrong zone shows. As a test of its own it runs beside the others
  # rather than in a second pass after them all, which left cores idle while its longest ran on.
  set(runs ${name})
  if("timezone" IN_LIST ARG_LABELS)
    list(APPEND runs ${name}_kolkata)
  endif()
  foreach(run IN LISTS runs)
    set(run_environment ${environment})
    if(NOT run STREQUAL name)
      # Its pictures go to a folder of their own: the two runs would otherwise write one file at once.
      list(APPEND run_environment TZ=set:Asia/Kolkata
           HARKWELL_SCREENSHOT_FOLDER=set:${CMAKE_BINARY_DIR}/artifacts/screenshots-kolkata)
    endif()
    add_test(NAME ${run} COMMAND ${command})
    set_tests_properties(${run} PROPERTIES ENVIRONMENT_MODIFICATION "${run_environment}" TIMEOUT ${ARG_TIMEOUT}
                                           LABELS "${ARG_LABELS}")
    if(ARG_XVFB)
      # The server must not reset when a test's last connection closes, or the next one is refused;
      # and xvfb-run -a picks a free display number racily, so two must not start at once.
      set_tests_properties(${run} PROPERTIES RESOURCE_LOCK xvfb)
    endif()
    foreach(cost IN LISTS HARKWELL_TEST_COSTS)
      if(cost MATCHES "^${name}=(.+)$")
        set_tests_properties(${run} PROPERTIES COST ${CMAKE_MATCH_1})
      endif()
    endforeach()
    if(ARG_SERIAL)
      # Real-time work against a live server: other tests' load makes it miss its deadlines.
      set_tests_properties(${run} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()
endfunction()
