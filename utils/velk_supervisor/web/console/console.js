// The operator's console: plain script over the management API of this host.
'use strict';

(function () {
  const $ = (id) => document.getElementById(id);
  const REFRESH_MS = 2000;
  // A refresh that takes longer than this counts as the supervisor not answering.
  const REFRESH_TIMEOUT_MS = 5000;
  let refreshTimer = null;
  let refreshing = false;
  let identity = '';
  let lastRefresh = null;     // when the figures on screen were fetched
  let failingSince = null;    // first failed refresh since the last good one
  let gpuNames = {};          // bus id -> GPU name, from the last statistics
  let storedIsList = true;    // the stored configuration is a list (not one object)
  let storedProcessors = {};  // instance name -> its "stream_processors" as stored
  let loadedHash = null;      // "md5_hash" of the version in the editor; null before a load
  const rowAnswers = {};      // instance name -> {text, isError}: the answer to its last action

  // An error as the API worded it.
  class ApiError extends Error {
    constructor(text, sessionEnded, storedHash) {
      super(text);
      this.sessionEnded = !!sessionEnded;
      this.storedHash = storedHash;  // a save refused as made from another version: the stored one
    }
  }

  // Field names go as the API expects them on the wire (already encoded);
  // values are encoded here.
  function formBody(fields) {
    return fields.map(([name, value]) => name + '=' + encodeURIComponent(value)).join('&');
  }

  async function answerOf(reply) {
    const text = await reply.text();
    const type = reply.headers.get('Content-Type') || '';
    if (!type.startsWith('application/json')) {
      throw new ApiError(text || reply.status + ' ' + reply.statusText);
    }
    const value = JSON.parse(text);
    if (value === null || typeof value !== 'object' || !('code' in value) || !('success' in value)) {
      return value;  // "/stat.json" is not an envelope
    }
    if (value.code === 401 && value.response === 'Unauthorized') {
      throw new ApiError('Unauthorized', true);
    }
    if (value.code === 409 && value.response && value.response.md5_hash !== undefined) {
      throw new ApiError(value.response.error, false, value.response.md5_hash);
    }
    if (!value.success) {
      throw new ApiError(typeof value.response === 'string' ? value.response : JSON.stringify(value.response));
    }
    return value.response;
  }

  // A fetch that gives up after `timeout` ms (0: never).
  async function fetchWithin(url, options, timeout) {
    if (!timeout) {
      return fetch(url, options);
    }
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeout);
    try {
      return await fetch(url, Object.assign({signal: controller.signal}, options));
    } finally {
      clearTimeout(timer);
    }
  }

  async function apiGet(mode, fields, timeout) {
    const query = formBody([['mode', mode]].concat(Object.entries(fields || {})));
    return answerOf(await fetchWithin('/?' + query, {cache: 'no-store'}, timeout));
  }

  async function apiPost(fields) {
    return answerOf(await fetch('/', {
      method: 'POST',
      headers: {'Content-Type': 'application/x-www-form-urlencoded'},
      body: formBody(fields),
    }));
  }

  function clock(date) {
    return date.toLocaleTimeString();
  }

  function showMessage(text) {
    const message = $('message');
    message.textContent = text || '';
    message.hidden = !text;
  }

  // Shows an action's answer beside it; an error in red.
  function setAnswer(element, text, isError) {
    element.textContent = text || '';
    element.classList.toggle('error', !!isError);
  }

  // Runs an action whose answer goes to `answer` (a function taking text and
  // isError); an ended session leads back to the log-in.
  async function attempt(answer, action) {
    try {
      return await action();
    } catch (error) {
      if (error instanceof ApiError && error.sessionEnded) {
        showLogin('Your session has ended; log in again.');
      } else {
        answer(error.message, true);
      }
      return undefined;
    }
  }

  // Asks before an action that cannot be undone; resolves to true for yes.
  function confirmAction(text, yesLabel) {
    const dialog = $('confirm-dialog');
    $('confirm-text').textContent = text;
    $('confirm-yes').textContent = yesLabel;
    return new Promise((resolve) => {
      dialog.addEventListener('close', () => resolve(dialog.returnValue === 'yes'), {once: true});
      dialog.returnValue = '';
      dialog.showModal();
    });
  }

  function cell(row, text, className) {
    const td = row.insertCell();
    td.textContent = text;
    if (className) {
      td.className = className;
    }
    return td;
  }

  function bytes(value) {
    value = Number(value) || 0;
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let i = 0;
    while (value >= 1024 && i < units.length - 1) {
      value /= 1024;
      i++;
    }
    return (i === 0 ? value : value.toFixed(1)) + ' ' + units[i];
  }

  function duration(seconds) {
    const d = Math.floor(seconds / 86400);
    const h = Math.floor((seconds % 86400) / 3600);
    const m = Math.floor((seconds % 3600) / 60);
    const s = seconds % 60;
    return (d ? d + 'd ' : '') + (d || h ? h + 'h ' : '') + (d || h || m ? m + 'm ' : '') + s + 's';
  }

  function lastEndText(end) {
    if (!end) {
      return '';
    }
    const what = end.signal !== null ? end.signal : 'status ' + end.exit_status;
    const when = new Date(end.time * 1000).toLocaleString();
    return what + (end.text ? ' (' + end.text + ')' : '') + ' at ' + when + (end.restarted ? ', restarted' : '');
  }

  function gpuText(busId) {
    if (!busId) {
      return '';
    }
    return gpuNames[busId] ? gpuNames[busId] + ' (' + busId + ')' : busId;
  }

  function renderInstances(instances) {
    const body = $('instances').tBodies[0];
    body.replaceChildren();
    for (const instance of instances) {
      const name = instance.velk_name_id;
      const row = body.insertRow();
      row.dataset.name = name;
      cell(row, name, 'name');
      // In back-off, when it starts again.
      const nextStart = instance.next_start ? ', next start at ' + clock(new Date(instance.next_start * 1000)) : '';
      cell(row, instance.state + nextStart, 'state state-' + instance.state);
      cell(row, instance.pid > 0 ? String(instance.pid) : '', 'pid');
      cell(row, instance.pid > 0 ? duration(instance.uptime) : '', 'uptime');
      cell(row, String(instance.restarts), 'restarts');
      cell(row, lastEndText(instance.last_end), 'last-end');
      cell(row, gpuText(instance.gpu), 'gpu');
      cell(row, instance.pid > 0 ? bytes(instance.resident_memory) : '', 'memory');
      cell(row, '', 'stream');
      const actions = row.insertCell();
      actions.className = 'actions';
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'restart';
      button.dataset.name = name;
      button.textContent = 'Restart';
      button.addEventListener('click', () => restartInstance(name));
      actions.appendChild(button);
      const logButton = document.createElement('button');
      logButton.type = 'button';
      logButton.className = 'log';
      logButton.dataset.name = name;
      logButton.textContent = 'Log';
      logButton.addEventListener('click', () => showLog(name));
      actions.appendChild(logButton);
      const answer = document.createElement('span');
      answer.className = 'answer';
      const last = rowAnswers[name];
      if (last) {
        setAnswer(answer, last.text, last.isError);
      }
      actions.appendChild(answer);
    }
  }

  // The instance's own log files, as text only: nothing in a log line is markup.
  let logName = null;

  async function showLog(name) {
    logName = name;
    $('log-name').textContent = name;
    $('log-view').hidden = false;
    await loadLog();
    $('log-view').scrollIntoView();
  }

  async function loadLog() {
    const files = $('log-files');
    files.replaceChildren();
    $('log-message').textContent = '';
    $('log-message').className = '';
    let answer;
    try {
      answer = await apiGet('getLog', {velkName: logName, lines: $('log-lines').value});
    } catch (error) {
      if (error instanceof ApiError && error.sessionEnded) {
        showLogin('');
        return;
      }
      $('log-message').textContent = error.message;
      $('log-message').className = 'error';
      return;
    }
    for (const [key, title] of [['log_file', 'Log file '], ['error_file', 'Error file '],
                                ['error_output', 'Standard error, newest first']]) {
      const file = answer[key];
      if (!file) {
        continue;
      }
      const heading = document.createElement('h3');
      heading.textContent = title + (file.path || '');
      files.appendChild(heading);
      if (file.error) {
        const problem = document.createElement('p');
        problem.className = 'error';
        problem.textContent = 'Cannot be read: ' + file.error;
        files.appendChild(problem);
        continue;
      }
      const text = document.createElement('pre');
      text.className = key.replace('_', '-');
      text.textContent = (file.truncated ? '[earlier lines not shown]\n' : '') + file.lines.join('\n');
      files.appendChild(text);
    }
  }

  // Which source a stream processor has on air: its preferred input, a backup (numbered as its
  // "backup_inputs" lists them) or the slate; "input N" when the stored list does not tell.
  function onAirOf(processor, configured) {
    if (processor.on_air === -1) {
      return {text: 'slate', mark: 'on-slate'};
    }
    if (configured && configured.input === processor.on_air) {
      return {text: 'preferred', mark: ''};
    }
    const backups = configured && Array.isArray(configured.backup_inputs) ? configured.backup_inputs : [];
    const n = backups.indexOf(processor.on_air);
    if (n >= 0) {
      return {text: 'backup ' + (n + 1), mark: 'on-backup'};
    }
    return {text: 'input ' + processor.on_air, mark: configured ? 'on-backup' : ''};
  }

  // What a transcoder reports of its stream: each input's state, each output's rate and bitrate,
  // and what each stream processor has on air.
  function streamOf(stats, processors) {
    if (stats === null || typeof stats !== 'object') {
      return {text: '', mark: ''};
    }
    const parts = (stats.inputs || []).map((input) => 'input ' + input.state);
    for (const output of stats.outputs || []) {
      parts.push(output.id + ' ' + Number(output.fps || 0).toFixed(1) + ' fps ' +
                 Math.round(Number(output.bitrate || 0) / 1000) + ' kbit/s');
    }
    let mark = '';
    const reported = Array.isArray(stats.processors) ? stats.processors : [];
    reported.forEach((processor, index) => {
      if (processor === null || typeof processor !== 'object' || typeof processor.on_air !== 'number') {
        return;
      }
      const onAir = onAirOf(processor, (processors || [])[index]);
      const who = reported.length > 1 ? ' (' + processor.id + ')' : '';
      parts.push('on air' + who + ': ' + onAir.text);
      // The slate outweighs a backup.
      if (onAir.mark === 'on-slate' || (onAir.mark && !mark)) {
        mark = onAir.mark;
      }
    });
    return {text: parts.join(', '), mark: mark};
  }

  function processorsOf(document_) {
    const out = {};
    for (const instance of Array.isArray(document_) ? document_ : []) {
      if (instance && typeof instance === 'object' && typeof instance.velk_name_id === 'string' &&
          instance.velk_config && Array.isArray(instance.velk_config.stream_processors)) {
        out[instance.velk_name_id] = instance.velk_config.stream_processors;
      }
    }
    return out;
  }

  function renderStreams(instances) {
    for (const instance of instances || []) {
      for (const row of $('instances').tBodies[0].rows) {
        if (row.dataset.name === instance.velk_name_id) {
          const stream = streamOf(instance.velk_stats, storedProcessors[instance.velk_name_id]);
          const cell_ = row.querySelector('td.stream');
          cell_.textContent = stream.text;
          cell_.className = 'stream' + (stream.mark ? ' ' + stream.mark : '');
        }
      }
    }
  }

  function renderStatistics(document_) {
    const platform = document_.platform || {};
    $('host').textContent = 'CPU ' + Number(platform.cpu_usage || 0).toFixed(1) + ' % (average ' +
        Number(platform.cpu_usage_average || 0).toFixed(1) + ' %), free memory ' + bytes(platform.free_memory) +
        ', up ' + duration(platform.uptime || 0);
    const body = $('gpus').tBodies[0];
    body.replaceChildren();
    gpuNames = {};
    for (const gpu of document_.hardware || []) {
      gpuNames[gpu.pciid] = gpu.name;
      const row = body.insertRow();
      cell(row, gpu.name);
      cell(row, gpu.pciid);
      cell(row, gpu.cuda + ' %');
      cell(row, gpu.nvenc + ' %');
      cell(row, gpu.nvdec + ' %');
      cell(row, bytes(gpu.mem.used));
      cell(row, bytes(gpu.mem.total));
    }
  }

  // Why a refresh failed, in an operator's words.
  function failureText(error) {
    if (error.name === 'AbortError') {
      return 'no answer within ' + REFRESH_TIMEOUT_MS / 1000 + ' s';
    }
    if (error instanceof TypeError) {
      return 'no connection';
    }
    return error.message;
  }

  function showFiguresStale(stale) {
    for (const id of ['instances', 'gpus', 'host']) {
      $(id).classList.toggle('stale', stale);
    }
  }

  async function refresh() {
    if (refreshing) {
      return;
    }
    refreshing = true;
    try {
      const statistics = await answerOf(
          await fetchWithin('/stat.json', {cache: 'no-store'}, REFRESH_TIMEOUT_MS));
      const instances = await apiGet('status', {}, REFRESH_TIMEOUT_MS);
      renderStatistics(statistics);
      renderInstances(instances);
      renderStreams(statistics.instances);
      lastRefresh = new Date();
      failingSince = null;
      showMessage('');
      showFiguresStale(false);
      $('refreshed').textContent = 'Figures from ' + clock(lastRefresh) + ', refreshed every ' +
          REFRESH_MS / 1000 + ' s.';
      $('refreshed').className = '';
    } catch (error) {
      if (error instanceof ApiError && error.sessionEnded) {
        showLogin('Your session has ended; log in again.');
        return;
      }
      failingSince = failingSince || new Date();
      const figures = lastRefresh ? 'the figures below are from ' + clock(lastRefresh) : 'no figures yet';
      const text = 'The supervisor is not answering since ' + clock(failingSince) + ' (' + failureText(error) +
          '); ' + figures + '.';
      showMessage(text);
      showFiguresStale(true);
      $('refreshed').textContent = (lastRefresh ? 'Figures from ' + clock(lastRefresh) : 'No figures') +
          '; the supervisor is not answering.';
      $('refreshed').className = 'refresh-error';
    } finally {
      refreshing = false;
    }
  }

  async function restartInstance(name) {
    const answer = (text, isError) => {
      rowAnswers[name] = {text: text, isError: isError};
      const row = document.querySelector('#instances tbody tr[data-name="' + CSS.escape(name) + '"]');
      if (row) {
        setAnswer(row.querySelector('.answer'), text, isError);
      }
    };
    if (!await confirmAction('Restart "' + name + '"? Its process is asked to exit and is started again.',
                             'Restart')) {
      return;
    }
    answer('Restarting...', false);
    await attempt(answer, async () => {
      await apiPost([['mode', 'restart'], ['velkName', name]]);
      answer('Restart requested at ' + clock(new Date()) + '.', false);
      await refresh();
    });
  }

  const configAnswer = (text, isError) => setAnswer($('config-message'), text, isError);

  // The "data" of "save" and "validate" around the editor's text as it stands,
  // so that the supervisor reads exactly what it would store (comments too).
  // The text comes last and on lines of its own: a comment at its end, or a
  // stray closing bracket, cannot swallow or end the rest.
  // With the hash of the version the editor was loaded from, a save refuses to
  // replace a version someone else stored in between.
  function saveData() {
    const base = loadedHash === null ? '' : ', "base_hash": ' + JSON.stringify(loadedHash);
    return '{"identity": ' + JSON.stringify(identity) + base + ', "config":\n' + $('config-text').value + '\n}';
  }

  // The supervisor's word on the edited list: {instances, single}, or throws its refusal.
  async function checkConfiguration() {
    try {
      return await apiPost([['mode', 'validate'], ['data', saveData()]]);
    } catch (error) {
      if (error instanceof ApiError && error.message === 'parse error') {
        try {
          JSON.parse($('config-text').value);
        } catch (syntax) {
          throw new ApiError('The list is not valid JSON: ' + syntax.message);
        }
      }
      throw error;
    }
  }

  function checkedText(check) {
    if (check.single) {
      return 'Valid: one transcoder configuration, run as the single instance "' + check.instances[0] + '".';
    }
    return 'Valid: ' + check.instances.length + ' instance(s)' +
        (check.instances.length ? ' (' + check.instances.join(', ') + ')' : '') + '.';
  }

  // The stored list with "velk_name_id" first in each instance.
  function editorText(document_) {
    if (document_ === '') {
      return '[]';
    }
    const ordered = Array.isArray(document_) ? document_.map((instance) => {
      if (instance === null || typeof instance !== 'object' || Array.isArray(instance) ||
          !('velk_name_id' in instance)) {
        return instance;
      }
      return Object.assign({velk_name_id: instance.velk_name_id}, instance);
    }) : document_;
    return JSON.stringify(ordered, null, 2);
  }

  // The stored list into the editor, with the hash of that version.
  async function readStored() {
    // The hash first: a save coming in between makes the next save a conflict, never a loss.
    loadedHash = (await apiGet('getConfigHash')).md5_hash;
    const document_ = await apiGet('load');
    storedIsList = document_ === '' || Array.isArray(document_);
    storedProcessors = processorsOf(document_);
    $('config-text').value = editorText(document_);
  }

  async function loadConfiguration(quiet) {
    await attempt(configAnswer, async () => {
      await readStored();
      configAnswer(quiet ? '' : 'Loaded the stored list.', false);
    });
  }

  async function validateConfiguration() {
    configAnswer('Checking...', false);
    await attempt(configAnswer, async () => configAnswer(checkedText(await checkConfiguration()), false));
  }

  // The result of the apply that is running: "launchStatus" answers "pending" until it ends.
  async function launchResult() {
    for (;;) {
      const result = await apiGet('launchStatus');
      if (result !== 'pending') {
        return result;
      }
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  }

  async function saveConfiguration() {
    configAnswer('Checking...', false);
    await attempt(configAnswer, async () => {
      const check = await checkConfiguration();
      if (check.single && storedIsList) {
        const running = $('instances').tBodies[0].rows.length;
        if (!await confirmAction('This is one transcoder configuration, not a list of instances. Saving it ' +
                                 'stops every instance of the stored list (' + running + ' now) and runs ' +
                                 'the single instance "' + check.instances[0] + '" in their place.',
                                 'Replace the list')) {
          configAnswer('Not saved.', false);
          return;
        }
      }
      configAnswer('Saving...', false);
      let answer;
      try {
        answer = await apiPost([['mode', 'save'], ['data', saveData()]]);
      } catch (error) {
        if (!(error instanceof ApiError) || error.storedHash === undefined) {
          throw error;
        }
        configAnswer('Not saved: the stored list changed since it was loaded.', true);
        if (await confirmAction('Someone saved the list after you loaded it. Load the stored list? ' +
                                'Your changes here are replaced by it.', 'Load the stored list')) {
          await loadConfiguration();
        }
        return;
      }
      storedIsList = !check.single;
      storedProcessors = processorsOf(await apiGet('load'));
      if (!answer.velk) {
        configAnswer('The list could not be stored; nothing changed.', true);
      } else if ('md5_hash' in answer) {
        loadedHash = answer.md5_hash;
        configAnswer('The list is the same as the stored one; nothing changed.', false);
      } else {
        configAnswer('Saved; applying...', false);
        // Waits for the apply to finish, then shows what each instance got.
        const launched = await launchResult();
        // The stored version is now this text (or a later one's): edits go on from it.
        await readStored();
        $('launch-status').textContent = JSON.stringify(launched, null, 2);
        configAnswer('Saved and applied at ' + clock(new Date()) + '; the launch status is below.', false);
      }
      await refresh();
    });
  }

  const userAnswer = (text, isError) => setAnswer($('user-message'), text, isError);

  async function loadUsers() {
    await attempt(userAnswer, async () => renderUsers(await apiGet('getUsers')));
  }

  async function removeUser(user) {
    if (!await confirmAction('Remove the account "' + user.login + '"? Its sessions end at once.', 'Remove')) {
      return;
    }
    await attempt(userAnswer, async () => {
      if (await apiPost([['mode', 'removeUser'], ['data%5Bid%5D', String(user.id)]])) {
        userAnswer('The account "' + user.login + '" was removed.', false);
      } else {
        userAnswer('The account "' + user.login + '" was not removed (the last account always stays).', true);
      }
      renderUsers(await apiGet('getUsers'));
    });
  }

  function renderUsers(users) {
    const body = $('users').tBodies[0];
    body.replaceChildren();
    for (const user of users) {
      const row = body.insertRow();
      cell(row, String(user.id));
      cell(row, user.login);
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'remove-user';
      button.dataset.login = user.login;
      button.textContent = 'Remove';
      button.addEventListener('click', () => removeUser(user));
      row.insertCell().appendChild(button);
    }
  }

  async function saveUser(event) {
    event.preventDefault();
    const login = $('user-login').value;
    const password = $('user-password').value;
    await attempt(userAnswer, async () => {
      const users = await apiGet('getUsers');
      const existing = users.find((user) => user.login === login);
      const fields = [['mode', 'setUser'], ['data%5Blogin%5D', login], ['data%5Bpassword%5D', password]];
      if (existing) {
        fields.push(['data%5Bid%5D', String(existing.id)]);
      }
      const after = await apiPost(fields);
      renderUsers(after);
      $('user-password').value = '';
      if (existing) {
        userAnswer('The password of "' + login + '" was changed.', false);
      } else if (after.some((user) => user.login === login)) {
        userAnswer('The account "' + login + '" was added.', false);
      } else {
        userAnswer('The account "' + login + '" was not added.', true);
      }
    });
  }

  async function reboot() {
    if ($('reboot-confirm').value !== 'reboot') {
      return;
    }
    const answer = (text, isError) => setAnswer($('reboot-message'), text, isError);
    await attempt(answer, async () => {
      answer(await apiPost([['mode', 'reboot']]), false);
      $('reboot-confirm').value = '';
      $('reboot-button').disabled = true;
    });
  }

  function stopRefresh() {
    if (refreshTimer !== null) {
      clearInterval(refreshTimer);
      refreshTimer = null;
    }
  }

  function showLogin(text) {
    stopRefresh();
    $('main-view').hidden = true;
    $('logout-button').hidden = true;
    $('identity').textContent = '';
    $('account').textContent = '';
    showMessage('');
    $('login-view').hidden = false;
    $('login-message').textContent = text;
    $('login-password').value = '';
  }

  async function showMain() {
    $('login-view').hidden = true;
    $('main-view').hidden = false;
    $('logout-button').hidden = false;
    identity = await attempt(showMessage, () => apiGet('getIdentity')) || '';
    $('identity').textContent = identity;
    const account = await attempt(showMessage, () => apiGet('getAccount'));
    $('account').textContent = account && account.login ? 'Logged in as ' + account.login : '';
    await refresh();
    refreshTimer = setInterval(refresh, REFRESH_MS);
    await loadConfiguration(true);
    await loadUsers();
  }

  async function logIn(event) {
    event.preventDefault();
    $('login-message').textContent = '';
    try {
      await apiPost([['data%5Buser%5D', $('login-user').value], ['data%5Bpassword%5D', $('login-password').value]]);
    } catch (error) {
      $('login-message').textContent = error.message;
      $('login-password').value = '';
      return;
    }
    await showMain();
  }

  async function logOut() {
    // The session ends on the server; its cookie is HttpOnly, out of the script's reach.
    await attempt(showMessage, () => apiGet('logout'));
    showLogin('');
  }

  document.addEventListener('DOMContentLoaded', async () => {
    $('login-form').addEventListener('submit', logIn);
    $('logout-button').addEventListener('click', logOut);
    $('config-reload').addEventListener('click', () => loadConfiguration(false));
    $('config-validate').addEventListener('click', validateConfiguration);
    $('config-save').addEventListener('click', saveConfiguration);
    $('user-form').addEventListener('submit', saveUser);
    $('reboot-confirm').addEventListener('input', () => {
      $('reboot-button').disabled = $('reboot-confirm').value !== 'reboot';
    });
    $('reboot-button').addEventListener('click', reboot);
    $('log-refresh').addEventListener('click', loadLog);
    $('log-close').addEventListener('click', () => {
      $('log-view').hidden = true;
      logName = null;
    });
    // A session from an earlier visit is used when it is still valid.
    try {
      await apiGet('getVersion');
    } catch (error) {
      showLogin('');
      return;
    }
    await showMain();
  });
})();
