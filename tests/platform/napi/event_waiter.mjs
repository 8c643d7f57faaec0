// Lets a JavaScript test wait for the module's events: the test's listener records an event,
// then calls notify(); until(done) resolves once done() holds, or fails after the guard time
// with the text message() gives then.
export class EventWaiter {
  constructor(guardMs) {
    this.guardMs = guardMs;
    this.pending = null;
  }

  notify() {
    if (this.pending && this.pending.done()) {
      const p = this.pending;
      this.pending = null;
      p.resolve();
    }
  }

  until(done, message) {
    if (done()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const guard = setTimeout(() => reject(new Error(message())), this.guardMs);
      this.pending = { done, resolve: () => { clearTimeout(guard); resolve(); } };
    });
  }
}
