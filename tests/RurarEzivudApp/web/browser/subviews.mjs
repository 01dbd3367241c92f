// What each view of a package shows once its content has come, or failed to.
export const SUBVIEW_READY = {
  manifest: '#manifest, #package-content .failure',
  sessions: '#package-content tbody tr, #package-content .not-on-bus',
  crashes: '#package-content tbody tr, #package-content .not-on-bus',
  logs: '#log-lines > *, #package-content .failure, #package-content .not-on-bus',
  config: '#package-content table.config, #package-content .failure, #package-content .not-on-bus',
  'launch-args': '#package-content input',
  versions: '#package-content dl, #package-content .failure',
  db: '#db-tables li, #package-content .not-on-bus',
  vnc: '#vnc-status',
};
