// The test page's helpers, reached by the window tests through evaluated scripts.
const internals = window.__PV_INTERNALS__;

// A per-call channel as the front end makes one: messages handed on in index order.
class Channel {
  constructor(onmessage) {
    this.onmessage = onmessage;
    this.next = 0;
    this.held = new Map();
    this.ended = false;
    this.id = internals.transformCallback((m) => this.receive(m));
  }
  receive(m) {
    this.held.set(m.index, m);
    while (this.held.has(this.next)) {
      const item = this.held.get(this.next);
      this.held.delete(this.next);
      this.next += 1;
      if (item.end) this.ended = true;
      else this.onmessage(item.message);
    }
  }
  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}

window.pvTest = {
  Channel,
  events: [],
  async listen(event) {
    const handler = internals.transformCallback((e) => window.pvTest.events.push(e));
    return internals.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler });
  },
  async settle(promise) {
    try {
      return { ok: await promise };
    } catch (e) {
      return { err: e, type: typeof e };
    }
  },
};
document.title = 'shell test page ready';
