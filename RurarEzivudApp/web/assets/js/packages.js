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
