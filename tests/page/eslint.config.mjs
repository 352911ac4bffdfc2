// ESLint for page/ (the page_lint test, run from the repository's root): the
// recommended rules, for ES modules that run in a browser.
import js from "@eslint/js";
import globals from "globals";

export default [
  {
    files: ["page/**/*.js"],
    ...js.configs.recommended,
    languageOptions: {
      ecmaVersion: "latest",
      sourceType: "module",
      globals: globals.browser,
    },
    rules: {
      ...js.configs.recommended.rules,
      // The page's errors are shown, never inspected: one that stands for a
      // caught one says what it needs in its own text.
      "preserve-caught-error": "off",
    },
  },
];
