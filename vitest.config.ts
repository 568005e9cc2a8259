import { configDefaults, defineConfig } from "vitest/config";

// The unit tests of the UI and the tools. Build folders stay out: the Windows build's
// Wine prefix maps drive Z: to /, which would lead the search through the whole disk.
export default defineConfig({
  test: {
    include: ["ui/**/*.test.{ts,tsx}", "tools/**/*.test.ts"],
    exclude: [...configDefaults.exclude, "build*/**"],
  },
});
