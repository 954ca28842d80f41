# SKF_VT.dll: the library's objects with the win32/ platform, exporting the
# SKF_ functions by their plain names (the .def file) and importing only
# system DLLs (the C++ and GCC runtimes and winpthreads linked in).
add_library(skf_obj OBJECT ${SKF_VT_SOURCES} ${SKF_VT_PLATFORM_SOURCES})
target_include_directories(skf_obj PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>)
target_compile_definitions(skf_obj PRIVATE SKF_VT_BUILDING_DLL WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # 32-bit: the functions are __stdcall (_SKF_X@N); the .def lists the
  # decorated names and --kill-at exports them undecorated, as callers look
  # them up with GetProcAddress.
  set(SKF_VT_DEF ${CMAKE_CURRENT_SOURCE_DIR}/platform/win32/SKF_VT_x86.def)
else()
  set(SKF_VT_DEF ${CMAKE_CURRENT_SOURCE_DIR}/platform/win32/SKF_VT.def)
endif()

add_library(SKF_VT SHARED $<TARGET_OBJECTS:skf_obj> ${SKF_VT_DEF})
target_include_directories(SKF_VT PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
target_link_libraries(SKF_VT PRIVATE ${SKF_VT_PLATFORM_LIBS})
target_link_options(SKF_VT PRIVATE -static -static-libgcc -static-libstdc++ -Wl,--no-undefined)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_link_options(SKF_VT PRIVATE -Wl,--kill-at)
endif()
set_target_properties(SKF_VT PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
  LINK_DEPENDS ${SKF_VT_DEF})
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # The linker's import library would name the killed symbols (_SKF_X), which
  # a __stdcall caller (_SKF_X@N) does not find: dlltool -k keeps the
  # decorated symbols and imports the plain names.
  find_program(SKF_VT_DLLTOOL NAMES ${SKF_VT_MINGW_TRIPLE}-dlltool dlltool REQUIRED)
  add_custom_command(TARGET SKF_VT POST_BUILD
    COMMAND ${SKF_VT_DLLTOOL} -k -d ${SKF_VT_DEF} -D SKF_VT.dll -l $<TARGET_LINKER_FILE:SKF_VT>
    VERBATIM)
endif()
