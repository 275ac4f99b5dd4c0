# Whether the 32-bit bridge and the 32-bit test peers are built: the
# QUORVANE_BUILD_32 option is on and the compiler can link a 32-bit program
# (g++-multilib). Sets QV_HAVE_M32 (cached) and QV_BUILD_32.
include(CheckCXXSourceCompiles)
if(NOT DEFINED QV_HAVE_M32)
  set(CMAKE_REQUIRED_FLAGS -m32)
  set(CMAKE_REQUIRED_LINK_OPTIONS -m32)
  check_cxx_source_compiles("#include <string>\nint main(){std::string s(\"x\");return (int)s.size()-1;}" QV_HAVE_M32)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
endif()
set(QV_BUILD_32 OFF)
if(QUORVANE_BUILD_32 AND QV_HAVE_M32)
  set(QV_BUILD_32 ON)
endif()
