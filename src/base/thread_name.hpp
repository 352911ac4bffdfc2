#pragma once
// Names our threads after their role, so `top -H`, `ps -L` and a debugger
// tell them apart. Platform file: thread_name_linux.cpp.

namespace oxlet {

// Names the calling thread; `role` has at most 15 characters.
void name_this_thread(const char* role) noexcept;

// Names the main thread "main" where that names only the thread. On Linux the
// main thread's name is the process's name (what ps, top, pidof and pkill
// see), so there it keeps the program's name and this does nothing.
void name_main_thread() noexcept;

}  // namespace oxlet
