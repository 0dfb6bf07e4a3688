# Fails when a source file includes a header of a higher layer than its own,
# or of another folder of its own layer, so that the libraries keep depending
# on each other one way only. Each wrong include is named with its file, line
# and both layers.
#
#   cmake -DSOURCE_DIR=<tree> [-DCOMPONENTS=a,b,...] -P check_include_layers.cmake
#
# COMPONENTS (comma-separated) are the build's components: each must have a
# layer, so a new folder cannot slip past the check.
cmake_minimum_required(VERSION 3.25)

# The layers, lowest first. Folders named in one entry share a layer and do
# not include each other. A file belongs to the longest folder of the table
# that holds it: core/base/x.h is in core/base, core/x.h in core.
set(LAYERS
  "karst platform"
  "halvokit/store"
  "halvokit"
  "core/base"
  "dispatch"
  "core"
  "gates"
  "httpd resource"
  "shell companion devserver"
  "tests"
  "bench")

if(NOT SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "check_include_layers: SOURCE_DIR '${SOURCE_DIR}' is not a folder")
endif()
cmake_path(ABSOLUTE_PATH SOURCE_DIR NORMALIZE)

set(folders "")
set(layer_no 0)
foreach(entry IN LISTS LAYERS)
  math(EXPR layer_no "${layer_no} + 1")
  string(REPLACE " " ";" entry_folders "${entry}")
  foreach(f IN LISTS entry_folders)
    list(APPEND folders "${f}")
    set("layer_of_${f}" ${layer_no})
  endforeach()
endforeach()

string(REPLACE "," ";" components "${COMPONENTS}")
set(failures 0)
foreach(c IN LISTS components)
  if(NOT DEFINED "layer_of_${c}")
    message(NOTICE "component ${c} has no layer in cmake/check_include_layers.cmake")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()

# The table folder that holds a path relative to the tree (empty: none).
function(folder_of path out)
  set(best "")
  foreach(f IN LISTS folders)
    string(LENGTH "${f}" n)
    string(LENGTH "${best}" best_n)
    if(n GREATER best_n AND path MATCHES "^${f}/")
      set(best "${f}")
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# Where an include lands, as the compiler finds it in this tree: a quoted name
# beside the including file first, then from the top of the tree (every
# library puts it on the include path), then in the table's folders (some put
# their own folder there). Empty: not one of ours.
function(resolve_include from_dir kind name out)
  if(kind STREQUAL "\"")
    cmake_path(SET p NORMALIZE "${from_dir}/${name}")
    if(NOT p MATCHES "^\\.\\./" AND EXISTS "${SOURCE_DIR}/${p}" AND NOT IS_DIRECTORY "${SOURCE_DIR}/${p}")
      set(${out} "${p}" PARENT_SCOPE)
      return()
    endif()
  endif()
  # What a name finds from the top and the table's folders is the same for
  # every file (system headers are most names): found once.
  get_property(known GLOBAL PROPERTY "found_${name}" SET)
  if(NOT known)
    set(found "")
    foreach(dir IN ITEMS "." ${folders})
      cmake_path(SET p NORMALIZE "${dir}/${name}")
      if(NOT p MATCHES "^(/|\\.\\./)" AND EXISTS "${SOURCE_DIR}/${p}" AND NOT IS_DIRECTORY "${SOURCE_DIR}/${p}")
        set(found "${p}")
        break()
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY "found_${name}" "${found}")
  endif()
  get_property(found GLOBAL PROPERTY "found_${name}")
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(files "")
foreach(f IN LISTS folders)
  if(IS_DIRECTORY "${SOURCE_DIR}/${f}")
    file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}"
      "${SOURCE_DIR}/${f}/*.h" "${SOURCE_DIR}/${f}/*.hpp"
      "${SOURCE_DIR}/${f}/*.c" "${SOURCE_DIR}/${f}/*.cc" "${SOURCE_DIR}/${f}/*.cpp")
    list(APPEND files ${found})
  endif()
endforeach()
list(REMOVE_DUPLICATES files)
list(SORT files)
list(LENGTH files file_count)
if(file_count EQUAL 0)
  message(FATAL_ERROR "check_include_layers: no sources under ${SOURCE_DIR} in the table's folders")
endif()

# An include line: at the start of a line, # and include with any blanks.
set(include_re "\n[ \t]*#[ \t]*include[ \t]*(\"[^\";\n]+\"|<[^>;\n]+>)")

foreach(file IN LISTS files)
  folder_of("${file}" own)
  set(own_layer ${layer_of_${own}})
  get_filename_component(from_dir "${file}" DIRECTORY)
  file(READ "${SOURCE_DIR}/${file}" content)
  set(content "\n${content}")
  string(REGEX MATCHALL "${include_re}" includes "${content}")

  # First which includes are wrong; line numbers only for files with any.
  set(wrong "")
  set(i 0)
  foreach(m IN LISTS includes)
    string(REGEX REPLACE "${include_re}" "\\1" spelled "${m}")
    string(SUBSTRING "${spelled}" 0 1 kind)
    string(REGEX REPLACE "^.(.*).$" "\\1" name "${spelled}")
    resolve_include("${from_dir}" "${kind}" "${name}" target)
    if(NOT target STREQUAL "")
      folder_of("${target}" their)
      if(NOT their STREQUAL "" AND NOT their STREQUAL own)
        set(their_layer ${layer_of_${their}})
        if(their_layer GREATER own_layer)
          set(why "${their} is layer ${their_layer}, above it")
        elseif(their_layer EQUAL own_layer)
          set(why "${their} is layer ${their_layer} as well: folders of one layer do not include each other")
        else()
          set(why "")
        endif()
        if(NOT why STREQUAL "")
          if(name STREQUAL target)
            set(what "${spelled}")
          else()
            set(what "${spelled} (${target})")
          endif()
          set("why_${i}" "includes ${what}: ${own} is layer ${own_layer}, ${why}")
          list(APPEND wrong ${i})
        endif()
      endif()
    endif()
    math(EXPR i "${i} + 1")
  endforeach()

  # (The first include is number 0, which if() would take for false.)
  if(NOT "${wrong}" STREQUAL "")
    set(rest "${content}")
    set(offset 0)
    set(i 0)
    foreach(m IN LISTS includes)
      string(FIND "${rest}" "${m}" at)
      math(EXPR pos "${offset} + ${at} + 1")
      if(i IN_LIST wrong)
        string(SUBSTRING "${content}" 0 ${pos} before)
        string(REGEX REPLACE "[^\n]+" "" newlines "${before}")
        string(LENGTH "${newlines}" line)
        message(NOTICE "${file}:${line}: ${why_${i}}")
        math(EXPR failures "${failures} + 1")
      endif()
      string(LENGTH "${m}" len)
      math(EXPR cut "${at} + ${len}")
      string(SUBSTRING "${rest}" ${cut} -1 rest)
      math(EXPR offset "${offset} + ${cut}")
      math(EXPR i "${i} + 1")
    endforeach()
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "include layers: ${failures} wrong (table in cmake/check_include_layers.cmake); "
    "a file may include headers of its own folder and of lower layers only")
endif()
message(STATUS "include layers: ${file_count} files, every include of its own folder or a lower layer")
