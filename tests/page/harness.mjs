// oxlet-harness driven from node: the native side without a window, one
// JSON line per command over its stdin and stdout, its events to a callback.

import { spawn } from "node:child_process";
import path from "node:path";
import readline from "node:readline";

export const HARNESS =
  process.env.OXLET_HARNESS ?? path.resolve(import.meta.dirname, "../../build/tests/oxlet-harness");

export class Harness {
  constructor(env) {
    this.child = spawn(HARNESS, [], { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "inherit"] });
    this.pending = new Map();
    this.nextId = 1;
    this.onEvent = () => {};
    this.exited = new Promise((resolve) => this.child.on("exit", (code) => resolve(code)));
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => {
      const message = JSON.parse(line);
      if ("event" in message) {
        this.onEvent(message.event, message.payload);
      } else if (this.pending.has(message.id)) {
        this.pending.get(message.id)(message);
        this.pending.delete(message.id);
      }
    });
  }

  call(cmd, args) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.child.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  }

  async finish() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 20000);
    const code = await this.exited;
    clearTimeout(timer);
    return code;
  }
}
