# The Win32 build (mingw-w64 cross compiler, see cmake/mingw-w64-x86_64.cmake):
# bootstrap.exe on the real Windows API, and the Win32 programs that the Wine
# suite (tests/wine) runs beside it.

# A Unicode program that needs no compiler run-time beside it.
function(bootstrap_win32_program target)
  target_link_options(${target} PRIVATE
    -municode -static -static-libgcc -static-libstdc++ ${ARGN})
  target_link_libraries(${target} PRIVATE shell32 user32 kernel32)
endfunction()

# Win32 brings no start-up code of the project's own: the run-time's Unicode
# start-up calls wWinMain, which lives in bootstrap_core. The linker scans
# the project's libraries before the run-time's start-up library, so
# wWinMain is named as undefined up front to make it take it from the core.
enable_language(RC)
add_executable(bootstrap platform/win32/version.rc)
target_link_libraries(bootstrap PRIVATE bootstrap_core platform_framework)
bootstrap_win32_program(bootstrap -mwindows -Wl,--undefined=wWinMain)

# The Win32 programs of the Wine suite (tests/wine): the stand-in for
# Corvantix in two versions, the message box reader and the small tool.
foreach(version 1 2)
  add_executable(sample_app_v${version} tests/wine/sample_app.cpp)
  target_compile_definitions(sample_app_v${version} PRIVATE SAMPLE_VERSION=${version})
  target_include_directories(sample_app_v${version} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  bootstrap_warnings(sample_app_v${version})
  bootstrap_win32_program(sample_app_v${version} -mwindows)
endforeach()
foreach(tool box_helper win_tool)
  add_executable(${tool} tests/wine/${tool}.cpp)
  target_include_directories(${tool} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  bootstrap_warnings(${tool})
  bootstrap_win32_program(${tool} -mconsole)
endforeach()
