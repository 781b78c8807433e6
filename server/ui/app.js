// The firmware page: a plain Redfish client. Everything it does goes through
// the same API any other Redfish client uses; nothing here is page-specific on
// the server.
//
// Safety rules kept throughout:
// - the session token lives in sessionStorage and travels as X-Auth-Token;
//   no cookies are ever used (fetch runs with credentials: 'omit'), so another
//   site cannot make the browser act on the manager's behalf;
// - every text that comes from the chassis, a package or a task is inserted
//   with textContent, never parsed as HTML;
// - no inline script or style: the page runs under a strict CSP.
'use strict';

(() => {
  const ROOT = '/redfish/v1';
  const UPDATE_SERVICE = ROOT + '/UpdateService';
  const INVENTORY = UPDATE_SERVICE + '/FirmwareInventory';
  const SESSIONS = ROOT + '/SessionService/Sessions';
  const TASKS = ROOT + '/TaskService/Tasks';
  const DEFAULT_CHECK = UPDATE_SERVICE + '/Actions/Oem/ZokfwUpdateService.CheckPackage';
  const DEFAULT_SIMPLE = UPDATE_SERVICE + '/Actions/UpdateService.SimpleUpdate';
  const DEFAULT_UPLOAD = UPDATE_SERVICE + '/upload';
  const POLL_MS = 1000;
  const STATUS_POLL_MS = 2000;

  const KEY = {
    token: 'zokfw.token',
    session: 'zokfw.session',
    task: 'zokfw.task',
    view: 'zokfw.view',
  };
  const store = window.sessionStorage;
  const $ = (id) => document.getElementById(id);

  // --- HTTP -----------------------------------------------------------------

  class ApiError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  function errorText(res, data) {
    const e = data && data.error;
    if (e) {
      const infos = Array.isArray(e['@Message.ExtendedInfo']) ? e['@Message.ExtendedInfo'] : [];
      // A general message points at its Resolution, which holds the words
      // that matter ("the package was refused: ...").
      const msgs = infos.filter((i) => i && typeof i.Message === 'string' && i.Message)
        .map((i) => (typeof i.Resolution === 'string' && i.Resolution
          ? `${i.Message}\n${i.Resolution}` : i.Message));
      if (msgs.length) return msgs.join('\n');
      if (typeof e.message === 'string' && e.message) return e.message;
    }
    return `The manager answered ${res.status} ${res.statusText}`.trim();
  }

  // Paths from headers or bodies are reduced to a same-origin path, so that a
  // Location naming another host can never make the page send the token there.
  function localPath(ref) {
    if (typeof ref !== 'string' || !ref) return null;
    const u = new URL(ref, window.location.href);
    if (u.origin !== window.location.origin) return null;
    return u.pathname;
  }

  async function api(method, path, opts = {}) {
    const headers = { Accept: 'application/json' };
    const token = store.getItem(KEY.token);
    if (opts.auth !== false && token) headers['X-Auth-Token'] = token;
    let body;
    if (opts.json !== undefined) {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(opts.json);
    } else if (opts.form) {
      body = opts.form; // the browser writes the multipart boundary itself
    }
    let res;
    try {
      res = await fetch(path, {
        method, headers, body, credentials: 'omit', cache: 'no-store', redirect: 'error',
      });
    } catch (err) {
      throw new ApiError(0, 'The manager cannot be reached. Check the network and try again.');
    }
    const text = await res.text();
    let data = null;
    if (text) {
      try { data = JSON.parse(text); } catch (err) { data = null; }
    }
    if (res.status === 401 && opts.auth !== false) sessionLost();
    if (!res.ok) throw new ApiError(res.status, errorText(res, data));
    return { status: res.status, headers: res.headers, data: data || {} };
  }

  // --- Small DOM helpers ------------------------------------------------------

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function cell(label, content, cls) {
    const td = el('td', cls);
    td.setAttribute('data-label', label);
    if (content instanceof Node) td.append(content);
    else if (content !== undefined && content !== null) td.textContent = String(content);
    return td;
  }

  function tags(list) {
    const span = el('span');
    if (!Array.isArray(list) || list.length === 0) {
      span.append(el('span', 'muted', 'none'));
      return span;
    }
    for (const r of list) span.append(el('span', 'tag', r));
    return span;
  }

  function setText(id, text) { $(id).textContent = text === undefined || text === null ? '–' : String(text); }

  function notice(text, kind) {
    const n = $('notice');
    if (!text) { n.hidden = true; n.textContent = ''; return; }
    n.textContent = text;
    n.className = kind === 'info' ? 'notice info' : 'notice';
    n.hidden = false;
  }

  async function busy(button, work) {
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
    try {
      return await work();
    } catch (err) {
      notice(err.message || String(err));
      return undefined;
    } finally {
      button.disabled = false;
      button.removeAttribute('aria-busy');
    }
  }

  function duration(ms) {
    if (!Number.isFinite(ms) || ms < 0) ms = 0;
    const s = Math.floor(ms / 1000);
    const m = Math.floor(s / 60);
    const h = Math.floor(m / 60);
    const ss = String(s % 60).padStart(2, '0');
    if (h) return `${h} h ${String(m % 60).padStart(2, '0')} min ${ss} s`;
    if (m) return `${m} min ${ss} s`;
    return `${s} s`;
  }

  function elapsed(start, end) {
    const a = Date.parse(start);
    if (!Number.isFinite(a)) return '–';
    const b = end ? Date.parse(end) : Date.now();
    return duration((Number.isFinite(b) ? b : Date.now()) - a);
  }

  // --- Session ----------------------------------------------------------------

  let session = null;       // the Session resource of the signed-in user
  let updateService = null; // the UpdateService resource, for action targets and status

  function isAdmin() {
    return !!session && Array.isArray(session.Roles) && session.Roles.includes('Administrator');
  }

  function roleText() {
    if (!session || !Array.isArray(session.Roles) || session.Roles.length === 0) return 'no role';
    return session.Roles.join(', ');
  }

  function clearSession() {
    store.removeItem(KEY.token);
    store.removeItem(KEY.session);
    session = null;
    stopTimers();
  }

  let lostOnce = false;
  function sessionLost() {
    if (!store.getItem(KEY.token) || lostOnce) return;
    lostOnce = true;
    clearSession();
    showLogin();
    notice('Your session has ended. Please log in again.');
  }

  async function login(user, password) {
    const r = await api('POST', SESSIONS, { json: { UserName: user, Password: password }, auth: false });
    const token = r.headers.get('X-Auth-Token');
    const where = localPath(r.headers.get('Location')) || localPath(r.data['@odata.id']);
    if (!token || !where) throw new ApiError(r.status, 'The manager did not open a session.');
    store.setItem(KEY.token, token);
    store.setItem(KEY.session, where);
    session = r.data;
    lostOnce = false;
    await enterApp();
  }

  async function logout() {
    const where = store.getItem(KEY.session);
    if (where) {
      try { await api('DELETE', where); } catch (err) { /* the session may be gone already */ }
    }
    clearSession();
    store.removeItem(KEY.task);
    showLogin();
    notice('You are logged out.', 'info');
  }

  function showLogin() {
    $('app-view').hidden = true;
    $('who').hidden = true;
    $('login-view').hidden = false;
    $('login-pass').value = '';
    $('login-user').focus();
  }

  async function enterApp() {
    $('login-view').hidden = true;
    $('who').hidden = false;
    setText('who-name', session.UserName || '');
    setText('who-role', roleText());
    const admin = isAdmin();
    $('pkg-readonly').hidden = admin;
    $('pkg-form').hidden = !admin;
    // Nothing of an earlier user's work stays on screen for the next one.
    checked = null;
    taskUri = null;
    lastTask = null;
    $('check-result').hidden = true;
    $('task-view').hidden = true;
    $('app-view').hidden = false;
    showView(store.getItem(KEY.view) || 'inventory-view');
    try {
      updateService = (await api('GET', UPDATE_SERVICE)).data;
    } catch (err) {
      notice(err.message);
    }
    await Promise.all([loadInventory(), resumeTask()]);
  }

  async function start() {
    const token = store.getItem(KEY.token);
    const where = store.getItem(KEY.session);
    if (!token || !where) { showLogin(); return; }
    try {
      session = (await api('GET', where)).data;
    } catch (err) {
      if (err.status !== 401) notice(err.message);
      clearSession();
      showLogin();
      return;
    }
    await enterApp();
  }

  // --- Views ------------------------------------------------------------------

  let statusTimer = null;

  function showView(id) {
    if (!$(id) || !$(id).classList.contains('view')) id = 'inventory-view';
    for (const tab of document.querySelectorAll('.tab')) {
      const on = tab.dataset.view === id;
      $(tab.dataset.view).hidden = !on;
      if (on) tab.setAttribute('aria-current', 'page');
      else tab.removeAttribute('aria-current');
    }
    store.setItem(KEY.view, id);
    clearInterval(statusTimer);
    statusTimer = null;
    if (id === 'status-view') {
      loadStatus();
      statusTimer = setInterval(loadStatus, STATUS_POLL_MS);
    }
  }

  // --- Inventory --------------------------------------------------------------

  let inventory = [];
  let sortKey = 'fqdd';
  let sortDir = 1;

  function inventoryRow(r) {
    const oem = (r.Oem && r.Oem.Zokfw) || {};
    return {
      uri: r['@odata.id'],
      fqdd: oem.FQDD || r.Id || '',
      name: r.Name || '',
      version: r.Version || '',
      type: oem.Type || '',
      req: Array.isArray(oem.Requirements) ? oem.Requirements : [],
      index: oem.Index,
      updateable: r.Updateable !== false,
    };
  }

  async function loadInventory() {
    try {
      const coll = (await api('GET', INVENTORY)).data;
      const members = Array.isArray(coll.Members) ? coll.Members : [];
      const items = await Promise.all(members
        .map((m) => localPath(m && m['@odata.id']))
        .filter((p) => p)
        .map((p) => api('GET', p).then((r) => r.data)));
      inventory = items.map(inventoryRow);
      renderInventory();
    } catch (err) {
      if (err.status !== 401) notice(err.message);
    }
  }

  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

  function sortValue(row, key) {
    return key === 'req' ? row.req.join(' ') : String(row[key]);
  }

  function renderInventory() {
    const q = $('inv-filter').value.trim().toLowerCase();
    const rows = inventory.filter((r) => !q ||
      [r.fqdd, r.name, r.version, r.type, r.req.join(' ')].join('\u0000').toLowerCase().includes(q));
    rows.sort((a, b) => sortDir * collator.compare(sortValue(a, sortKey), sortValue(b, sortKey)));
    const body = $('inv-body');
    body.replaceChildren();
    for (const r of rows) {
      const tr = el('tr');
      tr.append(cell('FQDD', r.fqdd), cell('Name', r.name), cell('Installed version', r.version),
        cell('Type', r.type), cell('Requirements', tags(r.req)));
      body.append(tr);
    }
    if (rows.length === 0) {
      const tr = el('tr');
      const td = cell('', inventory.length ? 'No component matches the filter.' : 'No components.', 'muted');
      td.colSpan = 5;
      tr.append(td);
      body.append(tr);
    }
    $('inv-count').textContent = q
      ? `${rows.length} of ${inventory.length} components match.`
      : `${inventory.length} components.`;
    for (const th of document.querySelectorAll('#inv-table th[data-key]')) {
      if (th.dataset.key === sortKey) th.setAttribute('aria-sort', sortDir > 0 ? 'ascending' : 'descending');
      else th.removeAttribute('aria-sort');
    }
  }

  function inventoryUri(fqdd, index) {
    const hit = inventory.find((r) => r.fqdd === fqdd) ||
      inventory.find((r) => Number.isInteger(index) && r.index === index);
    return (hit && localPath(hit.uri)) || `${INVENTORY}/${encodeURIComponent(fqdd)}`;
  }

  // --- Package check ------------------------------------------------------------

  let checked = null; // {source, url, user, pass, file, result}

  function actionTarget(kind) {
    const a = (updateService && updateService.Actions) || {};
    if (kind === 'check') {
      const oem = a.Oem || {};
      const act = oem['#ZokfwUpdateService.CheckPackage'];
      return localPath(act && act.target) || DEFAULT_CHECK;
    }
    if (kind === 'simple') {
      const act = a['#UpdateService.SimpleUpdate'];
      return localPath(act && act.target) || DEFAULT_SIMPLE;
    }
    return localPath(updateService && updateService.MultipartHttpPushUri) || DEFAULT_UPLOAD;
  }

  function sourceChoice() {
    return $('src-file').checked ? 'file' : 'url';
  }

  function showSourceFields() {
    const file = sourceChoice() === 'file';
    $('src-url-fields').hidden = file;
    $('src-file-fields').hidden = !file;
  }

  async function checkPackage() {
    notice('');
    const src = sourceChoice();
    const req = { source: src };
    let r;
    if (src === 'url') {
      req.url = $('pkg-url').value.trim();
      req.user = $('pkg-user').value;
      req.pass = $('pkg-pass').value;
      if (!req.url) { notice('Enter the address of the package.'); $('pkg-url').focus(); return; }
      const body = { ImageURI: req.url };
      if (req.user) body.Username = req.user;
      if (req.pass) body.Password = req.pass;
      r = await api('POST', actionTarget('check'), { json: body });
    } else {
      req.file = $('pkg-file').files[0];
      if (!req.file) { notice('Choose the package file first.'); $('pkg-file').focus(); return; }
      const form = new FormData();
      form.append('UpdateFile', req.file, req.file.name);
      r = await api('POST', actionTarget('check'), { form });
    }
    req.result = r.data;
    checked = req;
    renderCheck(r.data);
  }

  const SIGNATURE_WORDS = {
    valid: 'Signed; the signature is valid and its key is trusted by this chassis.',
    unsigned: 'Not signed.',
    untrusted: 'Signed by a key this chassis does not trust.',
    revoked: 'Signed by a key that was revoked on this chassis.',
    refused: 'Refused: not signed by a key this chassis trusts, nor a chassis package.',
    unknown: 'Not known for this kind of package.',
  };

  // Applicable first, then force-only, then the rest.
  function rank(c) { return c.Applicable ? (c.ForceOnly ? 1 : 2) : 0; }

  function renderCheck(res) {
    const pkg = res.Package || {};
    setText('pkg-name', pkg.Name);
    setText('pkg-format', pkg.Format);
    setText('pkg-version', pkg.Version || 'not stated');
    const sig = typeof pkg.Signature === 'string' ? pkg.Signature : 'unknown';
    const sigDd = $('pkg-signature');
    sigDd.textContent = SIGNATURE_WORDS[sig] || sig;
    sigDd.className = 'sig-' + (SIGNATURE_WORDS[sig] ? sig : 'unknown');
    setText('pkg-key', pkg.SigningKey || 'none');

    // The pre-flight's verdict: whether an update of this package would
    // start now, and what would stop it.
    const pf = res.Preflight || null;
    const verdict = $('check-verdict');
    const reasons = $('check-reasons');
    reasons.replaceChildren();
    if (pf) {
      const go = pf.Verdict === 'go';
      verdict.textContent = go ? 'Go: nothing stops an update of this package now.'
        : 'No-go: an update of this package would not start now.';
      verdict.className = go ? 'verdict-go' : 'verdict-no-go';
      const detail = pf.Signature && pf.Signature.Detail;
      if (!go && !pkg.Format && detail) reasons.append(el('li', '', detail));
      for (const why of Array.isArray(pf.Reasons) ? pf.Reasons : []) reasons.append(el('li', '', why));
      for (const note of Array.isArray(pf.Notes) ? pf.Notes : []) reasons.append(el('li', 'muted', note));
    } else {
      verdict.textContent = 'No pre-flight report.';
      verdict.className = 'muted';
    }

    // What the package can update first; the rest below, with the reason.
    const comps = (Array.isArray(res.Components) ? res.Components : [])
      .map((c, i) => [c, i])
      .sort((a, b) => rank(b[0]) - rank(a[0]) || a[1] - b[1])
      .map(([c]) => c);
    const body = $('check-body');
    body.replaceChildren();
    let applicable = 0;
    comps.forEach((c, i) => {
      const tr = el('tr', c.Applicable ? '' : 'not-applicable');
      const box = el('input');
      box.type = 'checkbox';
      box.id = `pick-${i}`;
      box.className = 'pick';
      box.dataset.fqdd = c.FQDD || '';
      if (Number.isInteger(c.Index)) box.dataset.index = String(c.Index);
      // A force-only component applies, but only Force sends it.
      box.dataset.applicable = c.Applicable && !c.ForceOnly ? 'yes' : 'no';
      // Force makes a same or older version installable, not a component
      // the package holds nothing for.
      if (c.PackageVersion) box.dataset.forceable = 'yes';
      box.checked = !!c.Applicable && !c.ForceOnly;
      const lab = el('label', 'sr-only', `Update ${c.FQDD || c.Name || 'component'}`);
      lab.htmlFor = box.id;
      const pick = el('span');
      pick.append(box, lab);
      const versions = el('span');
      versions.append(el('span', '', c.InstalledVersion || '–'), ' → ',
        el('strong', '', c.PackageVersion || '–'));
      const applies = el('span');
      if (c.Applicable && c.ForceOnly) {
        applies.append(el('span', 'force', 'Only with Force'));
        if (c.Reason) applies.append(el('span', 'reason', c.Reason));
      } else if (c.Applicable) {
        applicable += 1;
        applies.append(el('span', 'yes', 'Yes'));
        if (c.Verdict === 'no-go' && Array.isArray(c.VerdictReasons) && c.VerdictReasons.length) {
          applies.append(el('span', 'reason', 'Would not start now: ' + c.VerdictReasons.join('; ')));
        }
      } else {
        applies.append(el('span', 'no', 'No'));
        if (c.Reason) applies.append(el('span', 'reason', c.Reason));
      }
      tr.append(cell('Select', pick), cell('FQDD', c.FQDD), cell('Name', c.Name),
        cell('Installed → package', versions), cell('Requirements', tags(c.Requirements)),
        cell('Applies?', applies));
      body.append(tr);
    });
    $('check-summary').textContent = applicable
      ? `${applicable} of ${comps.length} components can be updated from this package.`
      : `None of the ${comps.length} components can be updated from this package.`;
    $('update-controls').hidden = !isAdmin();
    applyForce();
    $('check-result').hidden = false;
  }

  function applyForce() {
    const force = $('opt-force').checked;
    let choosable = 0;
    for (const box of document.querySelectorAll('#check-body input.pick')) {
      const ok = box.dataset.applicable === 'yes' || (force && box.dataset.forceable === 'yes');
      box.disabled = !ok;
      if (!ok) box.checked = false;
      if (ok) choosable += 1;
    }
    $('update-start').disabled = choosable === 0;
  }

  // --- Update -------------------------------------------------------------------

  async function startUpdate() {
    notice('');
    if (!checked) { notice('Check a package first.'); return; }
    const force = $('opt-force').checked;
    const override = $('opt-power').checked;
    let targets = [];
    if ($('scope-picked').checked) {
      const picked = [...document.querySelectorAll('#check-body input.pick:checked')];
      if (picked.length === 0) { notice('Tick at least one component, or choose “All applicable components”.'); return; }
      targets = picked.map((b) => ({
        '@odata.id': inventoryUri(b.dataset.fqdd, b.dataset.index === undefined ? undefined : Number(b.dataset.index)),
      }));
    }
    const params = { ForceUpdate: force, Oem: { Zokfw: { OverridePower: override } } };
    if (targets.length) params.Targets = targets.map((t) => t['@odata.id']);
    let r;
    if (checked.source === 'url') {
      const body = Object.assign({ ImageURI: checked.url }, params);
      if (checked.user) body.Username = checked.user;
      if (checked.pass) body.Password = checked.pass;
      r = await api('POST', actionTarget('simple'), { json: body });
    } else {
      const form = new FormData();
      // A part with its own JSON type, as multipart push clients send it.
      form.append('UpdateParameters',
        new Blob([JSON.stringify(params)], { type: 'application/json' }), 'UpdateParameters.json');
      form.append('UpdateFile', checked.file, checked.file.name);
      r = await api('POST', actionTarget('upload'), { form });
    }
    const monitor = localPath(r.headers.get('Location')) || localPath(r.data.TaskMonitor);
    let taskUri = localPath(r.data['@odata.id']);
    if (!taskUri && monitor) taskUri = `${TASKS}/${encodeURIComponent(monitor.split('/').pop())}`;
    if (!taskUri) throw new ApiError(r.status, 'The manager accepted the update but named no task.');
    store.setItem(KEY.task, taskUri);
    $('check-result').hidden = true;
    followTask(taskUri, r.data);
  }

  // --- Task progress ------------------------------------------------------------

  const FINAL = new Set(['Completed', 'Exception', 'Killed', 'Cancelled', 'Interrupted']);
  let taskTimer = null;
  let taskUri = null;
  let lastTask = null;

  // How far along a component is, from the step the shared status block shows.
  function stepPercent(c) {
    if (c.State === 'Completed' || c.Result === 'updated') return 100;
    const step = String(c.Step || '').toLowerCase().replace(/[-_]/g, ' ');
    if (step.startsWith('download')) return 15;
    if (step.startsWith('prepar')) return 35;
    if (step.startsWith('in progress')) return 65;
    if (step === 'complete' || step === 'done') return 100;
    return c.State === 'Running' ? 5 : 0;
  }

  function componentResult(c) {
    const span = el('span');
    if (c.Result === 'updated') {
      span.append(el('span', 'state-done', 'Updated'));
    } else if (c.Result === 'failed' || c.State === 'Exception') {
      span.append(el('span', 'state-failed', 'Failed'));
      span.append(el('span', 'reason', c.Reason || 'No reason was given.'));
    } else if (c.State === 'Running') {
      span.append(el('span', 'state-running', 'Running'));
    } else {
      span.append(el('span', 'muted', 'Waiting'));
    }
    return span;
  }

  function taskStateWords(t) {
    const comps = (t.Oem && t.Oem.Zokfw && Array.isArray(t.Oem.Zokfw.Components)) ? t.Oem.Zokfw.Components : [];
    const failed = comps.filter((c) => c.Result === 'failed' || c.State === 'Exception').length;
    switch (t.TaskState) {
      case 'Completed':
        if (failed) return `Finished: ${failed} of ${comps.length} components failed`;
        return t.TaskStatus && t.TaskStatus !== 'OK'
          ? `Finished with warnings (${t.TaskStatus})` : 'Finished: every component was updated';
      case 'Exception': return failed ? `Failed: ${failed} of ${comps.length} components failed` : 'Failed';
      case 'New': case 'Pending': case 'Starting': return 'Waiting to start';
      case 'Running': return 'Running';
      default: return t.TaskState || 'unknown';
    }
  }

  function byteWords(n) {
    const units = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB'];
    let v = Number(n) || 0;
    let u = 0;
    while (v >= 1024 && u + 1 < units.length) { v /= 1024; u += 1; }
    return u === 0 ? `${v} bytes` : `${v.toFixed(1)} ${units[u]}`;
  }

  // The package's download, while it runs and after: bytes, rate, attempt.
  function downloadWords(d) {
    let text = byteWords(d.BytesReceived);
    if (Number.isFinite(d.BytesTotal)) text += ` of ${byteWords(d.BytesTotal)} (${d.PercentComplete} %)`;
    if (d.State === 'Running' && d.BytesPerSecond) text += `, ${byteWords(d.BytesPerSecond)}/s`;
    if (d.Attempt > 1) text += `, attempt ${d.Attempt}`;
    if (d.State === 'Completed') text += ', done';
    else if (d.State === 'Exception') text += ', failed';
    return text;
  }

  function renderTask(t) {
    lastTask = t;
    const oem = (t.Oem && t.Oem.Zokfw) || {};
    $('task-view').hidden = false;
    setText('task-id', t.Id);
    setText('task-image', oem.ImageURI);
    const state = $('task-state');
    state.textContent = taskStateWords(t);
    const done = FINAL.has(t.TaskState);
    const bad = t.TaskState === 'Exception' || (t.TaskStatus && t.TaskStatus !== 'OK');
    state.className = done ? (bad ? 'state-failed' : 'state-done') : 'state-running';
    setText('task-elapsed', elapsed(t.StartTime, done ? (t.EndTime || t.StartTime) : null));
    const download = oem.Download && typeof oem.Download === 'object' ? oem.Download : null;
    $('task-download').hidden = $('task-download-label').hidden = !download;
    if (download) setText('task-download', downloadWords(download));
    const pct = Number.isFinite(t.PercentComplete) ? t.PercentComplete : (done ? 100 : 0);
    $('task-progress').value = Math.max(0, Math.min(100, pct));
    $('task-progress').textContent = `${pct} %`;

    const body = $('task-body');
    body.replaceChildren();
    const comps = Array.isArray(oem.Components) ? oem.Components : [];
    $('task-table-box').hidden = comps.length === 0;
    comps.forEach((c, i) => {
      const tr = el('tr');
      tr.dataset.fqdd = c.FQDD || '';
      const bar = el('progress');
      bar.max = 100;
      bar.value = stepPercent(c);
      bar.id = `task-bar-${i}`;
      bar.textContent = `${bar.value} %`;
      bar.setAttribute('aria-label', `Progress of ${c.FQDD || c.Name || 'component'}`);
      const step = el('span', 'step', c.Step || (c.State === 'Pending' ? 'waiting' : '–'));
      const running = c.State === 'Running';
      const compElapsed = c.StartTime ? elapsed(c.StartTime, running ? null : (c.EndTime || c.StartTime)) : '–';
      const failed = c.Result === 'failed' || c.State === 'Exception';
      tr.append(cell('FQDD', c.FQDD), cell('Name', c.Name), cell('Step', step),
        cell('Progress', failed ? el('span', 'state-failed', 'stopped') : bar),
        cell('Elapsed', compElapsed), cell('Result', componentResult(c)));
      body.append(tr);
    });

    // What went wrong for the task as a whole (a package that could not be
    // fetched has no component to carry the reason). Messages about one
    // component are left out: its row says it, in its own words.
    const rowNames = new Set(comps.map((c) => c.FQDD).filter((f) => f));
    const why = (Array.isArray(t.Messages) ? t.Messages : [])
      .filter((m) => m && (m.Severity === 'Critical' || m.Severity === 'Warning') &&
        !String(m.MessageId || '').startsWith('TaskEvent.') && m.Message &&
        !(Array.isArray(m.MessageArgs) && m.MessageArgs.some((a) => rowNames.has(a))))
      .map((m) => m.Message);
    $('task-why').textContent = why.join('\n');
    $('task-why').hidden = why.length === 0;
    $('task-why-label').hidden = why.length === 0;

    const list = $('task-messages');
    list.replaceChildren();
    for (const m of Array.isArray(t.Messages) ? t.Messages : []) {
      const li = el('li');
      li.append(el('span', m.Severity === 'Critical' ? 'no' : '', m.Message || m.MessageId || ''));
      list.append(li);
    }
    $('task-dismiss').hidden = !done;
  }

  async function pollTask() {
    if (!taskUri) return;
    try {
      const t = (await api('GET', taskUri)).data;
      renderTask(t);
      if (FINAL.has(t.TaskState)) {
        stopTaskTimer();
        loadInventory();
        if (!$('status-view').hidden) loadStatus();
        return;
      }
    } catch (err) {
      if (err.status === 404) {
        stopTaskTimer();
        store.removeItem(KEY.task);
        $('task-view').hidden = true;
        notice('The update task is no longer known to the manager.');
        return;
      }
      if (err.status === 401) return;
      // A passing network hiccup must not end the watch; the next poll retries.
    }
    if (taskUri) taskTimer = setTimeout(pollTask, POLL_MS);
  }

  function stopTaskTimer() {
    clearTimeout(taskTimer);
    taskTimer = null;
  }

  function followTask(uri, first) {
    stopTaskTimer();
    taskUri = uri;
    if (first && first.Id) renderTask(first);
    pollTask();
  }

  // After a reload the task is found again: first the one this tab started,
  // else any update still running on the chassis (started elsewhere).
  async function resumeTask() {
    const stored = localPath(store.getItem(KEY.task));
    if (stored) { followTask(stored); return; }
    try {
      const coll = (await api('GET', TASKS)).data;
      const members = (Array.isArray(coll.Members) ? coll.Members : []).slice(-5).reverse();
      for (const m of members) {
        const p = localPath(m && m['@odata.id']);
        if (!p) continue;
        const t = (await api('GET', p)).data;
        if (!FINAL.has(t.TaskState)) {
          store.setItem(KEY.task, p);
          followTask(p, t);
          return;
        }
      }
    } catch (err) {
      /* no task service to ask: nothing to resume */
    }
  }

  function dismissTask() {
    stopTaskTimer();
    taskUri = null;
    lastTask = null;
    store.removeItem(KEY.task);
    $('task-view').hidden = true;
    $('pkg-check').focus();
  }

  // --- Status -------------------------------------------------------------------

  async function loadStatus() {
    try {
      updateService = (await api('GET', UPDATE_SERVICE)).data;
    } catch (err) {
      if (err.status !== 401) notice(err.message);
      return;
    }
    const st = (updateService.Oem && updateService.Oem.Zokfw && updateService.Oem.Zokfw.Status) || {};
    setText('st-step', st.CurrentStep || 'unknown');
    setText('st-index', Number.isInteger(st.CurrentIndex) ? st.CurrentIndex : '–');
    setText('st-target', st.CurrentTarget || '–');
    setText('st-power', st.PowerLocked ? 'yes' : 'no');
    const body = $('slot-body');
    body.replaceChildren();
    const slots = Array.isArray(st.Slots) ? st.Slots : [];
    for (let i = 0; i < 10; i += 1) {
      const s = slots.find((x) => x && x.Slot === i) || {};
      const tr = el('tr');
      tr.append(cell('Slot', i), cell('FQDD', s.FQDD || '–'), cell('Status', s.FQDD ? (s.Status || '–') : '–'));
      body.append(tr);
    }
  }

  function stopTimers() {
    stopTaskTimer();
    clearInterval(statusTimer);
    statusTimer = null;
  }

  // --- Wiring -------------------------------------------------------------------

  function wire() {
    $('login-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      notice('');
      busy($('login-submit'), () => login($('login-user').value.trim(), $('login-pass').value)
        .catch((err) => {
          $('login-pass').value = '';
          $('login-pass').focus();
          throw err;
        }));
    });
    $('logout').addEventListener('click', () => logout());
    for (const tab of document.querySelectorAll('.tab')) {
      tab.addEventListener('click', () => showView(tab.dataset.view));
    }
    $('inv-filter').addEventListener('input', renderInventory);
    $('inv-refresh').addEventListener('click', () => busy($('inv-refresh'), loadInventory));
    for (const th of document.querySelectorAll('#inv-table th[data-key]')) {
      th.querySelector('button').addEventListener('click', () => {
        if (sortKey === th.dataset.key) sortDir = -sortDir;
        else { sortKey = th.dataset.key; sortDir = 1; }
        renderInventory();
      });
    }
    $('src-url').addEventListener('change', showSourceFields);
    $('src-file').addEventListener('change', showSourceFields);
    $('pkg-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      busy($('pkg-check'), checkPackage);
    });
    $('opt-force').addEventListener('change', applyForce);
    $('update-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      busy($('update-start'), startUpdate);
    });
    $('task-dismiss').addEventListener('click', dismissTask);
    $('status-refresh').addEventListener('click', () => busy($('status-refresh'), loadStatus));
    setInterval(() => {
      // Keep the elapsed times moving between polls.
      if (lastTask && taskTimer) renderTask(lastTask);
    }, 1000);
  }

  wire();
  showSourceFields();
  start();
})();
