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
