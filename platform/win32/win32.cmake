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

# The Win32 programs of the Wine suite, defined beside their sources.
add_subdirectory(tests/wine)
