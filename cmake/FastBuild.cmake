option(HARKWELL_PCH "Precompile the headers most sources include (cmake/Harkwell.cmake)" ON)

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
