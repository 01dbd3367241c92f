// ---- Database --------------------------------------------------------------

const DB_PAGE = 200;

// Why the rows of a table read cannot be edited safely, or '' when they line
// up: the daemon's row form does not escape its separators, so a value
// holding one comes back spread over cells or rows, and an edit would then
// land in the wrong column or row.
function misalignment(columns, rows, firstRow, total) {
  const bad = rows.findIndex((cells) => !Array.isArray(cells) || cells.length !== columns.length);
  if (bad >= 0) {
    const count = Array.isArray(rows[bad]) ? rows[bad].length : 0;
    return 'row ' + (firstRow + bad) + ' came with ' + count + ' values for ' + columns.length + ' columns';
  }
  const expected = Math.max(0, Math.min(DB_PAGE, total - firstRow + 1));
  if (rows.length !== expected) return rows.length + ' rows came where the table holds ' + expected + ' from row ' + firstRow;
  return '';
}

function dbView(ctx, root, name) {
  const tables = h('ul', { class: 'list', id: 'db-tables' });
  const content = h('div', { id: 'db-content' });
  root.append(h('div', { class: 'columns two' },
    h('div', {}, h('h3', {}, 'Tables'), tables), content));
  let open = null;
  let from = 1;
  const base = pkgPath(name) + '/db';
  const listTables = async () => {
    try {
      const info = await api('GET', base);
      if (!ctx.alive) return;
      const list = listOf(info, 'tables');
      tables.replaceChildren(...list.map((t) => {
        const table = String(t.name ?? '');
        return pickItem({ 'data-table': table }, [table, h('span', { class: 'muted' }, ' (' + String(t.row_count ?? 0) + ')')],
          () => { open = table; from = 1; changed(); });
      }));
      markPicked(tables, [...tables.children].find((li) => li.dataset.table === open) || null);
      if (list.length === 0) tables.replaceChildren(h('li', { class: 'empty' }, 'No tables.'));
    } catch (e) {
      if (!ctx.alive) return;
      if (e.status !== 404) {
        tables.replaceChildren(h('li', { class: 'failure' }, errorText(e)));
        return;
      }
      // No database of the package answered: said in one sentence, as the
      // other views of a package say what they cannot show.
      const away = await api('GET', pkgPath(name) + '/sessions').then((r) => r.discovered === false, () => true);
      const text = away ? await notOnBusText(name) : 'This package keeps no database that it serves on the bus.';
      if (ctx.alive) root.replaceChildren(h('p', { class: 'muted not-on-bus' }, text));
    }
  };
  // The daemon takes one database request at a time and refuses one that
  // waits past its budget, so the view asks one after the other.
  const changed = async () => {
    await listTables();
    await showTable();
  };
  const showTable = () => showInPlace(ctx, content, async () => {
    const table = open;
    const path = base + '/' + enc(table);
    const r = await api('GET', path + '?from=' + from + '&to=' + (from + DB_PAGE - 1));
    const columns = listOf(r, 'column_names').map(String);
    const firstRow = Number(r.from_row) || from;
    const total = Number(r.total_rows) || 0;
    const wire = listOf(r, 'rows');
    const refusal = misalignment(columns, wire, firstRow, total);
    const selected = new Set();
    const rows = wire.map((cells, i) => {
      const rowIndex = firstRow + i;
      const values = Array.isArray(cells) ? cells.map(String) : [];
      const inputs = values.map((v, c) => h('input', {
        type: 'text', readonly: c === 0 || refusal !== '', value: v, 'aria-label': columns[c] ?? 'column ' + c,
      }));
      const pickBox = h('input', { type: 'checkbox', 'aria-label': 'select row ' + rowIndex });
      pickBox.addEventListener('change', () => {
        if (pickBox.checked) selected.add(rowIndex); else selected.delete(rowIndex);
      });
      const save = actionButton('Save', async () => {
        for (let c = 1; c < inputs.length; c++) {
          await api('POST', path + '/cell', { row_index: rowIndex, column_index: c, value: inputs[c].value });
        }
        toast('row ' + rowIndex + ' saved', 'info');
        await changed();
      });
      const remove = actionButton('Delete', async () => {
        if (!confirm('Delete row ' + rowIndex + ' of ' + table + '?')) return;
        await api('POST', path + '/delete-row', { row_index: rowIndex });
        await changed();
      }, 'danger');
      const tr = h('tr', { 'data-row': rowIndex }, h('td', {}, pickBox), inputs.map((x) => h('td', {}, x)),
        h('td', { class: 'actions' }, refusal ? null : [save, remove]));
      tr.cellValues = () => inputs.map((x) => x.value);
      return tr;
    });
    const body = h('tbody', {}, rows.length ? rows : emptyRow(columns.length + 2, 'The table is empty.'));
    const copy = actionButton('Copy selected rows', async () => {
      const lines = rows.filter((tr) => selected.has(Number(tr.dataset.row))).map((tr) => tr.cellValues().join('\t'));
      if (lines.length === 0) throw new Error('no rows selected');
      await copyText(lines.join('\n'));
      toast(lines.length + ' rows copied', 'info');
    });
    const clear = actionButton('Clear table', async () => {
      if (!confirm('Delete every row of ' + table + '?')) return;
      await api('POST', path + '/clear');
      await changed();
    }, 'danger');
    const note = r.ok === false ? h('p', { class: 'failure' }, String(r.error ?? 'read failed')) : null;
    const refused = refusal ? h('p', { class: 'failure', role: 'alert' }, 'This table cannot be edited here: ' + refusal +
      '. A value probably holds a "|" or a line break, which the daemon does not pass on whole.') : null;
    const turn = (label, to, shown) => shown ? actionButton(label, async () => { from = to; await showTable(); }) : null;
    return h('div', {},
      h('div', { class: 'toolbar' }, h('strong', {}, table),
        h('span', { class: 'muted db-range' }, 'rows ' + (rows.length ? firstRow + '–' + (firstRow + rows.length - 1) : '0') + ' of ' + total),
        turn('Previous ' + DB_PAGE, Math.max(1, firstRow - DB_PAGE), firstRow > 1),
        turn('Next ' + DB_PAGE, firstRow + DB_PAGE, firstRow + DB_PAGE <= total),
        copy, clear),
      note, refused,
      tableBox({ class: 'grid db' },
        headRow([{ hidden: 'Select' }, ...columns, ACTIONS]), body));
  });
  listTables();
}
