option(HARKWELL_PCH "Precompile the headers most sources include (cmake/Harkwell.cmake)" ON)
# g++ passes over a precompiled header made with other definitions in silence, and compiles every
# header anew; a warning, an error with HARKWELL_WERROR, says which source and which definition.
if(HARKWELL_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-Winvalid-pch)
endif()

# ld.bfd takes seconds for each sanitized test program, of which there are dozens; lld links them in
# a fraction of that.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld HARKWELL_HAS_LLD)
if(HARKWELL_HAS_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# ccache takes a source that uses a precompiled header only when told that the header's macros and
# __TIME__ need not be hashed; without this, every such source is compiled anew each build.
if(HARKWELL_PCH)
  foreach(language C CXX)
    if(CMAKE_${language}_COMPILER_LAUNCHER MATCHES "ccache")
      set(CMAKE_${language}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
                                             ${CMAKE_${language}_COMPILER_LAUNCHER})
    endif()
  endforeach()
endif()

# The build from scratch the test scripts make compiles the sources in batches: each source of ours
# reads far more of Qt's headers than of its own, and the inline code they bring is compiled once a
# batch rather than once a source. A change then recompiles its whole batch, so a developer's build
# keeps it off. The sources that cannot share a batch are listed in cmake/Unity.cmake.
option(HARKWELL_UNITY "Compile the sources in batches (CMAKE_UNITY_BUILD), as the test scripts do" OFF)
if(HARKWELL_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)
  # g++ takes a type of an unnamed namespace in an included file for one in a header, and so every
  # coroutine of a batch's sources that holds one in its frame; the build without batches still warns.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-subobject-linkage)
  endif()
endif()
