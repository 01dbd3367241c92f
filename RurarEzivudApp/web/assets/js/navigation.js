// ---- Navigation ----------------------------------------------------------------

let current = null;

function route() {
  if (current) current.stop();
  current = new ViewContext();
  const parts = location.hash.replace(/^#/, '').split('/');
  let tab = parts[0] || 'packages';
  if (tab === 'package') tab = 'packages';
  for (const section of document.querySelectorAll('main > section')) section.hidden = section.id !== 'view-' + tab;
  for (const a of document.querySelectorAll('#tabs a')) a.classList.toggle('active', a.dataset.tab === tab);
  if (parts[0] === 'package' && parts[1]) {
    let name;
    try {
      name = decodeURIComponent(parts[1]);
    } catch {
      name = parts[1];
    }
    openPackage(current, name, parts[2] || 'manifest');
  } else if (tab === 'packages') {
    openPackageList(current);
  } else if (tab === 'registry') {
    openRegistry(current);
  } else if (tab === 'console') {
    openConsole();
  } else if (tab === 'self') {
    openSelf(current, parts[1] || null);
  } else {
    location.hash = '#packages';
  }
}

window.addEventListener('hashchange', route);
route();
