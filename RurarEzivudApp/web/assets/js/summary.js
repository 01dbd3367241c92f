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
