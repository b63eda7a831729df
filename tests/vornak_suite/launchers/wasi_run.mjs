// Runs a WASI program under Node as a shell would run a native one:
//   node --experimental-wasi-unstable-preview1 --no-warnings wasi_run.mjs PROGRAM [ARGUMENT...]
// The program gets its arguments, Node's environment and standard streams,
// and no directory; its exit status is Node's. Debian 12's Node 18 needs the
// flag, and later ones accept it.

import { readFileSync } from "node:fs";
import { WASI } from "node:wasi";

const [program, ...args] = process.argv.slice(2);
const wasi = new WASI({
  version: "preview1",
  args: [program, ...args],
  env: process.env,
  // The program's own exit status comes back here instead of ending Node
  // at once, which Node 18 does unless asked.
  returnOnExit: true,
});
const module = new WebAssembly.Module(readFileSync(program));
const instance = new WebAssembly.Instance(module, {
  wasi_snapshot_preview1: wasi.wasiImport,
});
process.exitCode = wasi.start(instance);
