# ZIP archives assembled at build time and files linked into programs as named blobs.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ZZ_MAKE_ZIP ${CMAKE_CURRENT_LIST_DIR}/make_zip.py)

# zz_zip(<owner> <zip> [LIST <file>] [TREE <dir>] [OVERLAY <dir>])
# Builds ${CMAKE_CURRENT_BINARY_DIR}/<zip>.zip as part of target <owner>. Entries, in order:
#   LIST     lines "<entry name> <source>" (see resolve below), blank lines and "#" comments skipped;
#   TREE     every file below the folder, named by its path relative to it;
#   zz_zip_entry() calls from anywhere in the project (outputs of other targets);
#   OVERLAY  every file below the folder, replacing an entry of the same name or adding one.
function(zz_zip owner zip)
  cmake_parse_arguments(Z "" "LIST;TREE;OVERLAY" "" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${zip}.zip)
  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/${zip}.manifest)
  set_property(GLOBAL PROPERTY ZZ_ZIP_OWNER_${zip} ${owner})
  set_property(GLOBAL PROPERTY ZZ_ZIP_PATH_${zip} ${out})
  if(Z_LIST)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${Z_LIST})
    file(STRINGS ${Z_LIST} _lines ENCODING UTF-8)
    foreach(line IN LISTS _lines)
      string(STRIP "${line}" line)
      if(line STREQUAL "" OR line MATCHES "^#")
        continue()
      endif()
      if(NOT line MATCHES "^([^ \t]+)[ \t]+([a-z]+):(.+)$")
        message(FATAL_ERROR "${Z_LIST}: bad line: ${line}")
      endif()
      set(_entry ${CMAKE_MATCH_1})
      _zz_zip_source(_file ${CMAKE_MATCH_2} "${CMAKE_MATCH_3}" ${Z_LIST})
      zz_zip_entry(${zip} ${_entry} ${_file})
    endforeach()
  endif()
  foreach(dir IN ITEMS ${Z_TREE} ${Z_OVERLAY})
    file(GLOB_RECURSE _files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
    list(SORT _files)
    foreach(f IN LISTS _files)
      file(RELATIVE_PATH _rel ${dir} ${f})
      if(dir STREQUAL "${Z_OVERLAY}")
        # The overlay's files win over entries that other targets add later.
        set_property(GLOBAL APPEND PROPERTY ZZ_ZIP_OVERLAY_${zip} ${_rel})
        zz_zip_entry(${zip} ${_rel} ${f} OVERLAY)
      else()
        zz_zip_entry(${zip} ${_rel} ${f})
      endif()
    endforeach()
  endforeach()
  set(_entries "$<TARGET_PROPERTY:${owner},ZZ_ZIP_ENTRIES_${zip}>")
  file(GENERATE OUTPUT ${manifest} CONTENT "$<JOIN:${_entries},\n>\n")
  add_custom_command(OUTPUT ${out}
    COMMAND Python3::Interpreter ${ZZ_MAKE_ZIP} ${out} ${manifest}
    DEPENDS ${ZZ_MAKE_ZIP} ${manifest} "$<TARGET_PROPERTY:${owner},ZZ_ZIP_FILES_${zip}>"
    COMMENT "Assembling ${zip}.zip"
    VERBATIM)
  target_sources(${owner} PRIVATE ${out})
endfunction()

# zz_zip_entry(<zip> <entry name> <file> [DEPENDS <targets>...]): adds one file to an archive
# made by zz_zip(); DEPENDS names the targets that produce the file. A later entry of the same
# name replaces an earlier one, except an entry of the archive's overlay folder, which stays.
function(zz_zip_entry zip entry file)
  cmake_parse_arguments(E "OVERLAY" "" "DEPENDS" ${ARGN})
  get_property(owner GLOBAL PROPERTY ZZ_ZIP_OWNER_${zip})
  if(NOT owner)
    message(FATAL_ERROR "zz_zip_entry: no archive ${zip}")
  endif()
  get_property(_overlaid GLOBAL PROPERTY ZZ_ZIP_OVERLAY_${zip})
  if(NOT E_OVERLAY AND entry IN_LIST _overlaid)
    return()
  endif()
  if(entry MATCHES "(^/|\\\\|^\\.\\.?/|/\\.\\.?/|/\\.\\.?$|:)")
    message(FATAL_ERROR "zz_zip_entry: bad entry name ${entry}")
  endif()
  set_property(TARGET ${owner} APPEND PROPERTY ZZ_ZIP_ENTRIES_${zip} "${entry}\t${file}")
  set_property(TARGET ${owner} APPEND PROPERTY ZZ_ZIP_FILES_${zip} "${file}")
  if(E_DEPENDS)
    add_dependencies(${owner} ${E_DEPENDS})
  endif()
endfunction()

# Sources of list lines: src:<path below the repository>, file:<absolute path>,
# program:<name found on PATH>, library:<shared library file name in the system folders>.
function(_zz_zip_source outvar kind value listfile)
  if(kind STREQUAL "src")
    set(f ${PROJECT_SOURCE_DIR}/${value})
  elseif(kind STREQUAL "file")
    set(f ${value})
  elseif(kind STREQUAL "program")
    find_program(_zz_prog_${value} ${value} NO_CACHE)
    set(f ${_zz_prog_${value}})
  elseif(kind STREQUAL "library")
    find_file(_zz_lib_${value} ${value} NO_CACHE
      PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib /lib/${CMAKE_LIBRARY_ARCHITECTURE}
      NO_DEFAULT_PATH)
    set(f ${_zz_lib_${value}})
  else()
    message(FATAL_ERROR "${listfile}: unknown source kind ${kind}")
  endif()
  if(NOT f OR NOT EXISTS ${f})
    message(FATAL_ERROR "${listfile}: ${kind}:${value} not found (run scripts/setup.sh)")
  endif()
  get_filename_component(f ${f} REALPATH)
  set(${outvar} ${f} PARENT_SCOPE)
endfunction()

# zz_blob(<owner> <NAME> <file>): links <file> into the programs that link <owner> (an OBJECT
# library) as the blob NAME, found at run time by platform::FindEmbeddedBlob.
function(zz_blob owner name file)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/blob_${name}.S)
  # The record is three pointer-sized words.
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(word .long)
    set(align 4)
  else()
    set(word .quad)
    set(align 8)
  endif()
  file(CONFIGURE OUTPUT ${asm} @ONLY CONTENT [[
    .section .rodata.zz_blob_@name@,"a"
    .balign 16
1:  .incbin "@file@"
2:  .byte 0
    .section .rodata.zz_blob_name_@name@,"a"
3:  .asciz "@name@"
    .section zz_blobs,"aw"
    .balign @align@
    @word@ 3b, 1b, 2b - 1b
    .section .note.GNU-stack,"",@progbits
]])
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${owner} PRIVATE ${asm})
endfunction()
