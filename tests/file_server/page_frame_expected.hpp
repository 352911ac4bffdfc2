#pragma once
// The page frame's pieces as the error page and page frame tests expect them.

namespace oxlet::expected_frame {

// Typed out from the page's fragments, independently of the constants under test.
inline constexpr char kExpectedHead[] =
    R"(<!doctype html><html lang="ru"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>)";
inline constexpr char kExpectedStyle[] =
    R"(<style>body{background:#0f1113;color:#e8e8e8;font:14px/1.5 system-ui,sans-serif;margin:0;padding:24px}h1{font-size:18px;margin:0 0 4px;overflow-wrap:anywhere}a{color:#5fd3c4;text-decoration:none}a:hover{text-decoration:underline}.hint{color:#8b949e;font-size:12px;margin:6px 0 0}ul{list-style:none;margin:16px 0 0;padding:0}li{display:flex;gap:10px;align-items:baseline;padding:8px 0;border-top:1px solid #23272b}li input{flex:none;width:15px;height:15px;accent-color:#5fd3c4;cursor:pointer}.n{flex:1;min-width:0;overflow-wrap:anywhere}.s{color:#8b949e;font-size:12px;white-space:nowrap}.back{display:inline-block;margin-bottom:8px;color:#8b949e}.empty,.note{color:#8b949e;margin-top:16px}form{margin:0}.dl-all{display:none;margin-top:18px;padding:10px 18px;border:0;border-radius:8px;background:#5fd3c4;color:#08211f;font:inherit;font-weight:600;cursor:pointer}form:has(input:checked) .dl-all{display:inline-block}@supports not selector(:has(*)){.dl-all{display:inline-block}}</style>)";
inline constexpr char kExpectedCsp[] =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'self'";

}  // namespace oxlet::expected_frame
