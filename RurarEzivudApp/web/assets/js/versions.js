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
    // No switch is offered from the moment an update is under way, not only
    // once the versions are read again.
    if (busy) for (const button of table.querySelectorAll('.actions button')) button.hidden = true;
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
