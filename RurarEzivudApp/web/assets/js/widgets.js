// ---- Formats and parts that views share ------------------------------------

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
