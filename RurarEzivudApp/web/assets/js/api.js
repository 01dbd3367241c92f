// ---- REST calls, polls and what an open view owns ---------------------------

const CLOCK = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: 'numeric', second: 'numeric' });

// What a view says when the daemon did not answer its request for `what`
// at all, a poll of it asking again `interval` ms from now: the browser's
// own words for it ("Failed to fetch") tell a person nothing.
function unreachableText(what, interval) {
  const now = Date.now();
  return 'The daemon cannot be reached: ' + location.host + PREFIX + ' did not answer the request for ' + what + ' at ' +
    CLOCK.format(new Date(now)) + '. The page asks again at ' + CLOCK.format(new Date(now + interval)) + '.';
}

// One REST call: a JSON body when given, the JSON reply when there is one; a
// reply that is not 2xx throws an Error with the reply's "error" member, or
// "HTTP <status>".
async function api(method, path, body) {
  const options = { method, headers: {} };
  if (body !== undefined) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  const response = await fetch(PREFIX + path, options);
  const text = await response.text();
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (!response.ok) {
    const message = data && typeof data === 'object' && typeof data.error === 'string' && data.error;
    const error = new Error(message || 'HTTP ' + response.status);
    error.status = response.status;
    throw error;
  }
  return data;
}

// Runs `task` now and again `interval` ms after each run has finished, so
// runs never overlap; now() runs it at once (after the current run, if one
// is under way).
class Poll {
  constructor(task, interval) {
    this.task = task;
    this.interval = interval;
    this.timer = null;
    this.running = false;
    this.again = false;
    this.stopped = false;
    this.run();
  }
  async run() {
    if (this.stopped) return;
    this.running = true;
    try {
      await this.task();
    } catch (e) {
      console.debug('poll', e);
    }
    this.running = false;
    if (this.stopped) return;
    if (this.again) {
      this.again = false;
      this.run();
    } else {
      this.timer = setTimeout(() => this.run(), this.interval);
    }
  }
  now() {
    if (this.stopped) return;
    if (this.running) {
      this.again = true;
      return;
    }
    clearTimeout(this.timer);
    this.run();
  }
  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
  }
}

// What one open view owns: its polls and what must end with it.
class ViewContext {
  constructor() {
    this.alive = true;
    this.polls = [];
    this.cleanups = [];
  }
  poll(task, interval) {
    const p = new Poll(async () => {
      if (this.alive) await task();
    }, interval);
    this.polls.push(p);
    return p;
  }
  onStop(cleanup) {
    this.cleanups.push(cleanup);
  }
  stop() {
    this.alive = false;
    for (const p of this.polls) p.stop();
    for (const c of this.cleanups) {
      try {
        c();
      } catch (e) {
        console.debug('cleanup', e);
      }
    }
  }
}
