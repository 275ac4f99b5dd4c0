# qv_add_subfolders([folder...])
# Adds every listed folder (relative to the calling CMakeLists.txt) that has a
# CMakeLists.txt of its own, in the order given; without a list, every such
# folder directly below the caller, in name order. A folder that does not
# exist (yet) is skipped, so a subset of the tree still configures.
function(qv_add_subfolders)
  if(ARGC GREATER 0)
    set(dirs ${ARGN})
  else()
    file(GLOB dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT dirs)
  endif()
  foreach(dir IN LISTS dirs)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
