#pragma once
// Lets a thread step back for the others. Platform file:
// thread_priority_linux.cpp.

namespace oxlet {

// Gives the calling thread `steps` less priority than it has (a higher nice
// value, at most the lowest there is). Only that thread, and only downwards:
// an unprivileged process cannot take it back, so call it on a thread that
// keeps its role for life.
void lower_this_thread_priority(int steps) noexcept;

}  // namespace oxlet
