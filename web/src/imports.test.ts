// The page modules form layers: a module never imports one that (through any
// chain) imports it back. A loop makes the evaluation order decide which of
// the two sees the other's exports as undefined.
import { describe, expect, it } from "vitest";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";

const web = resolve(__dirname, "..");

function modules(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = join(dir, e.name);
    if (e.isDirectory()) return modules(p);
    return /\.tsx?$/.test(e.name) ? [p] : [];
  });
}

const SPECIFIER = /(?:^|\n)\s*(?:import|export)\s(?:[^'";]*?\sfrom\s)?\s*["']([^"']+)["']/g;

function localImports(file: string): string[] {
  const found: string[] = [];
  for (const m of readFileSync(file, "utf8").matchAll(SPECIFIER)) {
    const specifier = m[1]!;
    if (!specifier.startsWith(".")) continue;
    const base = resolve(dirname(file), specifier);
    const hit = [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts")].find((c) => existsSync(c) && statSync(c).isFile());
    if (hit) found.push(hit);
  }
  return found;
}

/** Every loop of the graph, each once, as the chain of its modules. */
function loops(graph: Map<string, string[]>): string[][] {
  const found: string[][] = [];
  const state = new Map<string, "open" | "done">();
  const path: string[] = [];
  const visit = (m: string) => {
    state.set(m, "open");
    path.push(m);
    for (const next of graph.get(m) ?? []) {
      if (state.get(next) === "open") found.push([...path.slice(path.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(m, "done");
  };
  for (const m of graph.keys()) if (!state.has(m)) visit(m);
  return found;
}

describe("page imports", () => {
  it("finds a loop in a small graph, and none once it is broken", () => {
    const g = new Map([
      ["a", ["b"]],
      ["b", ["c"]],
      ["c", ["a"]],
    ]);
    expect(loops(g)).toEqual([["a", "b", "c", "a"]]);
    g.set("c", []);
    expect(loops(g)).toEqual([]);
  });

  it("run in one direction only", () => {
    const files = [...modules(join(web, "src")), ...modules(join(web, "crash"))];
    const graph = new Map(files.map((f) => [f, localImports(f)]));
    expect(graph.get(join(web, "src/tray/Tray.tsx"))).toContain(join(web, "src/tray/store.ts"));
    const named = loops(graph).map((chain) => chain.map((f) => relative(web, f)).join(" → "));
    expect(named).toEqual([]);
  });
});
