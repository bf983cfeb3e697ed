# The sources compiled alone in a batched build (HARKWELL_UNITY): each defines, in its unnamed
# namespace or at file scope, a name another source of its batch defines too. Listing a source here
# rather than renaming across files keeps the sources as their authors wrote them; a new clash shows
# as a redefinition in the batched build, and its later source joins the list.
set(HARKWELL_UNITY_APART
    src/audio/RecordingGraphBuilder.cpp
    src/audio/RecordingWriter.cpp
    src/onboarding/MigrationFromCorvale.cpp
    src/onboarding/VaultDetector.cpp
    src/onboarding/VaultSearch.cpp
    src/pipeline/BackfillSync.cpp
    src/pipeline/CacheKeys.cpp
    src/pipeline/CaptureAdmission.cpp
    src/pipeline/CaptureNotes.cpp
    src/pipeline/CapturePipeline.cpp
    src/pipeline/CaptureUploads.cpp
    src/pipeline/InboxCopy.cpp
    src/pipeline/RecordingSubmission.cpp
    src/pipeline/StatusPolling.cpp
    src/pipeline/TranscriptFetch.cpp
    src/pipeline/UnfinishedCaptures.cpp
    src/platform/audiohal/SimulatedAudioHardware.cpp
    src/platform/instance/DBusInstanceChannel.cpp
    src/platform/power/LogindPowerManagement.cpp
    src/recording/RecordingLevelWatch.cpp
    src/recording/RecordingRecoveries.cpp
    src/recording/RecordingRecovery.cpp
    src/recording/RecordingRunningTime.cpp
    src/recording/RecordingSession.cpp
    src/settings/RecordingTab.cpp)

# A source is compiled by the target of its folder under src/ or tests/ (the libraries take their
# subfolders), and the parsers' sources again by the fuzz build's.
function(harkwell_unity_apart)
  foreach(source IN LISTS HARKWELL_UNITY_APART)
    string(REGEX MATCH "^[^/]+/[^/]+" folder ${source})
    set(folders ${CMAKE_SOURCE_DIR}/${folder})
    if(HARKWELL_FUZZ)
      list(APPEND folders ${CMAKE_SOURCE_DIR}/tests/fuzz)
    endif()
    set_source_files_properties(${CMAKE_SOURCE_DIR}/${source} DIRECTORY ${folders} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()
harkwell_unity_apart()
