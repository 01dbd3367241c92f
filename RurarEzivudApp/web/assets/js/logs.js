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
