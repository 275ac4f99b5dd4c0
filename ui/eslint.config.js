// The interface's lint rules: ESLint's and typescript-eslint's recommended
// sets, syntax only (no type information, so a run stays quick), and the two
// rules of hooks. Formatting is Prettier's job, not ESLint's.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["node_modules/", "dist/", "test-results/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    languageOptions: {
      globals: { ...globals.browser, ...globals.worker, ...globals.node },
    },
    // Only the rules of hooks: the plug-in's recommended set also brings the
    // React Compiler's rules, and this build does not compile with it.
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // A leading underscore names a value that is unused on purpose (a
      // parameter an interface requires, an element skipped when destructuring).
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrorsIgnorePattern: "^_" },
      ],
    },
  },
  {
    files: ["**/*.{ts,tsx}"],
    rules: {
      // Off: TypeScript reports undefined names itself, and this rule does not
      // know the names that only types declare.
      "no-undef": "off",
    },
  },
  {
    // Put in front of a bundled benchmark for the JavaScriptCore shell.
    files: ["bench/jsc/prelude.js"],
    // The shell has print() and preciseTime(), and no process or console: it defines them.
    languageOptions: {
      sourceType: "script",
      globals: { preciseTime: "readonly", print: "readonly", process: "off", console: "off" },
    },
    rules: {
      // Off: its `var`s are the globals that the bundled benchmark behind it uses.
      "@typescript-eslint/no-unused-vars": "off",
    },
  },
);
