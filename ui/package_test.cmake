# The Windows package: cpack makes one ZIP holding scriptfix.exe, scriptfix-cli.exe and
# README.md, and the executables in it import nothing but Windows' own DLLs.
# cmake -DBUILD=<build folder> -DWORK=<scratch folder> -DOBJDUMP=<objdump> -P package_test.cmake
cmake_minimum_required(VERSION 3.20)

function(fail)
  message(FATAL_ERROR ${ARGV})
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} --config ${BUILD}/CPackConfig.cmake -B ${WORK}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  fail("cpack failed:\n${output}")
endif()
file(GLOB zips ${WORK}/*.zip)
list(LENGTH zips count)
if(NOT count EQUAL 1)
  fail("expected one ZIP in ${WORK}, found: ${zips}")
endif()

set(unpacked ${WORK}/unpacked)
file(MAKE_DIRECTORY ${unpacked})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zips} WORKING_DIRECTORY ${unpacked}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  fail("cannot unpack ${zips}")
endif()
file(GLOB_RECURSE files RELATIVE ${unpacked} ${unpacked}/*)
set(names)
foreach(f IN LISTS files)
  get_filename_component(name ${f} NAME)
  list(APPEND names ${name})
endforeach()
list(SORT names)
if(NOT names STREQUAL "README.md;scriptfix-cli.exe;scriptfix.exe")
  fail("the package holds ${files}")
endif()

# Windows' own DLLs: the C runtime every Windows has, and the system's.
set(system_dlls advapi32.dll comctl32.dll comdlg32.dll gdi32.dll kernel32.dll msvcrt.dll
    ole32.dll oleaut32.dll shell32.dll shlwapi.dll user32.dll uxtheme.dll)
foreach(f IN LISTS files)
  if(NOT f MATCHES "\\.exe$")
    continue()
  endif()
  execute_process(COMMAND ${OBJDUMP} -p ${unpacked}/${f} RESULT_VARIABLE status
                  OUTPUT_VARIABLE dump)
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
  if(NOT status EQUAL 0 OR NOT imports)
    fail("cannot read the imports of ${f}")
  endif()
  foreach(line IN LISTS imports)
    string(REPLACE "DLL Name: " "" dll "${line}")
    string(STRIP "${dll}" dll)
    string(TOLOWER "${dll}" lower)
    if(NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-")
      fail("${f} imports ${dll}, which is not a Windows system DLL")
    endif()
  endforeach()
  message(STATUS "${f}: ${imports}")
endforeach()
