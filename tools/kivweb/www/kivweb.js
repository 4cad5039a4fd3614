// The connected devices page. Plain JavaScript, no framework.
//
// Every text that comes from a device (names, DHCP texts, vendors) is hostile input: it is
// only ever put into the page with textContent or as an attribute value, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);

// ------------------------------------------------------------------ the API

const api = {
  csrf: '',

  async call(method, path, body) {
    const options = { method, headers: {}, credentials: 'same-origin' };
    if (method !== 'GET') options.headers['X-CSRF-Token'] = api.csrf;
    if (body !== undefined) {
      options.headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    const response = await fetch(path, options);
    let data = {};
    try {
      data = await response.json();
    } catch (e) {
      data = { error: response.statusText };
    }
    if (response.status === 401 && path !== '/api/v1/login') showLogin('Your session ended; log in again.');
    return { status: response.status, ok: response.ok, data };
  },
};

// What a change answered, in words: each call made and what its status means.
function describe(result) {
  const d = result.data;
  if (d.calls) return d.calls.map((c) => c.call + ': ' + c.message).join('; ');
  if (d.call) return d.call + ': ' + d.message;
  return d.error || d.message || ('HTTP ' + result.status);
}

// ------------------------------------------------------------------ helpers

// Characters that show as nothing or turn the text that follows around (a name
// "evil\u202Egnp.exe" would read "evil exe.png"), and control characters: shown as
// <U+202E>, as kivctl shows them.
const UNSEEN = /[\u0000-\u001F\u007F-\u009F\u00AD\u034F\u061C\u115F\u1160\u180E\u200B-\u200F\u202A-\u202E\u2060-\u2069\u3164\uFEFF\uFFA0\uFFF9-\uFFFB]|[\u{E0000}-\u{E007F}]/gu;

function visibleText(text) {
  return String(text).replace(UNSEEN, (c) => '<U+' + c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0') + '>');
}

// Attributes whose text a person reads.
const READ_ATTRIBUTES = new Set(['title', 'aria-label']);

// An element with attributes and children; strings become text nodes, never markup, with
// what cannot be seen made visible.
function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (value === false || value === null || value === undefined) continue;
    if (key === 'className') node.className = value;
    else if (key === 'text') node.textContent = visibleText(value);
    else node.setAttribute(key, value === true ? '' : READ_ATTRIBUTES.has(key) ? visibleText(value) : String(value));
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(typeof child === 'string' ? document.createTextNode(visibleText(child)) : child);
  }
  return node;
}

// How long ago, in the largest unit that fits: "just now", "5 min ago", "3 h ago", "2 d ago".
function ageText(seconds) {
  const age = Math.max(0, Date.now() / 1000 - seconds);
  if (age < 60) return 'just now';
  if (age < 3600) return Math.floor(age / 60) + ' min ago';
  if (age < 86400) return Math.floor(age / 3600) + ' h ago';
  return Math.floor(age / 86400) + ' d ago';
}

// The exact time, with its date.
function exactTime(seconds) {
  return new Date(seconds * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'medium' });
}

// Today's times by their age; older ones with their date too.
function timeText(seconds) {
  if (!seconds) return '–';
  const when = new Date(seconds * 1000);
  const today = new Date().toDateString() === when.toDateString();
  if (today) return ageText(seconds);
  return when.toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' }) + ' · ' + ageText(seconds);
}

let messageTimer = 0;
function say(text, failed) {
  const box = $('message');
  box.textContent = text;
  box.className = 'message shown' + (failed ? ' failed' : '');
  clearTimeout(messageTimer);
  messageTimer = setTimeout(() => { box.className = 'message'; }, failed ? 8000 : 3000);
}

// ------------------------------------------------------------------ state

const page = {
  devices: [],
  summary: null,
  acl: false,
  sortKey: 'slot',
  sortUp: true,
  selected: '',        // MAC of the device in the detail panel
  editing: null,       // {mac, key} of an inline edit in the table
  events: null,
  firstTable: false,
  rules: [],           // the time rules, as GET /api/v1/schedules gives them
  history: [],         // every device the history keeps, as GET /api/v1/history gives them
  householdEvents: [], // the recent household events, oldest first
};

// The summary's slot states as the picture's classes.
const SLOT_CLASS = { UP: 'up', DOWN: 'down', unknown: 'unknown', free: 'free' };

// What the table shows of a column that the page edits: the name is the one a user sees.
const SHOWN = { name: 'label', type: 'type' };

function isOffline(d) { return !d.online; }

function matchesFilter(d) {
  const state = $('filter-state').value;
  if (state === 'online' && !d.online) return false;
  if (state === 'offline' && d.online) return false;
  if (state === 'blocked' && d.access !== 'block') return false;
  const text = $('filter-text').value.trim().toLowerCase();
  if (!text) return true;
  // Every name the device has (label, host names, friendly name, vendor, brand, model, IP, MAC).
  return [...(d.names || []), d.display_name, d.ip, d.mac, d.vendor, d.type, d.state, String(d.slot)]
    .some((v) => String(v || '').toLowerCase().includes(text));
}

function compare(a, b) {
  const key = page.sortKey;
  let x = a[key], y = b[key];
  if (key === 'ip') { x = ipNumber(x); y = ipNumber(y); }
  if (key === 'download_bw') { x = Number(x || -1); y = Number(y || -1); }
  if (typeof x === 'string') x = x.toLowerCase();
  if (typeof y === 'string') y = y.toLowerCase();
  const order = x < y ? -1 : x > y ? 1 : a.slot - b.slot;
  return page.sortUp ? order : -order;
}

function ipNumber(text) {
  const parts = String(text || '').split('.').map(Number);
  return parts.length === 4 ? ((parts[0] * 256 + parts[1]) * 256 + parts[2]) * 256 + parts[3] : -1;
}

// ------------------------------------------------------------------ rendering

function renderCounts() {
  const s = page.summary;
  const counts = $('counts');
  counts.replaceChildren();
  if (!s) return;
  for (const [label, value, kind] of [['in use', s.in_use, 'used'], ['online', s.up, 'up'], ['offline', s.down, 'down'],
    ['unknown', s.unknown, 'unknown'], ['free', s.free, 'free']]) {
    counts.append(el('div', { className: 'count ' + kind }, el('dt', { text: label }), el('dd', { text: String(value) })));
  }
}

function renderSlots() {
  const grid = $('slot-grid');
  const s = page.summary;
  if (!s) return;
  const bySlot = new Map(page.devices.map((d) => [d.slot, d]));
  const cells = [];
  for (let slot = 0; slot < 256; ++slot) {
    const state = SLOT_CLASS[s.slots[slot]] || 'free';
    const d = bySlot.get(slot);
    const title = 'slot ' + slot + ': ' + (d ? (d.label || d.mac) + ' (' + state + ')' : 'free');
    const cell = el('span', {
      className: 'slot ' + state + (d && d.mac === page.selected ? ' selected' : ''),
      title, role: 'gridcell', 'aria-label': title,
    });
    if (d) {
      cell.tabIndex = -1;
      cell.dataset.mac = d.mac;
    }
    cells.push(cell);
  }
  grid.replaceChildren(...cells);
}

function stateCell(d) {
  const label = d.online ? 'online' : (d.state === 'DOWN' ? 'offline' : 'unknown');
  return el('td', { className: 'state', title: label + ' (' + (d.state || 'no state') + ')' },
    el('span', { className: 'dot ' + label, 'aria-hidden': 'true' }),
    el('span', { className: 'state-text', text: label }));
}

function editableCell(d, key, className) {
  if (page.editing && page.editing.mac === d.mac && page.editing.key === key) {
    const input = el('input', { type: 'text', className: 'inline-edit', maxlength: key === 'name' ? 63 : 31,
      'aria-label': 'New ' + key + ' of ' + d.mac, list: key === 'type' ? 'type-names' : null });
    input.value = d[SHOWN[key]] || '';
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); saveInline(d.mac, key, input.value); }
      if (e.key === 'Escape') { e.preventDefault(); page.editing = null; renderTable(); }
    });
    input.addEventListener('click', (e) => e.stopPropagation());
    return el('td', { className }, input);
  }
  const edit = el('button', { type: 'button', className: 'edit quiet', title: 'Change the ' + key,
    'aria-label': 'Change the ' + key + ' of ' + (d.label || d.mac), 'data-edit': key }, '✎');
  return el('td', { className }, el('span', { className: 'value', text: d[SHOWN[key]] || '–' }), edit);
}

function macCell(d) {
  return el('td', { className: 'mac' }, el('span', { className: 'value', text: d.mac }),
    d.is_private_mac ? el('span', { className: 'badge', title: 'Private (randomised) MAC address', text: 'private' }) : null);
}

function accessCell(d) {
  const box = el('input', { type: 'checkbox', role: 'switch', 'aria-label': 'Allow ' + (d.label || d.mac), 'data-access': d.mac });
  box.checked = d.access !== 'block';
  return el('td', { className: 'access' }, el('label', { className: 'switch small' }, box,
    el('span', { text: d.access === 'block' ? 'blocked' : 'allowed' })));
}

// The rates of the connection record, in kbit/s as kivguard writes them (the column's
// heading names the unit); "–" for a rate no producer reported.
function trafficCell(d) {
  const down = d.download_bw || '–', up = d.upload_bw || '–';
  return el('td', { className: d.download_bw || d.upload_bw ? 'traffic' : 'traffic none', title: 'Download ' + down + ' kbit/s, upload ' + up + ' kbit/s' },
    el('span', { className: 'rate', text: 'down ' + down }), el('span', { className: 'rate', text: 'up ' + up }));
}

function rowOf(d) {
  const row = el('tr', { tabindex: 0, 'data-mac': d.mac, className: [isOffline(d) ? 'offline' : '',
    d.mac === page.selected ? 'selected' : '', d.access === 'block' ? 'blocked' : ''].join(' ').trim() });
  row.append(stateCell(d), editableCell(d, 'name', 'name'), el('td', { className: 'ip', text: d.ip }), macCell(d),
    editableCell(d, 'type', 'type'), el('td', { className: 'vendor', text: d.vendor || '–' }), trafficCell(d), accessCell(d),
    el('td', { className: 'updated', text: timeText(d.last_update), title: d.last_update ? exactTime(d.last_update) : null }), el('td', { className: 'slotno', text: String(d.slot) }));
  return row;
}

// Rows are kept per device and rebuilt only when the device changed, so a live update does
// not take the focus or the pointer's target away from a row that stayed the same.
const rowCache = new Map();

function cachedRow(d) {
  const editing = page.editing && page.editing.mac === d.mac ? page.editing.key : '';
  const key = JSON.stringify(d) + '|' + (d.mac === page.selected) + '|' + editing;
  const cached = rowCache.get(d.mac);
  if (cached && cached.key === key) return cached.row;
  const row = rowOf(d);
  rowCache.set(d.mac, { key, row });
  return row;
}

function renderTable() {
  const shown = page.devices.filter(matchesFilter).sort(compare);
  const known = new Set(page.devices.map((d) => d.mac));
  for (const mac of rowCache.keys()) if (!known.has(mac)) rowCache.delete(mac);
  const focused = document.activeElement && document.activeElement.closest('tr[data-mac]');
  const focusMac = focused ? focused.dataset.mac : '';
  const body = $('device-rows');
  const rows = shown.map(cachedRow);
  rows.forEach((row, i) => {
    if (body.children[i] !== row) body.insertBefore(row, body.children[i] || null);
  });
  while (body.children.length > rows.length) body.lastElementChild.remove();
  $('no-devices').hidden = shown.length > 0;
  $('shown').textContent = shown.length + ' of ' + page.devices.length + ' devices';
  for (const th of document.querySelectorAll('#device-table th')) {
    th.setAttribute('aria-sort', th.dataset.key === page.sortKey ? (page.sortUp ? 'ascending' : 'descending') : 'none');
  }
  const editor = body.querySelector('input.inline-edit');
  if (editor) editor.focus();
  else if (focusMac && document.activeElement === document.body) {
    const row = body.querySelector('tr[data-mac="' + CSS.escape(focusMac) + '"]');
    if (row) row.focus();
  }
  if (!page.firstTable) {
    page.firstTable = true;
    document.documentElement.dataset.firstTableMs = String(Math.round(performance.now()));
  }
}

// A field of the detail panel as text; the last update also as its exact time; the
// recognised fields each with its evidence ("type TV, from mDNS ..."); the raw evidence as
// its JSON text, without what is empty.
function recognisedText(found) {
  const lines = Object.entries(found).filter(([, f]) => f && f.value).map(([k, f]) => k + ' ' + f.value + ', from ' + f.from);
  return lines.join('; ');
}

function evidenceText(evidence) {
  const kept = {};
  for (const [source, fields] of Object.entries(evidence)) {
    for (const [key, value] of Object.entries(fields)) {
      const empty = value === '' || value === null || (typeof value === 'object' && Object.keys(value).length === 0);
      if (!empty) (kept[source] = kept[source] || {})[key] = value;
    }
  }
  return JSON.stringify(kept);
}

function fieldText(key, value) {
  if (value === '' || value === null) return '–';
  if (key === 'names') return value.join(', ');
  if (key === 'recognised') return recognisedText(value) || '–';
  if (key === 'evidence') return evidenceText(value);
  if (key === 'last_update') return exactTime(value) + ', ' + ageText(value) + ' (' + value + ')';
  return String(value);
}

// The record's fields in words; the store's own names stay one switch away.
const FIELD_LABELS = {
  slot: 'Slot', mac: 'MAC address', ip: 'IP address', state: 'State', online: 'Online', access: 'Access',
  display_name: 'Name shown', type: 'Type shown', vendor: 'Vendor', is_private_mac: 'Private (random) MAC address',
  last_update: 'Last update', device_hua: 'Hardware user agent', device_dhcp_options: 'DHCP options asked for',
  device_dhcp_hostname: 'DHCP host name', device_dhcp_vendor: 'DHCP vendor class', device_hostname: 'Host name',
  device_mac_vendor: 'Vendor of the MAC address', display_name_custom: 'Your name for it',
  display_name_dpi: 'Name seen in its traffic', display_name_zentora: 'Name recognised', device_uuid: 'UUID',
  device_brand: 'Brand recognised', device_category: 'Category', device_model: 'Model recognised',
  device_os: 'Operating system', device_os_version: 'Operating system version', device_type_custom: 'Your type for it',
  device_type_dpi: 'Type seen in its traffic', device_type_zentora: 'Type recognised', display_model_custom: 'Your model',
  display_brand_custom: 'Your brand', fing_response_status: 'Recognition status',
  device_connection_interface: 'Connected through', is_tagged: 'VLAN tag', conn_ssid: 'Wi-Fi network (SSID)',
  device_mac: 'MAC address (record)', conn_ap_mac: 'Access point MAC address', timestamp: 'Record time',
  device_ip: 'IP address (record)', device_state: 'State (record)', allow_or_block: 'Allow or block (record)',
  device_link_rate: 'Link rate (Mbit/s)', upload_bw: 'Upload (kbit/s)', download_bw: 'Download (kbit/s)',
  device_signal_strength: 'Signal strength (dBm)', producer_id: 'Last reported by (producer)',
  label: 'Name shown (label)', label_source: 'Label from', names: 'Every name it has',
  recognised: 'Recognised, with its evidence', evidence: 'Evidence it gave',
};

function fieldLabel(key) {
  return $('raw-keys').checked ? key : (FIELD_LABELS[key] || key.replace(/_/g, ' '));
}

// What each edit box holds: the value shown now and where it came from; saving sends only
// what was changed from that.
const EDITS = {
  name: { box: 'custom-name', custom: 'display_name_custom',
    sources: [['display_name_zentora', 'recognised'], ['display_name_dpi', 'seen in its traffic'],
      ['device_dhcp_hostname', 'its DHCP host name'], ['device_hostname', 'its host name']], shown: 'display_name' },
  type: { box: 'custom-type', custom: 'device_type_custom',
    sources: [['device_type_zentora', 'recognised'], ['device_type_dpi', 'seen in its traffic']], shown: 'type' },
  model: { box: 'custom-model', custom: 'display_model_custom', sources: [['device_model', 'recognised']] },
  brand: { box: 'custom-brand', custom: 'display_brand_custom', sources: [['device_brand', 'recognised'],
    ['device_mac_vendor', 'vendor of its MAC address']] },
};

// The value a box starts with and the words for its origin.
function currentValue(d, edit) {
  if (d[edit.custom]) return { value: d[edit.custom], from: 'your own' };
  const shown = edit.shown ? d[edit.shown] : '';
  for (const [key, words] of edit.sources) {
    if (d[key] && (!shown || d[key] === shown)) return { value: d[key], from: words };
  }
  if (shown) return { value: shown, from: 'derived' };
  return { value: '', from: 'none yet' };
}

function renderDetail() {
  const panel = $('detail');
  const d = page.devices.find((x) => x.mac === page.selected);
  if (!d) {
    panel.hidden = true;
    return;
  }
  panel.hidden = false;
  $('detail-title').textContent = visibleText(d.label || d.mac);
  $('detail-sub').textContent = visibleText(d.mac + ' · ' + (d.ip || 'no IP') + ' · slot ' + d.slot + ' · ' +
    (d.online ? 'online' : 'offline') + (d.is_private_mac ? ' · private address' : ''));
  const record = d;
  const form = $('custom-form');
  if (!form.contains(document.activeElement)) {
    for (const edit of Object.values(EDITS)) {
      const box = $(edit.box);
      const now = currentValue(record, edit);
      box.value = now.value;
      box.dataset.initial = now.value;
      $(edit.box + '-from').textContent = visibleText(now.value ? 'now: ' + now.from : now.from);
    }
  }
  $('detail-access').checked = d.access !== 'block';
  $('detail-remove').disabled = d.online;
  $('remove-hint').textContent = d.online ? 'An online device cannot be removed.' : '';
  const fields = [];
  for (const [key, value] of Object.entries(record)) {
    fields.push(el('div', { className: 'field' }, el('dt', { text: fieldLabel(key), 'data-key': key, title: key }),
      el('dd', { text: fieldText(key, value) })));
  }
  $('detail-fields').replaceChildren(...fields);
  $('detail-fields').classList.toggle('raw', $('raw-keys').checked);
  renderDetailRules(d);
  renderDetailHistory(d);
}

// ------------------------------------------------------------------ time rules

function deviceName(mac) {
  const d = page.devices.find((x) => x.mac === mac);
  return d ? (d.display_name || mac) : mac + ' (not in the list)';
}

function ruleState(r) {
  if (r.blocking) return 'blocking';
  if (r.bonus_until) return 'bonus until ' + timeText(r.bonus_until);
  return r.kind === 'pause' ? 'ended' : 'idle';
}

function ruleWhen(r) {
  return r.kind === 'pause' ? 'until ' + timeText(r.until) : (r.days + ' ' + r.windows);
}

function renderDetailRules(d) {
  const mine = page.rules.filter((r) => r.devices.includes(d.mac));
  const items = mine.map((r) => el('li', { 'data-rule': r.name }, r.name + ': ' + ruleWhen(r) + ' · ' + ruleState(r)));
  if (!items.length) items.push(el('li', { className: 'empty', text: 'No time rule for this device.' }));
  $('detail-rules').replaceChildren(...items);
}

function renderRules() {
  const rows = page.rules.map((r) => el('tr', { 'data-rule': r.name, className: r.blocking ? 'blocked' : '' },
    el('td', { text: r.name }),
    el('td', { text: r.devices.map(deviceName).join(', ') }),
    el('td', { text: r.kind === 'pause' ? '–' : r.days }),
    el('td', { text: r.kind === 'pause' ? 'until ' + timeText(r.until) : r.windows }),
    el('td', { text: ruleState(r) }),
    el('td', {},
      r.kind === 'window' && r.blocking ? el('button', { type: 'button', className: 'quiet', 'data-bonus': r.name, text: 'Bonus' }) : null,
      el('button', { type: 'button', className: 'quiet', 'data-remove-rule': r.name, text: 'Remove' }))));
  $('rule-rows').replaceChildren(...rows);
  $('no-rules').hidden = rows.length > 0;
  const chooser = $('rule-devices');
  if (document.activeElement !== chooser) {
    const chosen = new Set(Array.from(chooser.selectedOptions).map((o) => o.value));
    chooser.replaceChildren(...page.devices.map((d) =>
      el('option', { value: d.mac, selected: chosen.has(d.mac), text: (d.display_name || d.mac) + ' (' + d.mac + ')' })));
  }
}

// A rule's answer in words.
function ruleMessage(result, done) {
  return result.ok ? done : (result.data.message || result.data.error || ('HTTP ' + result.status));
}

function wireRules() {
  $('pause-button').addEventListener('click', async () => {
    const minutes = Number($('pause-minutes').value);
    const result = await api.call('POST', '/api/v1/devices/' + encodeURIComponent(page.selected) + '/pause', { minutes });
    say(ruleMessage(result, 'Paused for ' + minutes + ' minutes (kivguard blocks it)'), !result.ok);
    await refresh();
  });
  $('rule-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const body = {
      name: $('rule-name').value.trim(),
      devices: Array.from($('rule-devices').selectedOptions).map((o) => o.value),
      windows: $('rule-windows').value.trim(),
      days: $('rule-days').value.trim(),
    };
    const result = await api.call('POST', '/api/v1/schedules', body);
    say(ruleMessage(result, 'Rule "' + body.name + '" added'), !result.ok);
    if (result.ok) $('rule-form').reset();
    await refresh();
  });
  $('rule-rows').addEventListener('click', async (e) => {
    const remove = e.target.closest('button[data-remove-rule]');
    const bonus = e.target.closest('button[data-bonus]');
    if (!remove && !bonus) return;
    const name = remove ? remove.dataset.removeRule : bonus.dataset.bonus;
    const result = remove
      ? await api.call('DELETE', '/api/v1/schedules/' + encodeURIComponent(name))
      : await api.call('POST', '/api/v1/schedules/' + encodeURIComponent(name) + '/bonus', {});
    say(ruleMessage(result, remove ? 'Rule "' + name + '" removed' : 'Rule "' + name + '" lifted until its window ends'),
      !result.ok);
    await refresh();
  });
}


// ------------------------------------------------------------------ history

// A household event in words: "New device: Pixel 8, 10.0.0.41".
function eventWords(e) {
  const name = e.label || e.mac || ('device #' + e.device);
  const at = e.ip ? ', ' + e.ip : '';
  switch (e.kind) {
    case 'new': return 'New device: ' + name + at;
    case 'online': return name + ' is online' + at;
    case 'offline': return name + ' went offline';
    case 'renamed': return 'Renamed: ' + name;
    case 'blocked': return name + ' is blocked';
    case 'allowed': return name + ' is allowed again';
    case 'removed': return name + ' was taken off the list (its history stays)';
    case 'forgotten': return name + ' was forgotten';
    case 'linked': return name + ' uses a new MAC address: ' + e.mac;
    case 'merged': return 'Merged into one device: ' + name;
    case 'split': return e.mac + ' is a device of its own now (split off by hand)';
    default: return name + ': ' + e.kind;
  }
}

const NOTICE_MS = 10000;
const MOST_NOTICES = 4;

// A notice at the bottom left for a household event, for a while. Like the message, it
// has no control: it lets every click through to the page under it, and the event stays
// in the list of recent events.
function notify(e) {
  const notice = el('div', { className: 'notice ' + e.kind, 'data-kind': e.kind, 'data-mac': e.mac },
    el('span', { text: eventWords(e) }));
  const box = $('notices');
  box.prepend(notice);
  while (box.children.length > MOST_NOTICES) box.lastElementChild.remove();
  setTimeout(() => notice.remove(), NOTICE_MS);
}

function macsText(h) {
  return h.macs.map((m) => m.mac).join(', ');
}

function historyName(h) {
  return (h.label || (h.macs[0] && h.macs[0].mac) || '') + ' (#' + h.id + ')';
}

function renderSeenBefore() {
  const seen = page.history.filter((h) => h.slot === null).sort((a, b) => b.last_seen - a.last_seen);
  const rows = seen.map((h) => el('tr', { 'data-device': String(h.id) },
    el('td', { className: 'name', text: h.label || '–' }),
    el('td', { text: h.type || '–' }),
    el('td', { text: h.vendor || '–' }),
    el('td', { text: timeText(h.last_seen), title: h.last_seen ? exactTime(h.last_seen) : null }),
    el('td', { className: 'macs', text: macsText(h) }),
    el('td', {}, el('button', { type: 'button', className: 'quiet', 'data-forget': String(h.id), text: 'Forget',
      'aria-label': 'Forget ' + (h.label || macsText(h)) }))));
  $('seen-rows').replaceChildren(...rows);
  $('no-seen').hidden = rows.length > 0;
}

function renderEvents() {
  const items = page.householdEvents.slice().reverse().map((e) => el('li', { 'data-kind': e.kind },
    el('time', { text: timeText(e.time), title: exactTime(e.time) }), eventWords(e)));
  $('event-list').replaceChildren(...items);
  $('no-events').hidden = items.length > 0;
}

// The history's device of a device in the list: the one that has its MAC.
function historyOf(d) {
  return page.history.find((h) => h.macs.some((m) => m.mac === d.mac));
}

function sessionText(s) {
  const ips = s.ips && s.ips.length ? ' · ' + s.ips.join(', ') : '';
  return exactTime(s.start) + ' – ' + (s.end ? exactTime(s.end) : 'online now') + (s.iface ? ' · ' + s.iface : '') + ips;
}

// The device of the detail panel as GET /api/v1/history/ID gives it (with its sessions,
// which the list leaves out); read again when the list is.
let historyDetail = null;
let historyDetailLoading = null;

async function loadHistoryDetail(id) {
  if (historyDetailLoading === id) return;
  historyDetailLoading = id;
  try {
    const one = await api.call('GET', '/api/v1/history/' + id);
    historyDetail = one.ok ? one.data : { id: id, macs: [], sessions: [] };
  } finally {
    historyDetailLoading = null;
  }
  renderDetail();
}

function macSlotText(m) {
  if (m.slot === null || m.slot === undefined) return ' · no slot';
  return ' · slot ' + m.slot + (m.online ? ' (online)' : ' (offline)');
}

function renderDetailHistory(d) {
  const h = historyOf(d);
  $('detail-history').hidden = !h;
  if (!h) return;
  $('detail-history').dataset.device = String(h.id);
  $('history-facts').textContent = visibleText('Device #' + h.id + ' · first seen ' + timeText(h.first_seen) +
    ' · last seen ' + timeText(h.last_seen) + ' · last change ' + timeText(h.last_change));
  const macs = h.macs.map((m) => el('li', { 'data-mac': m.mac }, el('span', { className: 'mac', text: m.mac }),
    ' seen ' + timeText(m.first_seen) + ' to ' + timeText(m.last_seen) + macSlotText(m),
    h.macs.length > 1 ? el('button', { type: 'button', className: 'quiet', 'data-split': m.mac, text: 'Split off',
      'aria-label': 'Split ' + m.mac + ' off this device' }) : null));
  $('detail-macs').replaceChildren(...macs);
  const full = historyDetail && historyDetail.id === h.id ? historyDetail : null;
  if (!full) loadHistoryDetail(h.id);
  const sessions = full ? full.sessions.map((s) => el('li', { text: sessionText(s) })) : [];
  if (!full) sessions.push(el('li', { className: 'empty', text: 'Reading its sessions…' }));
  else if (!sessions.length) sessions.push(el('li', { className: 'empty', text: 'No session recorded.' }));
  $('detail-sessions').replaceChildren(...sessions);
  const chooser = $('merge-with');
  if (document.activeElement !== chooser) {
    const others = page.history.filter((x) => x.id !== h.id);
    chooser.replaceChildren(el('option', { value: '', text: 'choose a device' }),
      ...others.map((x) => el('option', { value: String(x.id), text: historyName(x) })));
  }
  $('merge-button').disabled = chooser.options.length < 2;
}

let historyLoading = null;
let historyAgain = false;

// Reads the history's devices and the recent events again; an event that arrives while a
// read runs starts one more read after it, as refresh() does.
async function refreshHistory() {
  if (historyLoading) {
    historyAgain = true;
    return historyLoading;
  }
  historyLoading = (async () => {
    do {
      historyAgain = false;
      const [devices, events] = await Promise.all([api.call('GET', '/api/v1/history'),
        api.call('GET', '/api/v1/household-events?max=100')]);
      if (devices.ok) page.history = devices.data;
      historyDetail = null;  // its sessions too may have changed
      if (events.ok) page.householdEvents = events.data.events;
      renderSeenBefore();
      renderEvents();
      renderDetail();
    } while (historyAgain);
  })();
  try {
    await historyLoading;
  } finally {
    historyLoading = null;
  }
}

async function historyChange(method, path, body, done) {
  const result = await api.call(method, path, body);
  say(result.ok ? done : describe(result), !result.ok);
  await refreshHistory();
  return result;
}

function wireHistory() {
  $('seen-rows').addEventListener('click', async (e) => {
    const forget = e.target.closest('button[data-forget]');
    if (!forget) return;
    const h = page.history.find((x) => String(x.id) === forget.dataset.forget);
    await historyChange('DELETE', '/api/v1/history/' + forget.dataset.forget, undefined,
      'Forgot ' + (h ? historyName(h) : 'the device'));
  });
  $('detail-macs').addEventListener('click', async (e) => {
    const split = e.target.closest('button[data-split]');
    if (!split) return;
    const id = $('detail-history').dataset.device;
    await historyChange('POST', '/api/v1/history/' + id + '/split', { mac: split.dataset.split },
      split.dataset.split + ' is a device of its own now');
  });
  $('merge-button').addEventListener('click', async () => {
    const other = $('merge-with').value;
    if (!other) {
      say('Choose the device that is the same one.');
      return;
    }
    const id = $('detail-history').dataset.device;
    await historyChange('POST', '/api/v1/history/' + id + '/merge', { other: '#' + other }, 'Merged into one device');
  });
  $('forget-button').addEventListener('click', async () => {
    const id = $('detail-history').dataset.device;
    await historyChange('DELETE', '/api/v1/history/' + id, undefined, 'Forgot its history');
  });
}

function renderAll() {
  renderCounts();
  renderSlots();
  renderTable();
  renderDetail();
  renderRules();
  $('acl').checked = page.acl;
}

// ------------------------------------------------------------------ loading

let loading = null;
let loadAgain = false;

// Reads the list, the summary and the ACL switch; a change that arrives while a read runs
// starts one more read after it, so the page always ends on the newest state.
async function refresh() {
  if (loading) {
    loadAgain = true;
    return loading;
  }
  loading = (async () => {
    do {
      loadAgain = false;
      const [devices, summary, acl, rules] = await Promise.all([api.call('GET', '/api/v1/devices'),
        api.call('GET', '/api/v1/summary'), api.call('GET', '/api/v1/acl'), api.call('GET', '/api/v1/schedules')]);
      if (!devices.ok) return;
      page.devices = devices.data;
      page.rules = rules.ok ? rules.data.rules : page.rules;
      page.summary = summary.ok ? summary.data : page.summary;
      page.acl = acl.ok ? acl.data.acl : page.acl;
      renderAll();
    } while (loadAgain);
  })();
  try {
    await loading;
  } finally {
    loading = null;
  }
}

function follow() {
  if (page.events) page.events.close();
  const events = new EventSource('/api/v1/events');
  page.events = events;
  const live = $('live');
  const onChange = () => refresh();
  events.addEventListener('hello', onChange);   // read everything once the stream is open
  events.addEventListener('resumed', onChange);
  events.addEventListener('change', onChange);
  events.addEventListener('lost', onChange);
  events.addEventListener('hello', () => refreshHistory());
  events.addEventListener('resumed', () => refreshHistory());
  events.addEventListener('lost', () => refreshHistory());
  events.addEventListener('household', (message) => {
    let e;
    try {
      e = JSON.parse(message.data);
    } catch (error) {
      return;
    }
    notify(e);
    refreshHistory();
  });
  events.addEventListener('open', () => { live.textContent = 'live'; live.className = 'live on'; });
  events.addEventListener('error', async () => {
    live.textContent = 'reconnecting…';
    live.className = 'live off';
    if (events.readyState === EventSource.CLOSED) {
      const session = await api.call('GET', '/api/v1/session');
      if (session.ok && !session.data.logged_in) showLogin('Your session ended; log in again.');
      else setTimeout(() => { if (page.events === events) follow(); }, 2000);
    }
  });
}

async function loadTypes() {
  const types = await api.call('GET', '/api/v1/types');
  if (!types.ok) return;
  const names = new Set(types.data.types.map((t) => t.type_name));
  $('type-names').replaceChildren(...[...names].map((name) => el('option', { value: name })));
}

// ------------------------------------------------------------------ views

function showLogin(text) {
  if (page.events) {
    page.events.close();
    page.events = null;
  }
  $('devices-view').hidden = true;
  $('detail').hidden = true;
  $('top-tools').hidden = true;
  $('login-view').hidden = false;
  $('login-error').textContent = text || '';
  $('password').focus();
}

function showDevices() {
  $('login-view').hidden = true;
  $('devices-view').hidden = false;
  $('top-tools').hidden = false;
  follow();
  loadTypes();
}

// ------------------------------------------------------------------ actions

async function saveInline(mac, key, value) {
  page.editing = null;
  const result = await api.call('PATCH', '/api/v1/devices/' + encodeURIComponent(mac), { [key]: value });
  say(describe(result), !result.ok);
  await refresh();
  const row = document.querySelector('tr[data-mac="' + CSS.escape(mac) + '"]');
  if (row) row.focus();
}

async function setAccess(mac, allowed) {
  const result = await api.call('PUT', '/api/v1/devices/' + encodeURIComponent(mac) + '/access',
    { access: allowed ? 'allow' : 'block' });
  say(describe(result), !result.ok);
  await refresh();
}

function select(mac) {
  page.selected = mac;
  renderAll();
  if (mac) $('detail').focus();
}

function wire() {
  $('login-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    let result = await api.call('POST', '/api/v1/login', { password: $('password').value });
    // Another login is being checked: try again shortly, a few times.
    for (let tries = 0; result.status === 503 && tries < 4; ++tries) {
      await new Promise((done) => setTimeout(done, 700));
      result = await api.call('POST', '/api/v1/login', { password: $('password').value });
    }
    $('password').value = '';
    if (!result.ok) {
      $('login-error').textContent = result.data.error || 'log in failed';
      return;
    }
    api.csrf = result.data.csrf;
    showDevices();
  });

  $('logout').addEventListener('click', async () => {
    await api.call('POST', '/api/v1/logout');
    api.csrf = '';
    showLogin('Logged out.');
  });

  $('acl').addEventListener('change', async (e) => {
    const result = await api.call('PUT', '/api/v1/acl', { acl: e.target.checked });
    say(describe(result), !result.ok);
    await refresh();
  });

  $('filter-state').addEventListener('change', renderTable);
  $('filter-text').addEventListener('input', renderTable);

  for (const th of document.querySelectorAll('#device-table th')) {
    th.querySelector('button').addEventListener('click', () => {
      const key = th.dataset.key;
      page.sortUp = page.sortKey === key ? !page.sortUp : true;
      page.sortKey = key;
      renderTable();
    });
  }

  const rows = $('device-rows');
  rows.addEventListener('click', (e) => {
    const edit = e.target.closest('button[data-edit]');
    const row = e.target.closest('tr[data-mac]');
    if (!row) return;
    if (edit) {
      page.editing = { mac: row.dataset.mac, key: edit.dataset.edit };
      renderTable();
      return;
    }
    if (e.target.closest('label.switch')) return;
    select(row.dataset.mac);
  });
  rows.addEventListener('change', (e) => {
    const box = e.target.closest('input[data-access]');
    if (box) setAccess(box.dataset.access, box.checked);
  });
  rows.addEventListener('keydown', (e) => {
    const row = e.target.closest('tr[data-mac]');
    if (!row || e.target !== row) return;
    if (e.key === 'Enter') { e.preventDefault(); select(row.dataset.mac); }
    if (e.key === 'ArrowDown' && row.nextElementSibling) { e.preventDefault(); row.nextElementSibling.focus(); }
    if (e.key === 'ArrowUp' && row.previousElementSibling) { e.preventDefault(); row.previousElementSibling.focus(); }
  });

  $('slot-grid').addEventListener('click', (e) => {
    const cell = e.target.closest('[data-mac]');
    if (cell) select(cell.dataset.mac);
  });

  $('detail').tabIndex = -1;
  $('detail-close').addEventListener('click', () => select(''));
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && page.selected && !page.editing) {
      const mac = page.selected;
      select('');
      const row = document.querySelector('tr[data-mac="' + CSS.escape(mac) + '"]');
      if (row) row.focus();
    }
  });

  $('custom-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const d = page.devices.find((x) => x.mac === page.selected);
    if (!d) return;
    const changes = {};
    for (const [key, edit] of Object.entries(EDITS)) {
      const box = $(edit.box);
      if (box.value !== box.dataset.initial) changes[key] = box.value;
    }
    if (Object.keys(changes).length === 0) {
      say('Nothing changed.');
      return;
    }
    document.activeElement.blur();
    const result = await api.call('PATCH', '/api/v1/devices/' + encodeURIComponent(d.mac), changes);
    say(describe(result), !result.ok);
    await refresh();
  });

  $('raw-keys').addEventListener('change', renderDetail);

  $('detail-access').addEventListener('change', (e) => setAccess(page.selected, e.target.checked));

  $('detail-remove').addEventListener('click', async () => {
    const mac = page.selected;
    const result = await api.call('DELETE', '/api/v1/devices/' + encodeURIComponent(mac));
    say(describe(result), !result.ok);
    if (result.ok) page.selected = '';
    await refresh();
  });
}

async function start() {
  wire();
  wireRules();
  wireHistory();
  const session = await api.call('GET', '/api/v1/session');
  if (session.ok && session.data.logged_in) {
    api.csrf = session.data.csrf;
    showDevices();
  } else {
    showLogin('');
  }
}

document.addEventListener('DOMContentLoaded', start);
