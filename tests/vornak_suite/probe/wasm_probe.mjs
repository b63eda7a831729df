// Watches every entry into vornak's product routine in a WASI program run
// under Node, and every return from it, through Node's inspector: the
// WebAssembly counterpart of gdb_probe.py, with the same contract
// (vornak_suite/probe/contract.py), and proving the routine as the map's "How the
// routine is proved" (tests/README.md) says:
//
//   node --experimental-wasi-unstable-preview1 --no-warnings wasm_probe.mjs PROGRAM
//
// The main thread runs the program once for each of PROBE_RUNS, each run a
// fresh instance with a WASI of its own; a worker thread attaches to the
// main thread's inspector once and does the watching. A wrong program may
// recurse without end, so a run cut short after its "limit" entries ends
// this process, its report holding the runs so far, and the launcher starts
// another for the runs after it.

import { closeSync, openSync, writeFileSync, readFileSync } from "node:fs";
import inspector from "node:inspector";
import { WASI } from "node:wasi";
import { Worker, isMainThread, parentPort } from "node:worker_threads";

// The inputs, all read here before anything else is done, so that a read
// the suite's side does not match fails at once, naming the input.
const READ = new Set();
function given(name) {
  if (!(name in process.env)) throw new Error(`the suite handed no ${name}`);
  READ.add(name);
  return process.env[name];
}
const MODE = given("PROBE_MODE");
const OUT = given("PROBE_OUT");
const ROUTINE = given("PROBE_ROUTINE");
const RUNS = JSON.parse(given("PROBE_RUNS"));
const STDOUT = given("PROBE_STDOUT");
const TABLE = given("PROBE_TABLE");
const PLACES = JSON.parse(given("PROBE_PLACES"));
const UNREAD = Object.keys(process.env).filter((name) => name.startsWith("PROBE_") && !READ.has(name));

// The suite checks the report against its contract when it reads it.
function writeReport(report) {
  writeFileSync(OUT, JSON.stringify(report));
}

function pairs(text) {
  return (text || "")
    .split(/\s+/)
    .filter(Boolean)
    .map((pair) => pair.split(",").map(Number));
}

// Puts the replacement operands in the driver's table; returns why it
// could not, or null.
function replaceOperands(memory, replacements) {
  if (!replacements.length) return null;
  const table = pairs(TABLE).flat();
  const words = new Int32Array(memory.buffer);
  const found = [];
  for (let at = 0; at + table.length <= words.length; at++) {
    if (table.every((value, index) => words[at + index] === value)) found.push(at);
  }
  if (found.length !== 1) {
    return `the driver's table is ${found.length} times in linear memory, expected once`;
  }
  replacements.flat().forEach((value, index) => {
    words[found[0] + index] = value;
  });
  return null;
}

// Sends the watcher `message` and waits for its answer.
function tell(worker, message) {
  return new Promise((resolve) => {
    worker.once("message", resolve);
    worker.postMessage(message);
  });
}

async function runProgram() {
  const worker = new Worker(new URL(import.meta.url));
  const ended = new Promise((resolve) => worker.once("exit", resolve));
  const ready = await new Promise((resolve) => {
    worker.once("message", resolve);
    worker.once("error", (error) => resolve({ error: `the watcher failed: ${error}` }));
  });
  if (ready.error) {
    writeReport(ready);
    process.exitCode = 1;
    await worker.terminate();
    return;
  }
  const program = process.argv[2];
  const module = new WebAssembly.Module(readFileSync(program));
  for (const [index, run] of RUNS.entries()) {
    await tell(worker, { begin: index, limit: run.limit });
    const stdout = openSync(`${STDOUT}.${index}`, "w");
    const wasi = new WASI({ version: "preview1", args: [program], env: {}, stdout, returnOnExit: true });
    const instance = new WebAssembly.Instance(module, { wasi_snapshot_preview1: wasi.wasiImport });
    const refused = replaceOperands(instance.exports.memory, run.calls);
    let ending;
    if (refused) {
      ending = { error: refused };
    } else {
      // The watcher sets its breakpoints, once, while the program waits here.
      debugger;
      try {
        ending = { exit_code: wasi.start(instance) };
      } catch (error) {
        // A trap, such as a stack exhausted by a recursion without end.
        ending = { exit_signal: String(error) };
      }
    }
    closeSync(stdout);
    await tell(worker, { end: ending });
  }
  worker.postMessage({ done: true });
  await ended;
}

function watch() {
  let limit = 0;
  const session = new inspector.Session();
  session.connectToMainThread();
  const post = (method, params = {}) =>
    new Promise((resolve, reject) =>
      session.post(method, params, (error, result) => (error ? reject(error) : resolve(result))),
    );
  const report = { runs: [] };
  let run = null; // the run under way
  let open = []; // where each entry not yet returned returns to
  const watched = new Set();
  let script = null;
  let started = false;
  let entries = 0;

  // Writes the report, with `extra` in the run under way, or in the report
  // itself where no run is.
  function finish(extra) {
    Object.assign(run ?? report, extra);
    writeReport("error" in extra ? extra : report);
  }

  async function properties(objectId) {
    const { result } = await post("Runtime.getProperties", { objectId, ownProperties: true });
    return result;
  }

  // A WebAssembly value as the inspector hands it over: a number, or an
  // object whose "value" is the number.
  async function number(remote) {
    if (remote.value !== undefined) return Number(remote.value);
    const inner = (await properties(remote.objectId)).find((p) => p.name === "value");
    if (!inner) throw new Error(`no value in ${remote.description}`);
    return number(inner.value);
  }

  function scope(frame, type) {
    const found = frame.scopeChain.find((candidate) => candidate.type === type);
    if (!found) throw new Error(`no ${type} scope in ${frame.functionName}`);
    return found.object.objectId;
  }

  async function locals(frame, names) {
    const all = await properties(scope(frame, "local"));
    return Promise.all(
      names.map((name) => {
        const local = all.find((p) => p.name === name);
        if (!local) throw new Error(`no local ${name} in ${frame.functionName}`);
        return number(local.value);
      }),
    );
  }

  async function stackTop(frame) {
    let items = await properties(scope(frame, "wasm-expression-stack"));
    const nested = items.find((p) => p.name === "stack");
    if (nested && nested.value.objectId) items = await properties(nested.value.objectId);
    const slots = items.filter((p) => /^\d+$/.test(p.name));
    if (!slots.length) throw new Error(`empty expression stack in ${frame.functionName}`);
    return number(slots.reduce((a, b) => (Number(a.name) > Number(b.name) ? a : b)).value);
  }

  async function breakAt(offset) {
    await post("Debugger.setBreakpoint", {
      location: { scriptId: script, lineNumber: 0, columnNumber: offset },
    });
  }

  async function enter(frames) {
    const [routine, caller] = frames;
    if (!routine.functionName.includes(ROUTINE)) {
      throw new Error(`the routine's first instruction is in ${routine.functionName}`);
    }
    const depth = open.length + 1;
    if (depth === 1) run.calls.push({ entries: [], returns: [], result: null });
    const [m, n] = await locals(routine, PLACES.args);
    run.calls.at(-1).entries.push({ m: m | 0, n: n | 0, depth });
    const back = PLACES.after[caller.location.columnNumber];
    if (back === undefined) {
      throw new Error(`the routine is entered from ${caller.location.columnNumber}, no call`);
    }
    if (!watched.has(back)) {
      await breakAt(back);
      watched.add(back);
    }
    open.push(back);
  }

  async function returned(frame) {
    const result = (await stackTop(frame)) | 0;
    const call = run.calls.at(-1);
    open.pop();
    call.returns.push(result);
    if (!open.length) call.result = result;
  }

  // Handles one stop; returns whether the program may go on.
  async function stopped({ callFrames }) {
    if (!started) {
      if (script === null) throw new Error("no WebAssembly module was compiled");
      started = true;
      await breakAt(PLACES.entry);
      return true;
    }
    // Each later run's own pause before it starts is no stop of the module's.
    if (callFrames[0].location.scriptId !== script) return true;
    const at = callFrames[0].location.columnNumber;
    if (at === PLACES.entry) {
      entries += 1;
      if (entries > limit) {
        finish({ cut_short: limit });
        return false;
      }
      await enter(callFrames);
    } else if (watched.has(at) && open.at(-1) === at) {
      await returned(callFrames[0]);
    }
    return true;
  }

  session.on("Debugger.scriptParsed", ({ params }) => {
    if (params.scriptLanguage === "WebAssembly" || params.url.startsWith("wasm://")) {
      script = params.scriptId;
    }
  });
  session.on("Debugger.paused", ({ params }) => {
    stopped(params).then(
      (goOn) => {
        if (goOn) post("Debugger.resume");
        else process.kill(process.pid, "SIGKILL");
      },
      (error) => {
        finish({ error: `${error.message || JSON.stringify(error)}` });
        process.kill(process.pid, "SIGKILL");
      },
    );
  });
  parentPort.on("message", (message) => {
    if (message.done) {
      writeReport(report);
      session.disconnect();
      process.exit(0);
    } else if ("begin" in message) {
      run = { calls: [] };
      report.runs.push(run);
      open = [];
      entries = 0;
      limit = message.limit;
      parentPort.postMessage({});
    } else {
      Object.assign(run, message.end);
      run = null;
      parentPort.postMessage({});
    }
  });
  post("Debugger.enable").then(
    () => parentPort.postMessage({}),
    (error) => parentPort.postMessage({ error: `the inspector refused: ${error.message}` }),
  );
}

if (UNREAD.length || MODE !== "run") {
  const unread = UNREAD.length ? `not inputs of this probe's: ${UNREAD.join(", ")}` : "";
  writeReport({ error: unread || `no mode ${MODE} here: it runs the program` });
} else if (isMainThread) await runProgram();
else watch();
