// A small realtime service for tests: it speaks the channel protocol the
// pages' client uses (JSON frames [join_ref, ref, topic, event, payload]),
// confirms joins, pushes and heartbeats, records every frame it receives, and
// sends broadcasts on request.
//
// As a module: `startRealtimeFake()` answers { port, frames, broadcast, close }.
// As a program (`node realtime_fake.mjs`): prints {"port":N} on stdout, then
// one JSON line per received frame ({"url":…,"frame":[…]}); each stdin line
// {"topic":…,"event":…,"payload":…} is sent as a broadcast to that topic.
import { createRequire } from "node:module";
import { createInterface } from "node:readline";
import { pathToFileURL } from "node:url";

// Node's own resolution: a bundler for browser tests would pick ws's browser stub.
const { WebSocketServer } = createRequire(import.meta.url)("ws");

export function startRealtimeFake({ onFrame } = {}) {
  const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  const frames = [];
  const joined = new Map(); // topic -> Set of [socket, join_ref]
  wss.on("connection", (socket, req) => {
    const url = req.url ?? "";
    socket.on("message", (data, isBinary) => {
      if (isBinary) return;
      let frame;
      try {
        frame = JSON.parse(String(data));
      } catch {
        return;
      }
      if (!Array.isArray(frame) || frame.length !== 5) return;
      const [joinRef, ref, topic, event] = frame;
      const record = { url, frame };
      frames.push(record);
      onFrame?.(record);
      if (event === "phx_join") {
        let set = joined.get(topic);
        if (!set) joined.set(topic, (set = new Set()));
        // A rejoin on the same socket replaces the earlier join.
        for (const entry of set) if (entry.socket === socket) set.delete(entry);
        set.add({ socket, joinRef });
      }
      if (event === "phx_leave") {
        const set = joined.get(topic);
        for (const entry of set ?? []) if (entry.socket === socket) set.delete(entry);
      }
      if (ref !== null && ref !== undefined) {
        const response = event === "phx_join" ? { postgres_changes: [] } : {};
        socket.send(JSON.stringify([joinRef, ref, topic, "phx_reply", { status: "ok", response }]));
      }
    });
    socket.on("close", () => {
      for (const set of joined.values()) for (const entry of set) if (entry.socket === socket) set.delete(entry);
    });
  });
  const ready = new Promise((resolve) => wss.on("listening", resolve));
  return ready.then(() => ({
    port: wss.address().port,
    frames,
    /** Sends a broadcast to every client joined to `topic` ("realtime:team:…"); answers how many got it. */
    broadcast(topic, event, payload) {
      let sent = 0;
      for (const { socket, joinRef } of joined.get(topic) ?? []) {
        socket.send(JSON.stringify([joinRef, null, topic, "broadcast", { type: "broadcast", event, payload }]));
        sent++;
      }
      return sent;
    },
    close: () =>
      new Promise((resolve) => {
        for (const c of wss.clients) c.terminate();
        wss.close(() => resolve());
      }),
  }));
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? "").href) {
  const fake = await startRealtimeFake({ onFrame: (r) => process.stdout.write(JSON.stringify(r) + "\n") });
  process.stdout.write(JSON.stringify({ port: fake.port }) + "\n");
  const lines = createInterface({ input: process.stdin });
  lines.on("line", (line) => {
    try {
      const { topic, event, payload } = JSON.parse(line);
      const n = fake.broadcast(topic, event, payload);
      process.stdout.write(JSON.stringify({ broadcast: event, sent: n }) + "\n");
    } catch (e) {
      process.stdout.write(JSON.stringify({ error: String(e) }) + "\n");
    }
  });
  // The test closes stdin to end the service.
  lines.on("close", () => fake.close().then(() => process.exit(0)));
}
