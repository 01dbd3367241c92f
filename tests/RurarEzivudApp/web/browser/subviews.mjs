// What each view of a package shows once its content has come, or failed to.
export const SUBVIEW_READY = {
  manifest: '#manifest, #package-content .failure',
  sessions: '#package-content tbody tr',
  crashes: '#package-content tbody tr',
  logs: '#log-lines > *, #package-content .failure',
  config: '#package-content table.config, #package-content .failure',
  'launch-args': '#package-content input',
  versions: '#package-content dl, #package-content .failure',
  db: '#db-tables li',
  vnc: '#vnc-status',
};
