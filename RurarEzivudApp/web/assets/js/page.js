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
