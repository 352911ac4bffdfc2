#include "gtk/bridge_heap.hpp"

#include <jsc/jsc.h>

#include <cstdio>

namespace oxlet {

void limit_bridge_js_heap() {
  // Every bridge call leaves two strings in the app process's JavaScript
  // heap: the posted JSON text, made into a value by WebKit, and the answer's
  // value. Their cells are small, and the heap goes by how much its cells
  // have grown, so by default several thousand calls' worth (3 to 7 MiB,
  // measured) piled up before anything was freed; a window polled every 3 s
  // took hours to get there, growing all the while. Here the heap holds
  // nothing that lives long, so a full collection whenever the engine needs a
  // fresh block costs little and keeps it flat. The GLib API has no call
  // that collects the context WebKit makes those values in.
  if (!jsc_options_set_uint("slowPathAllocsBetweenGCs", 1)) {
    std::fputs(
        "oxlet: this JavaScriptCore has no slowPathAllocsBetweenGCs option; the bridge's "
        "garbage is collected late\n",
        stderr);
  }
}

}  // namespace oxlet
