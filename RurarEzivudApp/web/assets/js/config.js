// ---- Configuration (a package's and the daemon's own) ---------------------

// A settings table. `appliesWhen(name)` tells when a saved value of the
// setting takes effect, or '' when nothing is known of it; `onSaved(name)`
// is called after each save; with `notOnBus` (a package name), a package
// that is not on the bus is told as the other views tell it.
function configTable(ctx, root, path, { appliesWhen = () => '', onSaved = () => {}, notOnBus = null, focus = null } = {}) {
  const reload = async () => {
    let reply;
    try {
      reply = await api('GET', path);
    } catch (e) {
      const away = notOnBus !== null && e.status === 404;
      const text = away ? await notOnBusText(notOnBus) : errorText(e);
      if (ctx.alive) root.replaceChildren(h('p', { class: away ? 'muted not-on-bus' : 'failure' }, text));
      return;
    }
    if (!ctx.alive) return;
    // What was typed into a setting and not saved stays in it when the table
    // is read again (after a save of another, which may end while one types).
    const typed = new Map();
    for (const input of root.querySelectorAll('tr[data-field] input')) {
      if (input.value !== input.dataset.shown) typed.set(input.closest('tr').dataset.field, input.value);
    }
    const fields = listOf(reply, 'fields');
    const rows = fields.map((f) => {
      const field = String(f.name ?? '');
      const applies = appliesWhen(field);
      const shown = String(f.current_value ?? '');
      const input = h('input', { type: 'text', 'aria-label': field, value: typed.get(field) ?? shown,
        'data-shown': shown, 'data-focus-key': 'value ' + field });
      const save = actionButton('Save', async () => {
        await api('POST', path, { name: field, value: input.value });
        input.dataset.shown = input.value;
        toast('saved ' + field + (applies ? '; it ' + applies : ''), 'info');
        onSaved(field);
        await reload();
      }, undefined, 'save ' + field);
      return h('tr', { 'data-field': field },
        h('td', { class: 'mono name' }, breakable(field)),
        h('td', { class: 'description' }, String(f.description ?? ''),
          applies ? h('div', { class: 'muted applies' }, 'It ' + applies + '.') : null),
        h('td', { class: 'muted', 'data-label': 'Type' }, String(f.type_name ?? '')),
        h('td', { class: 'value', 'data-label': 'Value' }, input),
        h('td', { class: 'mono muted default', 'data-label': 'Default' }, breakable(String(f.default_value ?? ''))),
        h('td', { class: 'actions' }, save));
    });
    replaceKeepingFocus(root, [tableBox({ class: 'grid config cards' },
      headRow(['Name', 'Description', 'Type', 'Value', 'Default', ACTIONS]),
      h('tbody', {}, rows.length ? rows : emptyRow(6, 'No settings.')))]);
    const wanted = focus === null ? null : rows.find((tr) => tr.dataset.field === focus);
    focus = null;
    if (wanted) {
      wanted.scrollIntoView({ block: 'center' });
      wanted.querySelector('input').focus({ preventScroll: true });
    }
  };
  root.append(h('p', { class: 'muted' }, 'Loading…'));
  reload();
}

function launchArgsView(ctx, root, name) {
  showInPlace(ctx, root, async () => {
    const packages = await fetchPackages();
    const entry = packages.find((p) => p.name === name);
    if (!entry) throw new Error('"' + name + '" is not installed');
    const input = h('input', { type: 'text', size: 60, 'aria-label': 'Launch arguments', class: 'mono wide',
      value: (entry.launch_args || []).map(String).join(' ') });
    const save = actionButton('Save', async () => {
      const args = input.value.split(/\s+/).filter((a) => a.length > 0);
      await api('POST', pkgPath(name) + '/launch-args', { args });
      toast('launch arguments saved; they apply at the next start', 'info');
    });
    return h('div', {}, h('div', { class: 'toolbar' }, input, save),
      h('p', { class: 'muted' }, 'Arguments are separated by white space and apply at the next start.'));
  });
}
