#pragma once
// Running page-side scripts in a bare JavaScriptCore context, for the tests
// of the scripts the window injects.

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

namespace oxlet {

// Evaluates `code` in `ctx`, as if loaded from `uri` when one is given, and
// returns its value as text: a string as it is, anything else as JSON,
// nothing for undefined. A script that throws fails the test.
inline std::string js_eval(JSCContext* ctx, const std::string& code, const char* uri = nullptr) {
  JSCValue* v = uri ? jsc_context_evaluate_with_source_uri(ctx, code.c_str(),
                                                           static_cast<gssize>(code.size()), uri, 1)
                    : jsc_context_evaluate(ctx, code.c_str(), static_cast<gssize>(code.size()));
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    std::string msg = jsc_exception_get_message(e);
    jsc_context_clear_exception(ctx);
    g_object_unref(v);
    ADD_FAILURE() << "script threw: " << msg << "\n" << code;
    return {};
  }
  std::string out;
  if (jsc_value_is_string(v)) {
    gchar* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  } else if (!jsc_value_is_undefined(v)) {
    gchar* s = jsc_value_to_json(v, 0);
    out = s ? s : "";
    g_free(s);
  }
  g_object_unref(v);
  return out;
}

}  // namespace oxlet
