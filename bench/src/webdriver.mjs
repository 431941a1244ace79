// What the benchmarks that drive the real program through WebKitWebDriver
// share: a free loopback port for the driver, the client of its protocol,
// the WebDriver key codes, a pause and the median.

import { createServer } from 'node:net';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class Driver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}/session`;
    this.session = '';
  }
  async call(method, path, body) {
    const response = await fetch(`${this.base}${this.session ? `/${this.session}` : ''}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: method === 'POST' ? JSON.stringify(body ?? {}) : undefined,
    });
    return (await response.json()).value;
  }
  async open(binary) {
    const value = await this.call('POST', '', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
    });
    if (!value?.sessionId) throw new Error(`no session: ${JSON.stringify(value)}`);
    this.session = value.sessionId;
    await this.call('POST', '/timeouts', { script: 600_000 });
  }
  executeAsync(script, args = []) {
    return this.call('POST', '/execute/async', { script, args });
  }
  execute(script, args = []) {
    return this.call('POST', '/execute/sync', { script, args });
  }
  async waitFor(script, limitMs = 120_000) {
    const deadline = Date.now() + limitMs;
    for (;;) {
      const value = await this.execute(script);
      if (value !== null && value !== false && value !== undefined && !value?.error) return value;
      if (Date.now() > deadline) throw new Error(`timed out waiting for: ${script}`);
      await sleep(50);
    }
  }
  async keys(actions) {
    await this.call('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.call('DELETE', '/actions');
  }
  chord(modifier, key) {
    return this.keys([
      { type: 'keyDown', value: modifier },
      { type: 'keyDown', value: key },
      { type: 'keyUp', value: key },
      { type: 'keyUp', value: modifier },
    ]);
  }
  type(text) {
    const actions = [];
    for (const c of text) actions.push({ type: 'keyDown', value: c }, { type: 'keyUp', value: c });
    return this.keys(actions);
  }
  async close() {
    if (this.session) await this.call('DELETE', '').catch(() => null);
    this.session = '';
  }
}

export const CONTROL = '\uE009';
export const ALT = '\uE00A';
export const ENTER = '\uE007';
export const LEFT = '\uE012';
export const RIGHT = '\uE014';
