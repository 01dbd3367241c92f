// The dashboard: one page over the daemon's REST API and its terminal and
// VNC WebSockets. Every text that comes from the API is put into the page as
// text (text nodes, textContent, input values), never as markup. Every poll
// schedules its next run when the previous one has finished.

// Under the central server's reverse proxy the page lives at
// /api/clients/<name>/proxy/; REST calls and the VNC socket then go through
// that prefix. Module and style sheet loads and the terminal socket do not.
const PREFIX = (/^\/api\/clients\/[^/]+\/proxy(?=\/|$)/.exec(location.pathname) || [''])[0];

const $ = (selector, root = document) => root.querySelector(selector);
const enc = encodeURIComponent;
const pkgPath = (name) => '/api/packages/' + enc(name);

// An element with properties and children, which may be nested lists;
// strings become text nodes and null, undefined and false are left out.
function h(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') e.className = value;
    else if (key === 'text') e.textContent = value;
    else if (key === 'value') e.value = value;
    else if (key.startsWith('on')) e.addEventListener(key.slice(2), value);
    else e.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    e.append(child instanceof Node ? child : String(child));
  }
  return e;
}

// Replaces what `container` shows. The element that had the focus in it is
// found again among the new children by its data-focus-key, so that a poll
// does not take a keyboard user's place away; in a text field, with the
// caret where it was.
function replaceKeepingFocus(container, children) {
  const focused = document.activeElement;
  const key = focused && container.contains(focused) ? focused.getAttribute('data-focus-key') : null;
  const caret = focused instanceof HTMLInputElement ? [focused.selectionStart, focused.selectionEnd] : null;
  container.replaceChildren(...children);
  if (key === null) return;
  const again = [...container.querySelectorAll('[data-focus-key]')].find((e) => e.getAttribute('data-focus-key') === key);
  if (!again) return;
  again.focus();
  if (caret && again instanceof HTMLInputElement && caret[0] !== null) again.setSelectionRange(caret[0], caret[1]);
}

// The button of the action under way, whose toast must not cover it.
let usedButton = null;

// A toast is shown at the bottom of the window, or at its top when the
// button that was used is in the lower half.
function toast(message, kind = 'error') {
  const t = h('div', { class: 'toast ' + kind, role: kind === 'error' ? 'alert' : 'status' }, message);
  const box = $('#toasts');
  if (box.childElementCount === 0) {
    const used = usedButton && usedButton.isConnected ? usedButton.getBoundingClientRect() : null;
    box.classList.toggle('top', used !== null && used.top + used.height / 2 > window.innerHeight / 2);
  }
  box.append(t);
  setTimeout(() => t.remove(), 2500);
}

function errorText(e) {
  return e && e.message ? e.message : String(e);
}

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

// One formatter for every time shown: toLocaleString() builds one per call,
// which a list of hundreds of packages pays for on every poll.
const LOCAL_TIME = new Intl.DateTimeFormat(undefined, {
  year: 'numeric', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', second: 'numeric',
});

function localTime(epochSeconds) {
  return LOCAL_TIME.format(new Date(epochSeconds * 1000));
}

// "12s ago", "5m ago", "3h 7m ago", "2d ago".
function ago(epochSeconds, nowMs = Date.now()) {
  const s = Math.max(0, Math.floor(nowMs / 1000 - epochSeconds));
  if (s < 60) return s + 's ago';
  const m = Math.floor(s / 60);
  if (m < 60) return m + 'm ago';
  const hours = Math.floor(m / 60);
  if (hours < 24) return hours + 'h ' + (m % 60) + 'm ago';
  return Math.floor(hours / 24) + 'd ago';
}

function statusClass(status) {
  if (status === 'running') return 'running';
  if (status === 'stopped') return 'stopped';
  return 'other';
}

// The list items of a registry reply: texts or objects named by `name`.
function itemName(item) {
  if (typeof item === 'string') return item;
  if (item && typeof item === 'object') return String(item.name ?? item.package ?? item.channel ?? '');
  return String(item);
}

function listOf(data, member) {
  if (Array.isArray(data)) return data;
  if (data && Array.isArray(data[member])) return data[member];
  return [];
}

function versionDescription(v) {
  if (!v || typeof v !== 'object') return '';
  if (typeof v.description === 'string') return v.description;
  if (v.manifest && typeof v.manifest === 'object' && typeof v.manifest.description === 'string') {
    return v.manifest.description;
  }
  return '';
}

function wsUrl(path) {
  return (location.protocol === 'https:' ? 'wss:' : 'ws:') + '//' + location.host + path;
}

// `text` with a place to break a line after each "/", ".", "-", "_", "?",
// "&", "=", ":" and "@": a URL or a path that does not fit its line breaks
// between its parts, not inside a word.
function breakable(text) {
  const parts = String(text).split(/(?<=[/.\-_?&=:@])(?=[^/.\-_?&=:@])/);
  return parts.flatMap((part, i) => (i === 0 ? [part] : [h('wbr'), part]));
}

function kv(pairs) {
  return h('dl', { class: 'kv' }, pairs.map(([k, v]) => [h('dt', {}, k), h('dd', {}, typeof v === 'string' ? breakable(v) : v)]));
}

// A table in a box of its own that scrolls sideways when the table is wider
// than the window.
function tableBox(...children) {
  return h('div', { class: 'table-box' }, h('table', ...children));
}

// The header row of a table; a label given as { hidden: text } is read by a
// screen reader and not shown (the column of buttons, say).
function headRow(labels) {
  return h('thead', {}, h('tr', {}, labels.map((label) => (typeof label === 'string' ? h('th', {}, label)
    : h('th', {}, h('span', { class: 'visually-hidden' }, label.hidden))))));
}

const ACTIONS = { hidden: 'Actions' };

function emptyRow(columns, text) {
  return h('tr', {}, h('td', { colspan: columns, class: 'empty' }, text));
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // Not a secure context, or no permission: the selection way.
  }
  const area = h('textarea', { style: 'position:fixed;opacity:0' });
  area.value = text;
  document.body.append(area);
  area.select();
  document.execCommand('copy');
  area.remove();
}

// Makes `element` act as a button: reached with Tab, run by a click, Enter
// or Space.
function activatable(element, action) {
  element.tabIndex = 0;
  element.setAttribute('role', 'button');
  element.addEventListener('click', action);
  element.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    action();
  });
  return element;
}

// An item of a list to pick from: a button that fills the list item, reached
// with Tab and run with Enter or Space.
function pickItem(props, label, action) {
  const button = h('button', { type: 'button', class: 'pick' }, label);
  button.addEventListener('click', action);
  return h('li', props, button);
}

// Marks `li` as the item of `list` picked.
function markPicked(list, li) {
  for (const x of list.children) {
    x.classList.toggle('selected', x === li);
    const button = x.querySelector('button.pick');
    if (!button) continue;
    if (x === li) button.setAttribute('aria-current', 'true');
    else button.removeAttribute('aria-current');
  }
}

// A button that runs `action` and is disabled while it runs; a failure is
// shown as a toast. `focusKey` lets replaceKeepingFocus find it again.
function actionButton(label, action, className, focusKey) {
  const b = h('button', { type: 'button', class: className, 'data-focus-key': focusKey });
  b.textContent = label;
  b.addEventListener('click', async (event) => {
    event.stopPropagation();
    b.disabled = true;
    usedButton = b;
    try {
      await action();
    } catch (e) {
      toast(errorText(e));
    } finally {
      b.disabled = false;
    }
  });
  return b;
}

// ---- Summary bar ---------------------------------------------------------

new Poll(async () => {
  const fields = ['os', 'arch', 'config', 'version'];
  try {
    const self = await api('GET', '/api/self');
    const values = {
      os: self.os || '—',
      arch: self.cpu || self.arch || '—',
      config: self.config_name ? self.config_name : '(unset)',
      version: self.version || '—',
    };
    for (const f of fields) {
      $('#summary-' + f).textContent = String(values[f]);
      $('#summary-' + f).title = String(values[f]);
    }
    $('#summary').title = '';
  } catch (e) {
    for (const f of fields) {
      $('#summary-' + f).textContent = '—';
      $('#summary-' + f).title = '';
    }
    $('#summary').title = 'status unavailable: ' + errorText(e);
  }
}, 30000);

// ---- Packages ------------------------------------------------------------

let packageCache = [];

async function fetchPackages() {
  const reply = await api('GET', '/api/packages');
  packageCache = Array.isArray(reply && reply.body) ? reply.body : [];
  return packageCache;
}

// The rows of the package list by package name, kept while other views are
// shown, and where the window was scrolled when the list was left.
const listRows = new Map();
const listPlace = { scrollY: null, opened: null };

function openPackageList(ctx) {
  $('#package-list').hidden = false;
  $('#package-detail').hidden = true;
  const body = $('#packages-table tbody');
  const failure = $('#packages-error');
  const count = $('#packages-count');
  const shown = $('#packages-updates');
  const showUpdates = () => shown.replaceChildren(...[...updates].map(([name, u]) => updateNotice(name, u, showUpdates)).filter(Boolean));
  showUpdates();
  // Back from a package's page: the list as it was left, where it was left.
  if (listPlace.scrollY !== null && listRows.size > 0) {
    window.scrollTo(0, listPlace.scrollY);
    const row = listRows.get(listPlace.opened);
    if (row) row.link.focus({ preventScroll: true });
  }
  ctx.onStop(() => { listPlace.scrollY = window.scrollY; });
  let list = null;
  let hinted = false;
  watchUpdates(ctx, (name, u) => {
    showUpdates();
    const row = listRows.get(name);
    if (row) row.show(row.entry);
    if (u && u.over) list.now();
  });
  list = ctx.poll(async () => {
    let packages;
    try {
      packages = await fetchPackages();
    } catch (e) {
      if (!ctx.alive) return;
      // What the list showed is no longer known to hold.
      failure.textContent = e.status ? 'Could not list the packages: ' + errorText(e) : unreachableText('the package list', 5000);
      failure.hidden = false;
      $('#packages-table').hidden = true;
      $('#packages-empty').hidden = true;
      $('#packages-start').hidden = true;
      count.hidden = true;
      return;
    }
    if (!ctx.alive) return;
    failure.hidden = true;
    $('#packages-empty').hidden = packages.length > 0;
    if (packages.length === 0 && !hinted) {
      hinted = true;
      firstSteps(ctx);
    }
    $('#packages-start').hidden = packages.length > 0;
    $('#packages-table').hidden = packages.length === 0;
    count.hidden = packages.length === 0;
    count.textContent = packages.length === 1 ? '1 package' : packages.length + ' packages';
    await showPackageRows(body, packages, () => list.now(), () => ctx.alive);
    if (!ctx.alive) return;
    await checkDeviceUpdates(packages.map((p) => String(p.name ?? '')), () => ctx.alive);
  }, 5000);
}

// What an empty list says next: packages come from the Registry view, and
// where the registry's address is set when it is a placeholder or out of
// reach.
async function firstSteps(ctx) {
  const start = $('#packages-start');
  start.replaceChildren(h('p', {}, 'Packages are installed from the ', h('a', { href: '#registry' }, 'Registry'), ' view.'));
  let hint = await registryHint(null);
  if (!hint && ctx.alive) hint = await api('GET', '/api/registry/packages').then(() => null, (e) => registryHint(e));
  if (ctx.alive && hint) start.append(hint);
}

// How long the page works on the list at a time before it lets a tap or a
// key through.
const LIST_SLICE_MS = 5;

// Brings the rows of `body` to `packages`, a slice of rows at a time while
// `alive()`: a row is made for a package new to the list and taken away with
// one that left it, and of the others only the cells whose values changed
// are written.
async function showPackageRows(body, packages, refresh, alive) {
  const names = new Set();
  let next = body.firstElementChild;
  let sliceStart = performance.now();
  for (const p of packages) {
    if (performance.now() - sliceStart > LIST_SLICE_MS) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (!alive()) return;
      sliceStart = performance.now();
      // What was shown may have moved meanwhile: the rows placed so far
      // stay, the next is placed after the last of them.
      const last = listRows.get([...names].at(-1));
      next = last ? last.tr.nextElementSibling : body.firstElementChild;
    }
    const name = String(p.name ?? '');
    if (names.has(name)) continue;
    names.add(name);
    let row = listRows.get(name);
    if (!row) {
      row = packageRow(name, refresh);
      listRows.set(name, row);
    }
    row.show(p);
    if (row.tr === next) next = next.nextElementSibling;
    else body.insertBefore(row.tr, next);
  }
  for (const [name, row] of listRows) {
    if (names.has(name)) continue;
    row.tr.remove();
    listRows.delete(name);
  }
}

// An install or switch of this page in the package list: under way, or
// failed until dismissed; one that is done is left to the list itself.
function updateNotice(name, u, changed) {
  if (u.phase === 'done') return null;
  const dismiss = u.over ? actionButton('Dismiss', async () => {
    if (updates.get(name) === u) updates.delete(name);
    changed();
  }) : null;
  return h('p', { class: 'update-notice phase-' + u.phase, role: u.phase === 'error' ? 'alert' : 'status' },
    updateText(name, u), dismiss);
}

// The status a package's row shows, and its class: the phase of an update
// of this page under way, else what the daemon says.
function shownStatus(name, status) {
  const u = updates.get(name);
  if (u && !u.over) return { text: u.phase || 'queued', cls: 'pending' };
  return { text: status, cls: statusClass(status) };
}

const DONE_TEXT = { start: 'started', stop: 'stopped', restart: 'restarted', uninstall: 'uninstalled' };

// What Start, Stop, Restart and Uninstall of package `name` do; `status()`
// is the status the page shows for it. Start of a running package starts
// nothing and says so.
function packageAction(name, verb, refresh, status) {
  return async () => {
    if (verb === 'start' && status() === 'running') {
      toast(name + ' is already running.', 'info');
      return;
    }
    if (verb === 'uninstall' && !confirm('Uninstall ' + name + '?')) return;
    await api('POST', pkgPath(name) + '/' + verb);
    toast(name + ' ' + DONE_TEXT[verb] + '.', 'info');
    refresh(verb);
  };
}

// The buttons of a package, in the list and on its own page.
function packageButtons(name, refresh, status) {
  return [['Start', 'start'], ['Stop', 'stop'], ['Restart', 'restart'], ['Uninstall', 'uninstall', 'danger']]
    .map(([label, verb, className]) =>
      actionButton(label, packageAction(name, verb, refresh, status), className, name + ':' + verb));
}

// What a view of a package that is not on the bus says, once, by the status
// the daemon gives it now.
async function notOnBusText(name) {
  const entry = (await fetchPackages().catch(() => packageCache)).find((p) => p.name === name);
  if (entry && entry.status === 'running') {
    return 'This program does not speak the bus (or has not joined it yet), so it has no sessions, crashes, log, ' +
      'settings or database here: what it writes goes where the daemon\'s own output goes, the terminal of make run or the ' +
      'service manager\'s log.';
  }
  return 'This package is not running, so it is not on the bus: its sessions, crashes, log, settings and database ' +
    'show here while it runs.';
}

// A row of the package list; show(entry) writes what of the daemon's entry
// for it (and of an update of it) differs from what the row shows.
function packageRow(name, refresh) {
  const cell = (props, child) => h('td', props, child);
  const link = h('a', { class: 'package-link', href: '#package/' + enc(name) + '/manifest', 'data-focus-key': name }, name);
  link.addEventListener('click', () => { listPlace.opened = name; });
  const version = cell({ 'data-label': 'Version' });
  const status = h('span', { class: 'status' });
  const args = cell({ class: 'mono', 'data-label': 'Launch arguments' });
  const started = h('span');
  const buttons = packageButtons(name, refresh, () => row.status.text);
  const tr = h('tr', { 'data-package': name },
    cell({ class: 'name' }, link), version, cell({ 'data-label': 'Status' }, status), args,
    cell({ 'data-label': 'Started' }, started), cell({ class: 'actions' }, buttons));
  const shown = {};
  // Writes `value` into `what` of `element` when it differs from what is there.
  const put = (key, element, what, value) => {
    if (shown[key] === value) return;
    shown[key] = value;
    element[what] = value;
  };
  const row = {
    tr, link, entry: {}, status: { text: '', cls: '' },
    show(p) {
      row.entry = p;
      row.status = shownStatus(name, String(p.status ?? ''));
      put('version', version, 'textContent', String(p.version ?? ''));
      put('status', status, 'textContent', row.status.text);
      put('statusClass', status, 'className', 'status ' + row.status.cls);
      put('args', args, 'textContent', Array.isArray(p.launch_args) ? p.launch_args.map(String).join(' ') : '');
      const at = Number(p.started_at) > 0 ? Number(p.started_at) : 0;
      put('started', started, 'textContent', at ? ago(at) : '—');
      put('startedClass', started, 'className', at ? '' : 'muted');
      if (shown.at !== at) {
        shown.at = at;
        started.title = at ? localTime(at) : '';
      }
      // No control of the package while an update of it is under way.
      const busy = updateUnderWay(name);
      if (shown.busy !== busy) {
        shown.busy = busy;
        for (const b of buttons) b.hidden = busy;
      }
    },
  };
  return row;
}

const SUBVIEWS = {
  manifest: manifestView,
  sessions: sessionsView,
  crashes: crashesView,
  logs: logsView,
  config: (ctx, root, name) => configTable(ctx, root, pkgPath(name) + '/config', { notOnBus: name }),
  'launch-args': launchArgsView,
  versions: versionsView,
  db: dbView,
  vnc: vncView,
};

function openPackage(ctx, name, sub) {
  if (!SUBVIEWS[sub]) sub = 'manifest';
  $('#package-list').hidden = true;
  $('#package-detail').hidden = false;
  $('#package-title').textContent = name;
  for (const a of document.querySelectorAll('#subtabs a')) {
    a.href = '#package/' + enc(name) + '/' + a.dataset.sub;
    a.classList.toggle('active', a.dataset.sub === sub);
    a.hidden = false;
  }
  const root = $('#package-content');
  root.replaceChildren();
  packageState(ctx, name);
  SUBVIEWS[sub](ctx, root, name);
  // The daemon itself is no installed package: the views of one are not
  // offered, and its page opens on its log.
  Promise.all([daemonAppName(), fetchPackages().catch(() => packageCache)]).then(([app, packages]) => {
    if (!ctx.alive || app !== name || packages.some((p) => p.name === name)) return;
    for (const a of document.querySelectorAll('#subtabs a')) a.hidden = PACKAGE_ONLY.includes(a.dataset.sub);
    if (PACKAGE_ONLY.includes(sub)) location.replace('#package/' + enc(name) + '/logs');
  }, () => {});
}

// The views that only an installed package has: the daemon keeps no
// database on the bus, and the screen of the device is no view of its own.
const PACKAGE_ONLY = ['manifest', 'launch-args', 'versions', 'db', 'vnc'];

// The daemon's own application name, under which its log, sessions and
// crashes are read; asked once.
let daemonName = null;
function daemonAppName() {
  if (!daemonName) daemonName = daemonSetting('app_name').catch((e) => { daemonName = null; throw e; });
  return daemonName;
}

// The current value of one of the daemon's own settings.
async function daemonSetting(name) {
  const r = await api('GET', '/api/self/config');
  return String((listOf(r, 'fields').find((f) => f.name === name) || {}).current_value ?? '');
}

// The package's status with Start, Stop, Restart and Uninstall, above its
// views; the daemon itself is no package of its own list.
function packageState(ctx, name) {
  const bar = $('#package-state');
  bar.replaceChildren();
  const state = ctx.poll(async () => {
    let entry;
    try {
      entry = (await fetchPackages()).find((p) => p.name === name);
    } catch (e) {
      if (ctx.alive) {
        bar.replaceChildren(h('span', { class: 'failure' }, e.status ? 'Could not read the package list: ' + errorText(e)
          : unreachableText('the package list', 5000)));
      }
      return;
    }
    if (!ctx.alive) return;
    if (!entry) {
      const itself = await daemonAppName().then((app) => app === name, () => false);
      if (ctx.alive) bar.replaceChildren(h('span', { class: 'muted' }, itself ? 'the daemon itself' : 'not installed'));
      return;
    }
    const status = shownStatus(name, String(entry.status ?? ''));
    const refresh = (verb) => {
      if (verb === 'uninstall') location.hash = '#packages';
      else state.now();
    };
    replaceKeepingFocus(bar, [h('span', { class: 'status ' + status.cls, id: 'package-status' }, status.text),
      ...(updateUnderWay(name) ? [] : packageButtons(name, refresh, () => status.text))]);
    await checkDeviceUpdates([name], () => ctx.alive);
  }, 5000);
  // An install or switch of this package shows its phase here as in the list.
  watchUpdates(ctx, (which) => { if (which === name) state.now(); });
}

// Shows in `root` what `load` resolves with, or its failure; with `asking`,
// says meanwhile what is being asked (see waitingForRegistry()).
async function showInPlace(ctx, root, load, asking = null) {
  const wait = asking ? waitingForRegistry(root, asking) : null;
  try {
    const node = await load();
    if (ctx.alive) root.replaceChildren(node);
  } catch (e) {
    if (ctx.alive) root.replaceChildren(h('p', { class: 'failure' }, errorText(e)));
  } finally {
    if (wait) wait();
  }
}

// How long a request may take before the view that waits for it says that
// it is still waiting.
const STILL_WAITING_MS = 4000;

// Shows in `container` (in place of what it held) that `asking` is under
// way, at once, and after STILL_WAITING_MS that it still is, with the time
// it was asked; a list gets an item of it. Returns what ends the wait; the
// view's answer then takes the note's place.
function waitingForRegistry(container, asking) {
  const asked = Date.now();
  const note = h(container.tagName === 'UL' ? 'li' : 'p', { class: 'muted waiting', role: 'status' }, asking + '…');
  container.replaceChildren(note);
  const timer = setTimeout(() => {
    note.textContent = asking + ': still waiting for the answer, asked at ' + CLOCK.format(new Date(asked)) +
      '. The registry may be slow or out of reach; the answer shows here when it comes.';
  }, STILL_WAITING_MS);
  return () => clearTimeout(timer);
}

function manifestView(ctx, root, name) {
  root.append(h('p', { class: 'muted' }, 'Loading…'));
  showInPlace(ctx, root, async () => {
    const manifest = await api('GET', pkgPath(name) + '/manifest');
    return h('pre', { id: 'manifest' }, JSON.stringify(manifest, null, 2));
  });
}

// A table refreshed by a poll, with a detail panel for the selected row.
function pollingTable(ctx, root, { name, columns, interval, load, rowCells, rowKey, detail, emptyText }) {
  const note = h('p', { class: 'muted not-on-bus', hidden: true });
  const failure = h('p', { class: 'failure', hidden: true });
  const body = h('tbody');
  const panel = h('div', { class: 'panel', hidden: true });
  let selected = null;
  const table = tableBox({ class: 'grid' }, headRow(columns), body);
  root.append(note, failure, table, panel);
  ctx.poll(async () => {
    let result;
    try {
      result = await load();
    } catch (e) {
      if (!ctx.alive) return;
      failure.textContent = errorText(e);
      failure.hidden = false;
      return;
    }
    if (!ctx.alive) return;
    failure.hidden = true;
    const away = result.discovered === false;
    if (away) note.textContent = await notOnBusText(name);
    if (!ctx.alive) return;
    note.hidden = !away;
    table.hidden = away;
    if (result.items.length === 0) {
      body.replaceChildren(emptyRow(columns.length, emptyText));
      return;
    }
    replaceKeepingFocus(body, result.items.map((item) => {
      const key = rowKey(item);
      const row = h('tr', { class: 'clickable' + (key === selected ? ' selected' : ''), 'data-focus-key': key },
        rowCells(item).map((c) => h('td', {}, c)));
      return activatable(row, () => {
        selected = key;
        for (const r of body.children) r.classList.remove('selected');
        row.classList.add('selected');
        panel.hidden = false;
        panel.replaceChildren();
        detail(item, panel);
      });
    }));
  }, interval);
}

// Session records come oldest first; a person looks for the latest.
function newestFirst(sessions) {
  return sessions.map((s, i) => [s, i])
    .sort(([a, i], [b, j]) => (Number(b.timestamp) || 0) - (Number(a.timestamp) || 0) || j - i)
    .map(([s]) => s);
}

function sessionsView(ctx, root, name) {
  pollingTable(ctx, root, {
    name,
    columns: ['Event', 'Time', 'Process id', 'Reason'],
    interval: 3000,
    emptyText: 'No sessions recorded.',
    load: async () => {
      const r = await api('GET', pkgPath(name) + '/sessions');
      return { discovered: r.discovered, items: newestFirst(listOf(r, 'sessions')) };
    },
    rowKey: (s) => [s.is_start, s.timestamp, s.pid, s.log_line].join(':'),
    rowCells: (s) => [s.is_start ? 'start' : 'stop', localTime(Number(s.timestamp)), String(s.pid), String(s.reason ?? '')],
    detail: (s, panel) => {
      panel.append(kv([
        ['Process id', String(s.pid)],
        ['Arguments', String(s.args ?? '')],
        ['Working directory', String(s.working_dir ?? '')],
        ['Executable', String(s.executable_path ?? '')],
        ['Duration', String(s.duration_seconds ?? 0) + ' s'],
        ['Reason', String(s.reason ?? '')],
      ]));
      const line = Number(s.log_line);
      if (!(line > 0)) {
        panel.append(h('div', { class: 'muted' }, 'No log position was recorded for this event.'));
        return;
      }
      const from = s.is_start ? line : Math.max(1, line - 40);
      const to = s.is_start ? line + 40 : line;
      const slice = h('pre', { class: 'log-slice' }, 'Loading log lines ' + from + ' to ' + to + '…');
      panel.append(h('div', { class: 'muted' }, 'Log lines ' + from + ' to ' + to), slice);
      readLogRange(name, from, to).then(
        (lines) => { slice.textContent = lines.length ? lines.join('\n') : '(no log lines)'; },
        (e) => { slice.textContent = 'Could not read the log: ' + errorText(e); });
    },
  });
}

const SIGNALS = { 4: 'SIGILL', 6: 'SIGABRT', 7: 'SIGBUS', 8: 'SIGFPE', 11: 'SIGSEGV' };

function crashesView(ctx, root, name) {
  pollingTable(ctx, root, {
    name,
    columns: ['Time', 'Process id', 'Signal', 'Detail'],
    interval: 5000,
    emptyText: 'No crashes recorded.',
    load: async () => {
      const r = await api('GET', pkgPath(name) + '/crashes');
      return { discovered: r.discovered, items: listOf(r, 'crashes') };
    },
    rowKey: (c) => c.pid + ':' + c.ts + ':' + c.ts_ms,
    rowCells: (c) => [localTime(Number(c.ts)), String(c.pid),
      String(c.signum) + (SIGNALS[c.signum] ? ' (' + SIGNALS[c.signum] + ')' : ''), String(c.detail ?? '')],
    detail: (c, panel) => {
      panel.append(kv([
        ['Fault address', String(c.addr ?? '')],
        ['Version', String(c.version ?? '')],
        ['Build', [c.build_type, c.commit, c.build_ts].filter(Boolean).join(' ')],
      ]));
      const trace = Array.isArray(c.backtrace) ? c.backtrace.map(String) : [];
      panel.append(h('div', { class: 'muted' }, 'Backtrace'), h('pre', {}, trace.join('\n') || '(none)'));
      const activity = h('pre', {}, 'Loading…');
      panel.append(h('div', { class: 'muted' }, 'Recent activity'), activity);
      api('GET', pkgPath(name) + '/crashes/' + enc(String(c.pid)) + '/' + enc(String(c.ts))).then(
        (r) => { const lines = listOf(r, 'lines').map(String); activity.textContent = lines.join('\n') || '(none)'; },
        (e) => { activity.textContent = errorText(e); });
    },
  });
}

// ---- Logs ----------------------------------------------------------------

// The logger answers at most 40 lines (and 3,500 bytes) per call.
const LOG_PAGE = 40;
const LOG_TAIL = 200;

async function readLogRange(name, from, to) {
  const lines = [];
  let next = from;
  while (next <= to) {
    const last = Math.min(to, next + LOG_PAGE - 1);
    const r = await api('GET', pkgPath(name) + '/log?from=' + next + '&to=' + last);
    const got = listOf(r, 'lines').map(String);
    if (got.length === 0) break;
    lines.push(...got);
    next = Number(r.from_line) + got.length;
  }
  return lines;
}

// The last `wanted` lines of the package's log, as [number, text] pairs,
// read backwards a page at a time until there are enough or line 1 is in.
async function readLogTail(name, wanted = LOG_TAIL) {
  const info = await api('GET', pkgPath(name) + '/log/info');
  const count = Number(info.line_count) || 0;
  const lines = [];
  let to = count;
  while (to >= 1 && lines.length < wanted) {
    const from = Math.max(1, to - Math.min(LOG_PAGE, wanted - lines.length) + 1);
    const r = await api('GET', pkgPath(name) + '/log?from=' + from + '&to=' + to);
    const got = listOf(r, 'lines').map(String);
    if (got.length === 0) {
      // A line too long for one reply: named, then passed over.
      lines.unshift([to, '[line ' + to + ' is too long to show here]']);
      to -= 1;
      continue;
    }
    const first = Number(r.from_line) || from;
    lines.unshift(...got.map((text, i) => [first + i, text]));
    to = first - 1 < to ? first - 1 : to - got.length;
  }
  return { info, lines: lines.slice(-wanted) };
}

const LEVEL = /\[(TRACE|DEBUG|INFO|WARNING|ERROR|FATAL)\]/;

function logLevel(line) {
  const m = LEVEL.exec(line);
  return m ? m[1] : 'INFO';
}

function logsView(ctx, root, name) {
  const head = h('div', { class: 'toolbar muted' });
  // Reached with Tab, so that a keyboard scrolls it.
  const box = h('div', { id: 'log-lines', class: 'mono', tabindex: 0, role: 'region', 'aria-label': 'Log lines' });
  root.append(head, box);
  let shown = null;
  let first = true;
  // A package not on the bus is said once; until it comes, the view asks
  // only whether it is there, which is not a failure.
  let away = false;
  ctx.poll(async () => {
    if (away) {
      if ((await api('GET', pkgPath(name) + '/sessions')).discovered === false) return;
      away = false;
    }
    let tail;
    try {
      tail = await readLogTail(name);
    } catch (e) {
      if (!ctx.alive) return;
      away = e.status === 404;
      const text = away ? await notOnBusText(name) : 'Could not read the log: ' + errorText(e);
      if (!ctx.alive) return;
      head.textContent = text;
      head.className = away ? 'toolbar muted not-on-bus' : 'toolbar failure';
      box.hidden = away;
      return;
    }
    if (!ctx.alive) return;
    box.hidden = false;
    head.className = 'toolbar muted';
    head.textContent = String(tail.info.path ?? '') + ' · ' + tail.info.line_count + ' lines';
    const key = tail.lines.map(([n, t]) => n + ' ' + t).join('\n');
    if (key === shown) return;
    shown = key;
    const atBottom = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
    if (tail.lines.length === 0) {
      box.replaceChildren(h('div', { class: 'empty' }, 'The log is empty.'));
    } else {
      box.replaceChildren(...tail.lines.map(([n, text]) =>
        h('div', { class: 'log-line lvl-' + logLevel(text), 'data-line': n }, text)));
    }
    if (atBottom || first) box.scrollTop = box.scrollHeight;
    first = false;
  }, 2000);
}

// ---- Configuration (a package's and the daemon's own) ---------------------

// A settings table. `appliesWhen(name)` tells when a saved value of the
// setting takes effect, or '' when nothing is known of it; `onSaved(name)`
// is called after each save; with `notOnBus` (a package name), a package
// that is not on the bus is told as the other views tell it.
function configTable(ctx, root, path, { appliesWhen = () => '', onSaved = () => {}, notOnBus = null, focus = null } = {}) {
  const reload = async () => {
    let reply;
    try {
      reply = await api('GET', path);
    } catch (e) {
      const away = notOnBus !== null && e.status === 404;
      const text = away ? await notOnBusText(notOnBus) : errorText(e);
      if (ctx.alive) root.replaceChildren(h('p', { class: away ? 'muted not-on-bus' : 'failure' }, text));
      return;
    }
    if (!ctx.alive) return;
    // What was typed into a setting and not saved stays in it when the table
    // is read again (after a save of another, which may end while one types).
    const typed = new Map();
    for (const input of root.querySelectorAll('tr[data-field] input')) {
      if (input.value !== input.dataset.shown) typed.set(input.closest('tr').dataset.field, input.value);
    }
    const fields = listOf(reply, 'fields');
    const rows = fields.map((f) => {
      const field = String(f.name ?? '');
      const applies = appliesWhen(field);
      const shown = String(f.current_value ?? '');
      const input = h('input', { type: 'text', 'aria-label': field, value: typed.get(field) ?? shown,
        'data-shown': shown, 'data-focus-key': 'value ' + field });
      const save = actionButton('Save', async () => {
        await api('POST', path, { name: field, value: input.value });
        input.dataset.shown = input.value;
        toast('saved ' + field + (applies ? '; it ' + applies : ''), 'info');
        onSaved(field);
        await reload();
      }, undefined, 'save ' + field);
      return h('tr', { 'data-field': field },
        h('td', { class: 'mono name' }, breakable(field)),
        h('td', { class: 'description' }, String(f.description ?? ''),
          applies ? h('div', { class: 'muted applies' }, 'It ' + applies + '.') : null),
        h('td', { class: 'muted', 'data-label': 'Type' }, String(f.type_name ?? '')),
        h('td', { class: 'value', 'data-label': 'Value' }, input),
        h('td', { class: 'mono muted default', 'data-label': 'Default' }, breakable(String(f.default_value ?? ''))),
        h('td', { class: 'actions' }, save));
    });
    replaceKeepingFocus(root, [tableBox({ class: 'grid config cards' },
      headRow(['Name', 'Description', 'Type', 'Value', 'Default', ACTIONS]),
      h('tbody', {}, rows.length ? rows : emptyRow(6, 'No settings.')))]);
    const wanted = focus === null ? null : rows.find((tr) => tr.dataset.field === focus);
    focus = null;
    if (wanted) {
      wanted.scrollIntoView({ block: 'center' });
      wanted.querySelector('input').focus({ preventScroll: true });
    }
  };
  root.append(h('p', { class: 'muted' }, 'Loading…'));
  reload();
}

function launchArgsView(ctx, root, name) {
  showInPlace(ctx, root, async () => {
    const packages = await fetchPackages();
    const entry = packages.find((p) => p.name === name);
    if (!entry) throw new Error('"' + name + '" is not installed');
    const input = h('input', { type: 'text', size: 60, 'aria-label': 'Launch arguments', class: 'mono wide',
      value: (entry.launch_args || []).map(String).join(' ') });
    const save = actionButton('Save', async () => {
      const args = input.value.split(/\s+/).filter((a) => a.length > 0);
      await api('POST', pkgPath(name) + '/launch-args', { args });
      toast('launch arguments saved; they apply at the next start', 'info');
    });
    return h('div', {}, h('div', { class: 'toolbar' }, input, save),
      h('p', { class: 'muted' }, 'Arguments are separated by white space and apply at the next start.'));
  });
}

// ---- Versions and the registry ---------------------------------------------

// The version of `name` installed now, '' when none; the list the page last
// had when the daemon does not answer.
async function installedVersion(name) {
  const entry = (await fetchPackages().catch(() => packageCache)).find((p) => p.name === name);
  return entry ? String(entry.version ?? '') : '';
}

async function channelsOf(name) {
  return listOf(await api('GET', '/api/registry/packages/' + enc(name) + '/channels'), 'channels').map(itemName);
}

async function versionsOf(name, channel) {
  const r = await api('GET', '/api/registry/packages/' + enc(name) + '/' + enc(channel));
  return listOf(r, 'versions').filter((v) => v && typeof v === 'object');
}

// Installs and version switches of the device that this page has seen
// under way, asked for here or elsewhere, by package name: { version,
// phase, error, over }, followed through the daemon's phases, whatever
// their names, until "done" or "error". The package list, the package's
// page, the Registry and the Versions views show them.
const updates = new Map();
const updateWatchers = new Set();

function updateChanged(name) {
  for (const watcher of updateWatchers) watcher(name, updates.get(name));
}

// Calls `watcher(name, update)` on every change while the view lives.
function watchUpdates(ctx, watcher) {
  updateWatchers.add(watcher);
  ctx.onStop(() => updateWatchers.delete(watcher));
}

function updateText(name, u) {
  const what = name + ' ' + u.version;
  if (u.phase === 'error') return what + ' failed: ' + (u.error || 'the daemon gave no reason');
  if (u.phase === 'done') return what + ' is installed.';
  if (u.phase === 'superseded') return what + ': another update (' + u.error + ') took over.';
  return what + ': ' + (u.phase || 'waiting') + '…' + (u.note ? ' (' + u.note + ')' : '');
}

function applyStatus(u, s) {
  const target = s.target_version === undefined ? u.version : String(s.target_version);
  const phase = String(s.phase ?? '');
  if (phase !== '' && target !== u.version) {
    Object.assign(u, { phase: 'superseded', error: target, over: true });
    return;
  }
  u.note = '';
  if (phase !== '') u.phase = phase;
  u.error = typeof s.error === 'string' ? s.error : '';
  u.over = phase === 'done' || phase === 'error';
}

// Asks the daemon for version `v` of package `name` from `channel`; resolves
// with the update once it is over.
async function startUpdate(name, channel, v) {
  const version = String(v.version ?? '');
  const reply = await api('POST', pkgPath(name) + '/update', { channel, version, arch: String(v.arch ?? '') });
  const u = { version, phase: 'queued', error: '', note: '', over: false };
  if (reply && typeof reply === 'object' && typeof reply.phase === 'string') applyStatus(u, reply);
  return followUpdate(name, u);
}

// Shows update `u` of `name` and follows it through the daemon's phases;
// resolves with it once it is over or another has taken its place.
async function followUpdate(name, u) {
  updates.set(name, u);
  updateChanged(name);
  await new Promise((resolve) => {
    const poll = new Poll(async () => {
      if (u.over || updates.get(name) !== u) {
        poll.stop();
        resolve();
        return;
      }
      try {
        applyStatus(u, await api('GET', pkgPath(name) + '/update-status'));
      } catch (e) {
        u.note = 'status unavailable: ' + errorText(e);
      }
      updateChanged(name);
      if (u.over) {
        poll.stop();
        resolve();
      }
    }, 700);
  });
  return u;
}

// The phases of an update that has not ended.
const UNDER_WAY = ['queued', 'downloading', 'installing', 'starting'];

// Whether an update of `name` is under way, as far as this page knows: one
// asked for here or found by checkDeviceUpdates. Its package is then not
// started, stopped, removed or switched from the page.
function updateUnderWay(name) {
  const u = updates.get(name);
  return Boolean(u && !u.over);
}

// Asks the daemon for the latest update of each package of `names`, two
// at a time, while `alive()`; one under way, wherever it was asked for (in
// another browser, say), is shown and followed as one of this page's own.
async function checkDeviceUpdates(names, alive) {
  const queue = names.filter((name) => !updateUnderWay(name));
  const worker = async () => {
    while (queue.length > 0 && alive()) {
      const name = queue.shift();
      let s;
      try {
        s = await api('GET', pkgPath(name) + '/update-status');
      } catch {
        continue;
      }
      const phase = String(s && s.phase ? s.phase : '');
      if (!UNDER_WAY.includes(phase) || updateUnderWay(name)) continue;
      const u = { version: String(s.target_version ?? ''), phase, error: '', note: '', over: false };
      followUpdate(name, u);
    }
  };
  await Promise.all([worker(), worker()]);
}

// The failure of an update that ended in error, for the button that began it.
function updateOutcome(name, u) {
  if (u.phase === 'error') throw new Error(updateText(name, u));
  return u.phase === 'done';
}

function progressLine(id) {
  return h('p', { id, role: 'status', 'aria-live': 'polite', hidden: true });
}

function showProgress(line, name, u) {
  line.hidden = !u;
  if (!u) return;
  line.className = 'phase-' + u.phase;
  line.textContent = updateText(name, u);
}

function versionsView(ctx, root, name) {
  const progress = progressLine('update-progress');
  const table = h('div');
  root.append(progress, table);
  showProgress(progress, name, updates.get(name));
  let busy = updateUnderWay(name);
  watchUpdates(ctx, (which, u) => {
    if (which !== name) return;
    // The end of an update is told once the versions are read again: until
    // then the table shows the version installed before it.
    if (u.phase !== 'done') showProgress(progress, name, u);
    if (busy === updateUnderWay(name)) return;
    busy = !busy;
    load().then(() => showProgress(progress, name, updates.get(name)));
  });
  const load = (asking = null) => showInPlace(ctx, table, async () => {
    await checkDeviceUpdates([name], () => ctx.alive);
    const entry = (await fetchPackages()).find((p) => p.name === name);
    const installed = entry ? String(entry.version ?? '') : '';
    const rows = [];
    for (const channel of await channelsOf(name)) {
      for (const v of await versionsOf(name, channel)) {
        const version = String(v.version ?? '');
        const current = version === installed;
        rows.push(h('tr', {},
          h('td', {}, channel), h('td', { class: 'mono' }, version), h('td', { class: 'muted' }, String(v.arch ?? '')),
          h('td', { class: 'actions' }, current ? h('span', { class: 'current-tag' }, 'current')
            : updateUnderWay(name) ? null
              : actionButton('Switch', async () => updateOutcome(name, await startUpdate(name, channel, v))))));
      }
    }
    return h('div', {}, kv([['Installed', installed || '(not installed)']]),
      tableBox({ class: 'grid' },
        headRow(['Channel', 'Version', 'Arch', ACTIONS]),
        h('tbody', {}, rows.length ? rows : emptyRow(4, 'The registry lists no versions of this package.'))));
  }, asking);
  load('Asking the registry for the versions of ' + name);
}

// Whether `url` is no registry's address but a stand-in for one: a name
// under a top-level domain that never resolves, or one of the example
// domains.
function isPlaceholder(url) {
  let host;
  try {
    host = new URL(url).hostname;
  } catch {
    return url.trim() === '';
  }
  return /(^|\.)(invalid|example)$/.test(host) || /(^|\.)example\.(com|net|org)$/.test(host);
}

// What tells a person where the registry's address is set, when it is the
// build's placeholder or `failure` (a failed registry request, or null) has
// shown that it cannot be reached; null when neither holds.
async function registryHint(failure) {
  const url = await daemonSetting('registry_url').catch(() => null);
  if (url === null) return null;
  let text;
  if (isPlaceholder(url)) {
    text = 'The registry address is still a placeholder' + (url ? ', ' + url : '') + ', where no registry answers. ' +
      'Set the address of your registry in the setting registry_url, under Self.';
  } else if (failure && (!failure.status || failure.status === 502)) {
    text = 'The registry at ' + url + ' could not be reached. Its address is the setting registry_url, under Self.';
  } else {
    return null;
  }
  return h('p', { class: 'registry-hint' }, breakable(text), ' ',
    h('a', { href: '#self/registry_url', class: 'to-setting' }, 'Go to the setting registry_url'));
}

function openRegistry(ctx) {
  const root = $('#view-registry');
  const packages = h('ul', { class: 'list', id: 'registry-packages' });
  const channels = h('ul', { class: 'list', id: 'registry-channels' });
  const versions = h('div', { id: 'registry-versions' });
  const progress = progressLine('registry-progress');
  // The versions shown, read again when an update of their package begins
  // or ends.
  let open = null;
  watchUpdates(ctx, (name, u) => {
    showProgress(progress, name, u);
    if (open && open.name === name && open.busy !== updateUnderWay(name)) showVersions(open.name, open.channel);
  });
  root.replaceChildren(progress, h('div', { class: 'columns' },
    h('div', {}, h('h2', { class: 'section' }, 'Packages'), packages),
    h('div', {}, h('h2', { class: 'section' }, 'Channels'), channels),
    h('div', {}, h('h2', { class: 'section' }, 'Versions'), versions)));
  // The version installed now is marked, not offered; another version of
  // an installed package is switched to, as on its Versions view; none is
  // offered while an update of the package is under way.
  const showVersions = (name, channel) => showInPlace(ctx, versions, async () => {
    open = { name, channel, busy: updateUnderWay(name) };
    const [list, installed] = await Promise.all([versionsOf(name, channel), installedVersion(name),
      checkDeviceUpdates([name], () => ctx.alive)]);
    if (open.name === name && open.channel === channel) open.busy = updateUnderWay(name);
    const offer = (v) => (updateUnderWay(name) ? null : actionButton(installed ? 'Switch' : 'Install', async () => {
      if (updateOutcome(name, await startUpdate(name, channel, v)) && ctx.alive) location.hash = '#packages';
    }));
    const rows = list.map((v) => h('tr', {},
      h('td', { class: 'mono' }, String(v.version ?? '')), h('td', { class: 'muted' }, String(v.arch ?? '')),
      h('td', {}, versionDescription(v)),
      h('td', { class: 'actions' }, String(v.version ?? '') === installed ? h('span', { class: 'current-tag' }, 'installed')
        : offer(v))));
    return tableBox({ class: 'grid' },
      headRow(['Version', 'Arch', 'Description', ACTIONS]),
      h('tbody', {}, rows.length ? rows : emptyRow(4, 'No versions in this channel.')));
  }, 'Asking the registry for the versions of ' + name + ' in ' + channel);
  const showChannels = async (name) => {
    // The channels of the package picked before are gone at once: a click on
    // one of them would open that package's versions under this one.
    channels.replaceChildren();
    versions.replaceChildren();
    const wait = waitingForRegistry(channels, 'Asking the registry for the channels of ' + name);
    try {
      const list = await channelsOf(name);
      if (!ctx.alive) return;
      channels.replaceChildren(...list.map((channel) => {
        const li = pickItem({}, channel, () => { markPicked(channels, li); showVersions(name, channel); });
        return li;
      }));
      if (list.length === 0) channels.replaceChildren(h('li', { class: 'empty' }, 'No channels.'));
    } catch (e) {
      if (ctx.alive) channels.replaceChildren(h('li', { class: 'failure' }, errorText(e)));
    } finally {
      wait();
    }
  };
  (async () => {
    const wait = waitingForRegistry(packages, 'Asking the registry for its packages');
    try {
      const list = listOf(await api('GET', '/api/registry/packages'), 'packages');
      if (!ctx.alive) return;
      packages.replaceChildren(...list.map((item) => {
        const name = itemName(item);
        const li = pickItem({}, name, () => { markPicked(packages, li); showChannels(name); });
        return li;
      }));
      if (list.length === 0) packages.replaceChildren(h('li', { class: 'empty' }, 'The registry lists no packages.'));
    } catch (e) {
      if (!ctx.alive) return;
      packages.replaceChildren(h('li', { class: 'failure' }, errorText(e)));
      const hint = await registryHint(e);
      if (ctx.alive && hint) packages.append(h('li', {}, hint));
    } finally {
      wait();
    }
  })();
}

// ---- Database --------------------------------------------------------------

const DB_PAGE = 200;

// Why the rows of a table read cannot be edited safely, or '' when they line
// up: the daemon's row form does not escape its separators, so a value
// holding one comes back spread over cells or rows, and an edit would then
// land in the wrong column or row.
function misalignment(columns, rows, firstRow, total) {
  const bad = rows.findIndex((cells) => !Array.isArray(cells) || cells.length !== columns.length);
  if (bad >= 0) {
    const count = Array.isArray(rows[bad]) ? rows[bad].length : 0;
    return 'row ' + (firstRow + bad) + ' came with ' + count + ' values for ' + columns.length + ' columns';
  }
  const expected = Math.max(0, Math.min(DB_PAGE, total - firstRow + 1));
  if (rows.length !== expected) return rows.length + ' rows came where the table holds ' + expected + ' from row ' + firstRow;
  return '';
}

function dbView(ctx, root, name) {
  const tables = h('ul', { class: 'list', id: 'db-tables' });
  const content = h('div', { id: 'db-content' });
  root.append(h('div', { class: 'columns two' },
    h('div', {}, h('h3', {}, 'Tables'), tables), content));
  let open = null;
  let from = 1;
  const base = pkgPath(name) + '/db';
  const listTables = async () => {
    try {
      const info = await api('GET', base);
      if (!ctx.alive) return;
      const list = listOf(info, 'tables');
      tables.replaceChildren(...list.map((t) => {
        const table = String(t.name ?? '');
        return pickItem({ 'data-table': table }, [table, h('span', { class: 'muted' }, ' (' + String(t.row_count ?? 0) + ')')],
          () => { open = table; from = 1; changed(); });
      }));
      markPicked(tables, [...tables.children].find((li) => li.dataset.table === open) || null);
      if (list.length === 0) tables.replaceChildren(h('li', { class: 'empty' }, 'No tables.'));
    } catch (e) {
      if (!ctx.alive) return;
      if (e.status !== 404) {
        tables.replaceChildren(h('li', { class: 'failure' }, errorText(e)));
        return;
      }
      // No database of the package answered: said in one sentence, as the
      // other views of a package say what they cannot show.
      const away = await api('GET', pkgPath(name) + '/sessions').then((r) => r.discovered === false, () => true);
      const text = away ? await notOnBusText(name) : 'This package keeps no database that it serves on the bus.';
      if (ctx.alive) root.replaceChildren(h('p', { class: 'muted not-on-bus' }, text));
    }
  };
  // The daemon takes one database request at a time and refuses one that
  // waits past its budget, so the view asks one after the other.
  const changed = async () => {
    await listTables();
    await showTable();
  };
  const showTable = () => showInPlace(ctx, content, async () => {
    const table = open;
    const path = base + '/' + enc(table);
    const r = await api('GET', path + '?from=' + from + '&to=' + (from + DB_PAGE - 1));
    const columns = listOf(r, 'column_names').map(String);
    const firstRow = Number(r.from_row) || from;
    const total = Number(r.total_rows) || 0;
    const wire = listOf(r, 'rows');
    const refusal = misalignment(columns, wire, firstRow, total);
    const selected = new Set();
    const rows = wire.map((cells, i) => {
      const rowIndex = firstRow + i;
      const values = Array.isArray(cells) ? cells.map(String) : [];
      const inputs = values.map((v, c) => h('input', {
        type: 'text', readonly: c === 0 || refusal !== '', value: v, 'aria-label': columns[c] ?? 'column ' + c,
      }));
      const pickBox = h('input', { type: 'checkbox', 'aria-label': 'select row ' + rowIndex });
      pickBox.addEventListener('change', () => {
        if (pickBox.checked) selected.add(rowIndex); else selected.delete(rowIndex);
      });
      const save = actionButton('Save', async () => {
        for (let c = 1; c < inputs.length; c++) {
          await api('POST', path + '/cell', { row_index: rowIndex, column_index: c, value: inputs[c].value });
        }
        toast('row ' + rowIndex + ' saved', 'info');
        await changed();
      });
      const remove = actionButton('Delete', async () => {
        if (!confirm('Delete row ' + rowIndex + ' of ' + table + '?')) return;
        await api('POST', path + '/delete-row', { row_index: rowIndex });
        await changed();
      }, 'danger');
      const tr = h('tr', { 'data-row': rowIndex }, h('td', {}, pickBox), inputs.map((x) => h('td', {}, x)),
        h('td', { class: 'actions' }, refusal ? null : [save, remove]));
      tr.cellValues = () => inputs.map((x) => x.value);
      return tr;
    });
    const body = h('tbody', {}, rows.length ? rows : emptyRow(columns.length + 2, 'The table is empty.'));
    const copy = actionButton('Copy selected rows', async () => {
      const lines = rows.filter((tr) => selected.has(Number(tr.dataset.row))).map((tr) => tr.cellValues().join('\t'));
      if (lines.length === 0) throw new Error('no rows selected');
      await copyText(lines.join('\n'));
      toast(lines.length + ' rows copied', 'info');
    });
    const clear = actionButton('Clear table', async () => {
      if (!confirm('Delete every row of ' + table + '?')) return;
      await api('POST', path + '/clear');
      await changed();
    }, 'danger');
    const note = r.ok === false ? h('p', { class: 'failure' }, String(r.error ?? 'read failed')) : null;
    const refused = refusal ? h('p', { class: 'failure', role: 'alert' }, 'This table cannot be edited here: ' + refusal +
      '. A value probably holds a "|" or a line break, which the daemon does not pass on whole.') : null;
    const turn = (label, to, shown) => shown ? actionButton(label, async () => { from = to; await showTable(); }) : null;
    return h('div', {},
      h('div', { class: 'toolbar' }, h('strong', {}, table),
        h('span', { class: 'muted db-range' }, 'rows ' + (rows.length ? firstRow + '–' + (firstRow + rows.length - 1) : '0') + ' of ' + total),
        turn('Previous ' + DB_PAGE, Math.max(1, firstRow - DB_PAGE), firstRow > 1),
        turn('Next ' + DB_PAGE, firstRow + DB_PAGE, firstRow + DB_PAGE <= total),
        copy, clear),
      note, refused,
      tableBox({ class: 'grid db' },
        headRow([{ hidden: 'Select' }, ...columns, ACTIONS]), body));
  });
  listTables();
}

// ---- VNC -------------------------------------------------------------------

let rfbModule = null;

function vncView(ctx, root) {
  const status = h('span', { class: 'vnc-status', id: 'vnc-status' }, 'disconnected');
  const hint = h('span', { class: 'muted', id: 'vnc-hint' });
  const password = h('input', { type: 'password', placeholder: 'VNC password', 'aria-label': 'VNC password' });
  const sendPassword = h('button', { type: 'button' }, 'Send password');
  const credentials = h('span', { hidden: true }, password, sendPassword);
  const screen = h('div', { class: 'vnc-screen', id: 'vnc-screen' });
  let rfb = null;
  let connect = null;
  let attempt = 0;  // counts the connections begun, so that a late hint keeps to its own
  const setStatus = (text, cls, hintText = '') => {
    status.textContent = text;
    status.className = 'vnc-status ' + cls;
    hint.textContent = hintText;
    connect.textContent = text === 'connected' ? 'Disconnect' : 'Connect';
  };
  const disconnect = () => {
    if (rfb) {
      const r = rfb;
      rfb = null;
      try { r.disconnect(); } catch { /* already closed */ }
    }
  };
  connect = actionButton('Connect', async () => {
    const wasConnected = status.textContent === 'connected';
    disconnect();
    if (wasConnected) {
      setStatus('disconnected', 'disconnected');
      return;
    }
    setStatus('connecting', 'connecting');
    const mine = ++attempt;
    if (!rfbModule) rfbModule = import('/static/novnc/core/rfb.js');
    let RFB;
    try {
      RFB = (await rfbModule).default;
    } catch (e) {
      rfbModule = null;
      throw e;
    }
    if (!ctx.alive) return;
    const r = new RFB(screen, wsUrl(PREFIX + '/api/vnc/ws'));
    rfb = r;
    r.scaleViewport = true;
    r.addEventListener('connect', () => { if (rfb === r) setStatus('connected', 'connected'); });
    r.addEventListener('disconnect', (e) => {
      if (rfb !== r) return;
      rfb = null;
      credentials.hidden = true;
      if (e.detail && e.detail.clean) {
        setStatus('disconnected', 'disconnected');
        return;
      }
      // The daemon dials the VNC server on its own loopback, at the port of
      // its setting vnc_local_port.
      setStatus('disconnected', 'disconnected', 'The connection ended unexpectedly.');
      const ask = (where) => {
        if (ctx.alive && mine === attempt) {
          hint.textContent = 'The connection ended unexpectedly: is a VNC server listening on ' + where + '?';
        }
      };
      daemonSetting('vnc_local_port').then(
        (port) => ask(port ? 'port ' + port + ' of the device (the setting vnc_local_port)' : 'the port of vnc_local_port'),
        () => ask('the port of vnc_local_port'));
    });
    r.addEventListener('credentialsrequired', () => {
      credentials.hidden = false;
      setStatus('connecting', 'connecting', 'The VNC server asks for a password.');
      password.focus();
    });
    r.addEventListener('securityfailure', (e) => {
      hint.textContent = 'Security failure' + (e.detail && e.detail.reason ? ': ' + e.detail.reason : '');
    });
  });
  sendPassword.addEventListener('click', () => {
    if (rfb) rfb.sendCredentials({ password: password.value });
    credentials.hidden = true;
  });
  root.append(h('div', { class: 'toolbar' }, connect, status, hint, credentials), screen);
  ctx.onStop(disconnect);
}

// ---- Console -----------------------------------------------------------------

const terminalState = { term: null, fit: null, socket: null, loading: null };

function loadXterm() {
  if (!terminalState.loading) {
    document.head.append(h('link', { rel: 'stylesheet', href: '/static/xterm/xterm.css' }));
    terminalState.loading = Promise.all([import('/static/xterm/xterm.mjs'), import('/static/xterm/addon-fit.mjs')]);
  }
  return terminalState.loading;
}

function sendSize() {
  const { term, fit, socket } = terminalState;
  if (!term) return;
  try { fit.fit(); } catch { /* not laid out yet */ }
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ cols: term.cols, rows: term.rows }));
}

function connectTerminal() {
  const { term } = terminalState;
  const socket = new WebSocket(wsUrl('/api/console/ws'));
  socket.binaryType = 'arraybuffer';
  terminalState.socket = socket;
  const state = $('#console-state');
  state.textContent = 'connecting…';
  $('#console-reconnect').hidden = true;
  socket.addEventListener('open', () => {
    state.textContent = 'connected';
    sendSize();
    term.focus();
  });
  socket.addEventListener('message', (event) => {
    term.write(typeof event.data === 'string' ? event.data : new Uint8Array(event.data));
  });
  socket.addEventListener('error', () => {
    term.write('\r\n\x1b[31m[connection error]\x1b[0m\r\n');
  });
  socket.addEventListener('close', () => {
    if (terminalState.socket !== socket) return;
    term.write('\r\n\x1b[31m[connection closed]\x1b[0m\r\n');
    state.textContent = 'closed';
    $('#console-reconnect').hidden = false;
  });
}

// What the cursor keys end with: ESC [ A for up, and so on.
const CURSOR_KEYS = { up: 'A', down: 'B', right: 'C', left: 'D' };
const CONTROL_SIGNS = { '@': '\x00', ' ': '\x00', '[': '\x1b', '\\': '\x1c', ']': '\x1d', '^': '\x1e', '_': '\x1f', '?': '\x7f' };

// What a keyboard sends for Ctrl and the character `c`; `c` itself when Ctrl
// gives it no meaning.
function withControl(c) {
  if (/^[a-zA-Z]$/.test(c)) return String.fromCharCode(c.toUpperCase().charCodeAt(0) & 0x1f);
  return CONTROL_SIGNS[c] ?? c;
}

// The row of keys above the terminal (Esc, Tab, Ctrl, the arrows), which
// send what a keyboard sends for them through `send`. Ctrl holds for the
// next key only, of the row or typed. Returns what to send for text the
// terminal's own input gives.
function terminalKeys(term, send) {
  const row = $('#terminal-keys');
  const ctrl = row.querySelector('[data-key=ctrl]');
  let held = false;
  const hold = (on) => {
    held = on;
    ctrl.setAttribute('aria-pressed', String(on));
  };
  const keyText = (key) => {
    if (key === 'escape') return '\x1b';
    if (key === 'tab') return '\t';
    if (held) return '\x1b[1;5' + CURSOR_KEYS[key];
    return (term.modes.applicationCursorKeysMode ? '\x1bO' : '\x1b[') + CURSOR_KEYS[key];
  };
  for (const button of row.querySelectorAll('button')) {
    // The terminal keeps the focus, and a phone its keyboard.
    button.addEventListener('mousedown', (event) => event.preventDefault());
    button.addEventListener('click', () => {
      const key = button.dataset.key;
      if (key === 'ctrl') {
        hold(!held);
      } else {
        send(keyText(key));
        hold(false);
      }
      term.focus();
    });
  }
  return (data) => {
    if (!held || data.length === 0) return data;
    hold(false);
    const first = String.fromCodePoint(data.codePointAt(0));
    return withControl(first) + data.slice(first.length);
  };
}

async function openConsole() {
  if (terminalState.term) {
    sendSize();
    terminalState.term.focus();
    return;
  }
  let modules;
  try {
    modules = await loadXterm();
  } catch (e) {
    terminalState.loading = null;
    $('#console-state').textContent = 'The terminal could not load: ' + errorText(e);
    return;
  }
  if (terminalState.term) return;
  const [{ Terminal }, { FitAddon }] = modules;
  const term = new Terminal({ cursorBlink: true, fontSize: 13, theme: { background: '#000000' } });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open($('#terminal'));
  Object.assign(terminalState, { term, fit });
  const encoder = new TextEncoder();
  const send = (text) => {
    const socket = terminalState.socket;
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(encoder.encode(text));
  };
  const typed = terminalKeys(term, send);
  term.onData((data) => send(typed(data)));
  term.onBinary((data) => {
    const socket = terminalState.socket;
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(Uint8Array.from(data, (c) => c.charCodeAt(0)));
  });
  window.addEventListener('resize', sendSize);
  $('#console-reconnect').addEventListener('click', connectTerminal);
  sendSize();
  connectTerminal();
}

// ---- Self ------------------------------------------------------------------

// How long a daemon that updated itself may take to answer again before the
// page says it is taking long; it goes on waiting all the same.
const RESTART_PATIENCE_MS = 120000;
const RESTART_PROBE_MS = 500;
const UPDATED_NOTE = 'rurarezivud-self-updated';

// Waits until the daemon answers as a new process image: with `target` as
// its version, or with an uptime that the process that answered `before` (at
// `beforeAt`, a performance.now() time) cannot report. Its uptime never
// falls below an earlier answer of its own and, but for a second of rounding
// and clock rates, grows with the time passed; an answer of it after a
// passing failure is no restart. Calls `onSlow` once when RESTART_PATIENCE_MS
// have passed; resolves with the new image's /api/self.
async function awaitRestart(before, beforeAt, target, onSlow) {
  const start = performance.now();
  let lastUptime = Number(before.uptime_seconds);
  let toldSlow = false;
  for (;;) {
    const askedAt = performance.now();
    try {
      const s = await api('GET', '/api/self');
      const uptime = Number(s.uptime_seconds);
      const oldByNow = Number(before.uptime_seconds) + Math.floor((askedAt - beforeAt) / 1000) - 1;
      const newVersion = target !== '' && s.version === target && target !== before.version;
      if (newVersion || uptime < lastUptime || uptime < oldByNow) return s;
      lastUptime = uptime;
    } catch {
      // Away while it restarts.
    }
    if (!toldSlow && performance.now() - start >= RESTART_PATIENCE_MS) {
      toldSlow = true;
      onSlow();
    }
    await new Promise((resolve) => setTimeout(resolve, RESTART_PROBE_MS));
  }
}

// The daemon passes a new registry address on at once and reads the VNC
// port at each connection; every other setting it reads when it starts.
function daemonSettingApplies(name) {
  if (name === 'registry_url') return 'applies at once';
  if (name === 'vnc_local_port') return 'applies at the next VNC connection';
  return 'applies at the next start of the daemon';
}

// The daemon's own log, where its start-up and bootstrap failures go, is
// read like a package's, under its application name; the link names the
// file the log goes to, as the daemon's logger tells it.
async function daemonLogLink() {
  const app = await daemonAppName();
  if (!app) return null;
  const file = h('span', { class: 'muted', id: 'self-log-file' });
  api('GET', pkgPath(app) + '/log/info').then(
    (info) => { if (info && info.path) file.textContent = ' (' + String(info.path) + ')'; },
    () => {});
  return h('p', {}, h('a', { id: 'self-log', href: '#package/' + enc(app) + '/logs' }, 'The daemon\'s own log'), file);
}

// `field`, when given, is the setting to show and give the focus once the
// settings are read.
function openSelf(ctx, field) {
  const root = $('#view-self');
  const info = h('div', { id: 'self-info' }, h('p', { class: 'muted' }, 'Loading…'));
  const check = h('div', { id: 'self-check' });
  const state = h('p', { id: 'self-update-state', role: 'status', hidden: true });
  const config = h('div', { id: 'self-config' });
  const logLink = h('div');
  const updated = sessionStorage.getItem(UPDATED_NOTE);
  sessionStorage.removeItem(UPDATED_NOTE);
  const updatedNote = updated ? h('p', { id: 'self-updated', class: 'phase-done', role: 'status' }, updated) : null;
  // The last update whose build did not come up, and what became of it.
  const failure = h('p', { id: 'self-update-failure', class: 'failure', role: 'status', hidden: true });
  let latest = '';
  const checkButton = actionButton('Check for updates', async () => {
    const wait = waitingForRegistry(check, 'Asking the registry for a newer build of the daemon');
    let r;
    try {
      r = await api('POST', '/api/self/check-update');
    } catch (e) {
      check.replaceChildren();
      throw e;
    } finally {
      wait();
    }
    if (!ctx.alive) return;
    latest = r.available ? String(r.latest_version ?? '') : '';
    // A check that failed found nothing out: neither a latest version nor
    // whether one is available.
    check.replaceChildren(h('div', {}, kv([
      ['Current', String(r.current_version ?? '')],
      ...(r.error ? [] : [['Latest', String(r.latest_version ?? '') || '—'], ['Available', r.available ? 'yes' : 'no']]),
    ]), r.error ? h('p', { class: 'failure' }, String(r.error)) : null));
  });
  const tell = (text, failed = false) => {
    state.hidden = false;
    state.className = failed ? 'failure' : '';
    state.textContent = text;
  };
  const updateButton = actionButton('Update now', async () => {
    if (!latest) {
      // Not checked yet, or nothing found: the check says whether there is
      // anything to update to.
      const r = await api('POST', '/api/self/check-update');
      if (!ctx.alive) return;
      if (!r.available) {
        const error = String(r.error ?? '');
        // A registry that could not be reached was not asked: its text says
        // so and names the registry, and it is no answer that nothing is new.
        if (error.startsWith("couldn't reach registry")) {
          tell(error.charAt(0).toUpperCase() + error.slice(1) + '.', true);
        } else {
          tell('There is nothing to update to' + (error ? ': ' + error : '') + '.', Boolean(error));
        }
        return;
      }
      latest = String(r.latest_version ?? '');
    }
    if (!confirm('Update the daemon' + (latest ? ' to ' + latest : '') + ' and restart it?')) return;
    const what = latest || 'the update';
    let before;
    let beforeAt;
    try {
      before = await api('GET', '/api/self');
      beforeAt = performance.now();
      tell('Installing ' + what + '…');
      await api('POST', '/api/self/update', { version: latest });
    } catch (e) {
      tell('The update failed: ' + errorText(e) + '.', true);
      return;
    }
    tell('Installed ' + what + '; waiting for the daemon to start again…');
    const after = await awaitRestart(before, beforeAt, latest, () => tell('Installed ' + what + ', but the daemon has ' +
      'not answered again for ' + RESTART_PATIENCE_MS / 1000 + ' s; still waiting. Its log may tell why.', true));
    // A build that did not come up was replaced by the previous one: the
    // reloaded view shows the failure instead.
    const status = await api('GET', '/api/self/update-status').catch(() => ({}));
    if (!status.failure) {
      sessionStorage.setItem(UPDATED_NOTE, 'The daemon started again and runs version ' + String(after.version ?? '') + '.');
    }
    location.reload();
  });
  root.replaceChildren(...[h('h2', { class: 'section' }, 'Daemon'), updatedNote, failure, info, logLink,
    h('div', { class: 'toolbar' }, checkButton, updateButton), state, check, h('h2', { class: 'section' }, 'Settings'),
    config].filter(Boolean));
  daemonLogLink().then((link) => { if (ctx.alive) logLink.replaceChildren(h('div', {}, link)); }, () => {});
  api('GET', '/api/self/update-status').then((r) => {
    if (!ctx.alive) return;
    failure.textContent = String(r.failure ?? '');
    failure.hidden = failure.textContent === '';
  }, () => {});
  const showInfo = () => showInPlace(ctx, info, async () => {
    const s = await api('GET', '/api/self');
    return kv([
      ['Version', String(s.version ?? '')],
      ['OS', String(s.os ?? '')],
      ['Architecture', String(s.cpu || s.arch || '')],
      ['Configuration name', s.config_name ? String(s.config_name) : '(unset)'],
      ['Registry', String(s.registry_url ?? '')],
      ['Uptime', Math.floor((Number(s.uptime_seconds) || 0) / 60) + ' min'],
    ]);
  });
  showInfo();
  configTable(ctx, config, '/api/self/config', { appliesWhen: daemonSettingApplies, onSaved: showInfo, focus: field });
}

// ---- Navigation ----------------------------------------------------------------

let current = null;

function route() {
  if (current) current.stop();
  current = new ViewContext();
  const parts = location.hash.replace(/^#/, '').split('/');
  let tab = parts[0] || 'packages';
  if (tab === 'package') tab = 'packages';
  for (const section of document.querySelectorAll('main > section')) section.hidden = section.id !== 'view-' + tab;
  for (const a of document.querySelectorAll('#tabs a')) a.classList.toggle('active', a.dataset.tab === tab);
  if (parts[0] === 'package' && parts[1]) {
    let name;
    try {
      name = decodeURIComponent(parts[1]);
    } catch {
      name = parts[1];
    }
    openPackage(current, name, parts[2] || 'manifest');
  } else if (tab === 'packages') {
    openPackageList(current);
  } else if (tab === 'registry') {
    openRegistry(current);
  } else if (tab === 'console') {
    openConsole();
  } else if (tab === 'self') {
    openSelf(current, parts[1] || null);
  } else {
    location.hash = '#packages';
  }
}

window.addEventListener('hashchange', route);
route();
