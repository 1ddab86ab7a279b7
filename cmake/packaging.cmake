# `cpack` in the Windows build folder makes scriptfix-VERSION-win64.zip: scriptfix.exe,
# scriptfix-cli.exe, README.md and the Chinese guide 使用说明.txt (installed by ui/CMakeLists.txt).
# The guide's name needs a UTF-8 locale: under C, libarchive cannot convert it.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME scriptfix)
set(CPACK_PACKAGE_VENDOR scriptfix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME scriptfix-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Rewrites the QuestDiary paths and HardDisk markers of script files")
include(CPack)
