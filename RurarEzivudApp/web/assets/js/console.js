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
