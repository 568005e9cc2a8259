// esbuild plugin for app.js: pdf.js is loaded from the files served beside it the first
// time a PDF is read. Most runs never read one, and a bundle the page never runs still
// costs its source in memory.
const files = { "pdfjs-dist/legacy/build/pdf.mjs": "./pdf.js", "pdfjs-dist/legacy/build/pdf.worker.mjs": "./pdf-worker.js" };

export const servedPdfJs = {
  name: "served-pdfjs",
  setup(b) {
    b.onResolve({ filter: /^pdfjs-dist\// }, (args) => {
      const path = files[args.path];
      if (!path) throw new Error(`${args.importer} imports ${args.path}; app.js takes pdf.js only as ${Object.keys(files).join(" or ")}`);
      return { path, external: true };
    });
  },
};
